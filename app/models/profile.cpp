/*
 * Reads a subscription header into usage figures, builds profiles, finds labels that do not clash
 * and derives text keys from ids. Header text is split at ";" and then "=", each value goes
 * through a strict integer reader, and the four figures are looked up once all parts are in. The
 * label functions work on the list they are given and return copies, so a caller has to store the
 * result itself.
 */
#include "app/models/profile.h"

#include <cerrno>
#include <cstdlib>

#include "app/common/ids.h"
#include "app/common/strings.h"
#include "app/models/record_json.h"

namespace app::models {

// Field copying, equality, hashing and text are expanded here from the field lists.
// ProfileRuleLink gets no JSON line because its struct declares no JSON form.
ZV_RECORD_IMPL(SubscriptionInfo)
ZV_RECORD_JSON_IMPL(SubscriptionInfo)
ZV_RECORD_IMPL(Profile)
ZV_RECORD_JSON_IMPL(Profile)
ZV_RECORD_IMPL(ProfileRuleLink)

namespace {

// An integer as the header carries it: decimal or "0x" hexadecimal, an optional sign, blanks
// around; nothing for anything else or a value beyond 64 bits.
std::optional<std::int64_t> ParseHeaderInt(std::string_view piece) {
    std::string s = common::trim(piece);
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    int base = 10;
    // At least one character must follow the "0", so a plain "0" stays decimal. A bare "0x" passes
    // here but leaves no digits, and is turned down just below.
    if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == s.size()) return std::nullopt;
    // Every character is checked first because strtoull stops quietly at the first bad one and
    // accepts a sign of its own: "1.5E10" would read as 1, and "+-5" would pass.
    for (std::size_t k = i; k < s.size(); ++k)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(s[k]))
                         : std::isdigit(static_cast<unsigned char>(s[k]))))
            return std::nullopt;
    // strtoull sets errno on overflow but never clears it, so a leftover ERANGE would reject a
    // good number.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(s.c_str() + i, nullptr, base);
    if (errno == ERANGE) return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive, to 2^63. Negating in unsigned
        // arithmetic keeps that extreme free of signed overflow; for "-3", 0 - 3 wraps to 2^64 -
        // 3, which converts to -3.
        if (magnitude > 9223372036854775808ull) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > 9223372036854775807ull) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

SubscriptionInfo SubscriptionInfo::formHString(const std::optional<std::string>& header) {
    if (!header) return {};
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> values;
    for (auto part : common::splitAll(*header, ';')) {
        const std::string trimmed = common::trim(part);
        const auto pieces = common::splitAll(trimmed, '=');
        // "upload=1=2" splits into three pieces and is dropped. The key keeps its inner blanks, so
        // "upload = 5" is stored under "upload " and no lookup finds it.
        if (pieces.size() != 2) continue;
        const std::string key(pieces[0]);
        const auto value = ParseHeaderInt(pieces[1]);
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == key; });
        // The last part with a given key wins even when its value is unreadable:
        // "upload=7;upload=x" ends with no value, hence 0, not 7.
        if (it != values.end()) {
            it->second = value;
        } else {
            values.emplace_back(key, value);
        }
    }
    auto get = [&](std::string_view key) -> std::int64_t {
        for (const auto& [k, v] : values)
            if (k == key) return v.value_or(0);
        return 0;
    };
    return SubscriptionInfo{
        .upload = get("upload"), .download = get("download"), .total = get("total"), .expire = get("expire")};
}

Profile Profile::normal(std::optional<std::string> label, std::string url) {
    return Profile{.id = common::snowflake().id(), .label = label.value_or(""), .url = std::move(url)};
}

std::string Profile::realLabel() const { return common::takeFirstValid(label, {std::to_string(id)}); }

std::string Profile::updatingKey() const { return "profile_" + std::to_string(id); }

Profile ProfilesExt::optimizeLabel(const List<Profile>& profiles, const Profile& profile) {
    std::string candidate = profile.label;
    while (true) {
        // Done on every pass, so a blank label becomes the id before the comparison, and that id
        // text can itself be taken by another profile's label.
        candidate = common::takeFirstValid(candidate, {std::to_string(profile.id)});
        // The profile's own entry is skipped by id; otherwise saving it again unchanged would
        // rename it.
        const bool taken = std::any_of(profiles.begin(), profiles.end(), [&](const Profile& p) {
            return p.label == candidate && p.id != profile.id;
        });
        if (!taken) return profile.copyWith({.label = candidate});
        candidate = common::getOverwriteLabel(candidate);
    }
}

std::optional<Profile> ProfilesExt::getProfile(const List<Profile>& profiles,
                                               std::optional<std::int64_t> id) {
    if (!id) return std::nullopt;
    for (const auto& p : profiles)
        if (p.id == *id) return p;
    return std::nullopt;
}

// The order field is left out, so links that differ only in it share one key. Profile 3, rule 5
// and scene added give "3_5_added"; rule 5 alone gives "5".
std::string ProfileRuleLink::key() const {
    std::string key;
    auto add = [&](const std::string& part) { key += (key.empty() ? "" : "_") + part; };
    if (profileId) add(std::to_string(*profileId));
    add(std::to_string(ruleId));
    if (scene) add(std::string(NameOf(*scene)));
    return key;
}

}  // namespace app::models
