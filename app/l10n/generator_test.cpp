// The catalog generator refuses inconsistent catalogs, so such a catalog fails the build.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/peer.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Changes the first match only. A text that is not found fails the test, so a case cannot quietly
// run on an unchanged catalog after the catalog's wording has moved on.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Runs the generator on the four catalogs, one of them changed; its exit status and error text.
std::pair<int, std::string> generate(const std::string& locale,
                                     const std::function<std::string(std::string)>& change) {
    tests::support::TempDir dir;
    std::array<fs::path, 4> files;
    const char* names[] = {"en", "ja", "ru", "zh_CN"};
    for (int i = 0; i < 4; ++i) {
        files[i] = dir.Path() / (std::string("messages_") + names[i]);
        // The real catalogs are copied and the change is made to a copy, so the source files are
        // never written to.
        std::string text = readAll(fs::path(ZV_L10N_INTL) / (std::string("messages_") + names[i]));
        if (locale == names[i]) text = change(std::move(text));
        // The stream is a temporary that closes at the end of the statement, so the whole file is
        // on disk before the generator starts.
        std::ofstream(files[i], std::ios::binary) << text;
    }
    const fs::path err = dir.Path() / "stderr";
    // The generator gets the output directory first and then the four catalogs in the order of
    // names, with English at the front.
    std::string command = std::string(ZV_PYTHON) + " " + ZV_L10N_GENERATOR + " " + dir.Path().string();
    for (const auto& f : files) command += " " + f.string();
    // std::system returns only a status, so the error text goes through a file.
    command += " 2>" + err.string();
    // The form of this value depends on the platform, so callers compare it with 0 and nothing
    // else.
    const int status = std::system(command.c_str());
    return {status, readAll(err)};
}

// An empty error means that the run must succeed. The unchanged case shows that the setup itself
// works, so a failure in another case comes from its change.
TEST(L10nGenerator, RefusesInconsistentCatalogs) {
    const struct {
        const char* name;
        const char* locale;
        std::function<std::string(std::string)> change;
        const char* error;
    } cases[] = {
        {"unchanged", "en", [](std::string s) { return s; }, ""},
        {"missing key", "ru", [](std::string s) { return replaceOnce(s, "cancel = \"Отмена\"\n", ""); },
         "ru lacks the key cancel"},
        {"added key", "ja", [](std::string s) { return s + "zzzExtra = \"x\"\n"; },
         "ja adds the key zzzExtra"},
        {"key order", "zh_CN",
         [](std::string s) { return replaceOnce(s, "about = \"关于\"\n", "") + "about = \"关于\"\n"; },
         "out of order"},
        {"argument number", "ja",
         [](std::string s) { return replaceOnce(s, "portValue m73(1)", "portValue m72(1)"); },
         "is m73 in English, not m72"},
        {"arity", "ru", [](std::string s) { return replaceOnce(s, "portValue m73(1)", "portValue m73(2)"); },
         "takes 1 arguments in English, not 2"},
        {"placeholder out of range", "zh_CN",
         [](std::string s) {
             // The entry still declares one argument, so {2} points past the end of its list.
             return replaceOnce(s, "portValue m73(1) = \"端口 {1}\"", "portValue m73(1) = \"端口 {2}\"");
         },
         "names {2} but takes 1 arguments"},
        {"lone brace", "ru", [](std::string s) { return replaceOnce(s, "\"Порт {1}\"", "\"Порт {1} }\""); },
         "lone brace"},
        {"category the language lacks", "ja",
         [](std::string s) {
             // Japanese has only the "other" category. The single entry becomes a "one" and an
             // "other" form, and the first of them must be refused.
             return replaceOnce(s, "daysAgo m20(1) = \"{1} 日前\"",
                                "daysAgo m20(1) one@1 = \"1 日前\"\ndaysAgo m20(1) other@1 = \"{1} 日前\"");
         },
         "ja has no plural category 'one'"},
        {"Russian two", "ru",
         [](std::string s) { return replaceOnce(s, "daysAgo m20(1) few@1", "daysAgo m20(1) two@1"); },
         "ru has no plural category 'two'"},
        {"English text off its key words", "en",
         [](std::string s) {
             // The key addProfile spells "Add profile", and the extra word breaks that match.
             return replaceOnce(s, "addProfile = \"Add profile\"", "addProfile = \"Add a profile\"");
         },
         "mark it listed"},
        {"plain becomes argument", "ru",
         [](std::string s) { return replaceOnce(s, "cancel = \"Отмена\"", "cancel m0(1) = \"{1}\""); },
         "cancel is plain in English"},
    };
    for (const auto& c : cases) {
        const auto [status, error] = generate(c.locale, c.change);
        if (std::string(c.error).empty()) {
            EXPECT_EQ(status, 0) << c.name << ": " << error;
        } else {
            EXPECT_NE(status, 0) << c.name;
            // The expected text may stand anywhere in the error output, so words around it do not
            // matter.
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        }
    }
}

}  // namespace
