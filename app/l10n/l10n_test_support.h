#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <optional>
#include <string>
#include <vector>

#include "app/enum/errors.h"
#include "app/l10n/lookup.h"

namespace app::l10n {

// Every test starts with nothing registered and no current locale.
class L10nTest : public testing::Test {
  protected:
    void SetUp() override { resetLookupForTesting(); }
    void TearDown() override { resetLookupForTesting(); }

    // The JS engine needs an application object.
    static void ensureApplication() {
        static int argc = 1;
        static char name[] = "app_l10n_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    // A key's message in one table with as many sample arguments as it takes (texts "a", "b", "c";
    // a count where the message selects by one); nothing for an unknown table.
    static std::optional<std::string> sampleIn(std::string_view table, std::string_view key,
                                               double count = 5) {
        const std::vector<Arg> texts{Arg("a"), Arg("b"), Arg("c")};
        for (std::size_t n = 0; n <= 3; ++n) {
            for (std::size_t countAt = 0; countAt <= n; ++countAt) {
                std::vector<Arg> args(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
                if (countAt < n) args[countAt] = Arg(count);
                try {
                    return messageIn(table, key, args);
                } catch (const enums::ArgumentError&) {
                }
            }
        }
        return std::nullopt;
    }
};

}  // namespace app::l10n
