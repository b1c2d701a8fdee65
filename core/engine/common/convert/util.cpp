#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/common/convert/internal.h"
#include "core/engine/common/convert/lists.h"
#include "core/engine/common/utils/uuid.h"

namespace core::convert {
namespace detail {

std::uint64_t RandomBelow(std::uint64_t n) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mu);
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
}

std::optional<std::string> HostLabel(std::string_view uuidBytes) {
    std::string c;
    for (char ch : base64::Encode(base64::Encoding::kRawURL, uuidBytes)) {
        if (ch == '-' || ch == '_') continue;
        c.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    if (c.size() < 8) return std::nullopt;
    return c.substr(0, 3) + "---" + c.substr(6, 2) + "-" + c.substr(c.size() - 8);
}

std::optional<yaml::Value> JsonValue(const nlohmann::json& j) {
    constexpr int kMaxDepth = 64;
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&j, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth >= kMaxDepth) return std::nullopt;
        for (const nlohmann::json& child : *node) pending.emplace_back(&child, depth + 1);
    }
    auto v = yaml::FromJson(nlohmann::ordered_json::parse(j.dump()), {true, kMaxDepth});
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace detail

Result<std::string> TryDecodeBase64(std::string_view s) {
    using base64::Encoding;
    static constexpr Encoding kPadded[] = {Encoding::kStd, Encoding::kURL};
    static constexpr Encoding kRaw[] = {Encoding::kRawStd, Encoding::kRawURL};
    for (Encoding e : s.size() % 4 == 0 ? kPadded : kRaw) {
        base64::Decoded d = base64::Decode(e, s);
        if (!d.err) return std::move(d.bytes);
    }
    static const Error kInvalid = errors::New("invalid base64-encoded string");
    return kInvalid;
}

Result<std::string> tryDecodeBase64(std::string_view b) {
    base64::Decoded raw = base64::Decode(base64::Encoding::kRawStd, b);
    if (!raw.err) return std::move(raw.bytes);
    base64::Decoded std = base64::Decode(base64::Encoding::kStd, b);
    if (!std.err) return std::move(std.bytes);
    return std.err;
}

std::string DecodeBase64(std::string_view b) {
    auto r = tryDecodeBase64(b);
    return r ? std::move(*r) : std::string(b);
}

std::string urlSafe(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::string decodeUrlSafe(std::string_view s) {
    base64::Decoded d = base64::Decode(base64::Encoding::kRawURL, s);
    return d.err ? std::string() : std::move(d.bytes);
}

std::string uniqueName(NameTable& names, const std::string& name) {
    auto [it, inserted] = names.emplace(name, 0);
    if (inserted) return name;
    it->second++;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%02d", it->second);
    return name + suffix;
}

namespace {
std::string UUIDBytes() {
    const utils::UUID id = utils::NewUUIDV4();
    return std::string(id.bytes.begin(), id.bytes.end());
}
}  // namespace

std::string RandHost() {
    const auto& suffixes = detail::kHostSuffixes;
    // Too few characters survive only when nearly every one is "-" or "_"; draw again.
    for (;;) {
        if (auto label = detail::HostLabel(UUIDBytes()))
            return *label + std::string(suffixes[detail::RandomBelow(suffixes.size())]);
    }
}

std::string RandUserAgent() {
    const auto& agents = detail::kUserAgents;
    return std::string(agents[detail::RandomBelow(agents.size())]);
}

void SetUserAgent(HttpHeader& header) {
    auto it = header.find("User-Agent");
    if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
    header["User-Agent"] = {RandUserAgent()};
}

}  // namespace core::convert
