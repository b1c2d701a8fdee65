#pragma once

// Profiles, the usage figures of a subscription, and the links that place rules in a profile's
// rule lists.

#include "app/models/record.h"

namespace app::models {

#define ZV_FIELDS_SubscriptionInfo(F)               \
    F(std::int64_t, upload, "upload", 0, Plain)     \
    F(std::int64_t, download, "download", 0, Plain) \
    F(std::int64_t, total, "total", 0, Plain)       \
    F(std::int64_t, expire, "expire", 0, Plain)
struct SubscriptionInfo {
    ZV_RECORD_BODY(SubscriptionInfo)
    ZV_RECORD_JSON(SubscriptionInfo)
    // Parses a "subscription-userinfo" header ("upload=1; download=2; total=3; expire=4");
    // malformed parts are skipped, missing figures are 0.
    static SubscriptionInfo formHString(const std::optional<std::string>& header);
};

#define ZV_FIELDS_Profile(F)                                                                      \
    F(std::int64_t, id, "id", {}, Required)                                                       \
    F(std::string, label, "label", {}, Plain)                                                     \
    F(std::optional<std::string>, currentGroupName, "currentGroupName", std::nullopt, Plain)      \
    F(std::string, url, "url", {}, Plain)                                                         \
    F(std::optional<DateTime>, lastUpdateDate, "lastUpdateDate", std::nullopt, Plain)             \
    F(Duration, autoUpdateDuration, "autoUpdateDuration", std::chrono::seconds(86400), Required)  \
    F(std::optional<SubscriptionInfo>, subscriptionInfo, "subscriptionInfo", std::nullopt, Plain) \
    F(bool, autoUpdate, "autoUpdate", true, Plain)                                                \
    F(StrMap, selectedMap, "selectedMap", {}, Plain)                                              \
    F(StrSet, unfoldSet, "unfoldSet", {}, Plain)                                                  \
    F(OverwriteType, overwriteType, "overwriteType", OverwriteType::standard, Plain)              \
    F(std::optional<std::int64_t>, scriptId, "scriptId", std::nullopt, Plain)                     \
    F(std::optional<std::string>, matchTarget, "matchTarget", std::nullopt, Plain)                \
    F(std::optional<std::int64_t>, order, "order", std::nullopt, Plain)
struct Profile {
    ZV_RECORD_BODY(Profile)
    ZV_RECORD_JSON(Profile)
    // A new profile with a fresh id, updated automatically every 86400 s.
    static Profile normal(std::optional<std::string> label = std::nullopt, std::string url = {});
    // The label trimmed, or the decimal id when it is blank.
    std::string realLabel() const;
    // "profile_" + the decimal id: the mark of a running update.
    std::string updatingKey() const;
    ProfileType type() const { return url.empty() ? ProfileType::file : ProfileType::url; }
};

namespace ProfilesExt {
// A copy of `profile` whose label no other profile of the list carries ("Work" becomes
// "Work(1)", "Work(1)" becomes "Work(2)").
Profile optimizeLabel(const List<Profile>& profiles, const Profile& profile);
std::optional<Profile> getProfile(const List<Profile>& profiles, std::optional<std::int64_t> id);
}  // namespace ProfilesExt

#define ZV_FIELDS_ProfileRuleLink(F)                                            \
    F(std::optional<std::int64_t>, profileId, "profileId", std::nullopt, Plain) \
    F(std::int64_t, ruleId, "ruleId", {}, Required)                             \
    F(std::optional<RuleScene>, scene, "scene", std::nullopt, Plain)            \
    F(std::optional<std::string>, order, "order", std::nullopt, Plain)
struct ProfileRuleLink {
    ZV_RECORD_BODY(ProfileRuleLink)
    // Profile id, rule id and scene name, those present, joined by "_": the link row's id.
    std::string key() const;
};

}  // namespace app::models
