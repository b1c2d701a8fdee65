#pragma once

// The real configuration document of a profile: the profile's document as the core parsed it, with
// the app's core settings forced over it, its DNS and hosts merged in, the override's groups and
// rules taken, direct networks routed first, and every provider file inside the profile's folder.

#include <QFuture>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/models/state.h"

namespace app::profile {

using common::Json;

// The document as YAML text and the lowercase hexadecimal MD5 of its UTF-8 bytes.
struct RealProfile {
    std::string md5;
    std::string yaml;
    friend bool operator==(const RealProfile&, const RealProfile&) = default;
};

// The build. Throws FormatError (or the JSON library's type error) for profile content that is
// not in the shapes the steps read: a "tun", "profile", "hosts" or "sniff" that is no mapping, a
// "rules" list holding non-texts.
RealProfile _makeRealProfileTask(const models::MakeRealProfileState& state);
// The same on a background worker; the state is copied into it.
QFuture<RealProfile> makeRealProfileTask(models::MakeRealProfileState state);

// profilesPath/providers/<profileId>/<kind>/<md5 of key>, without an extension.
std::filesystem::path getProvidersFilePathInner(const std::filesystem::path& profilesPath,
                                                std::int64_t profileId, std::string_view kind,
                                                std::string_view key);

// Points every non-inline provider of `section` ("proxy-providers" or "rule-providers") of the
// document at its file in the profile's folder of `kind` ("proxies" or "rules"), moving a file of
// older versions there first.
void confineProviders(Json& document, std::string_view section, std::string_view kind,
                      const std::filesystem::path& profilesPath, std::int64_t profileId);

// Moves a provider file of older versions to its new place unless one is there already; any
// file-system error is swallowed.
void _migrateLegacyProviderFile(const std::filesystem::path& oldPath, const std::filesystem::path& newPath);

}  // namespace app::profile
