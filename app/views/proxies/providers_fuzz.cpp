// The core's providers answer through what the providers view does with it: each entry decoded
// as the core handler does (an entry that does not decode drops the answer whole), then its
// update time as a relative text. Invariants: a decoded list keeps the
// answer's length and names, and every text is built without a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/models/core.h"
#include "app/views/common/relative_time.h"

using app::models::ExternalProvider;

namespace {
constexpr std::int64_t kNow = 1'766'000'000'000'000;  // a fixed now, so runs repeat
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    app::common::Json answer;
    try {
        answer = app::common::ParseJson(text);
    } catch (...) {
        return 0;
    }
    if (!answer.is_array()) return 0;
    std::vector<ExternalProvider> providers;
    try {
        for (const auto& e : answer) providers.push_back(ExternalProvider::fromJson(e));
    } catch (...) {
        return 0;
    }
    if (providers.size() != answer.size()) std::abort();
    for (std::size_t i = 0; i < providers.size(); ++i) {
        const auto& p = providers[i];
        if (p.name != answer[i].at("name").get<std::string>()) std::abort();
        const std::string when = app::views::RelativeTimeText(p.updateAt.micros, kNow);
        (void)when;
    }
    return 0;
}
