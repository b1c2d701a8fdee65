#pragma once

// The release check: the latest release of the app's repository, newer than the running version
// or not, and the two readers of its notes (an embedded JSON changelog, else the bullet lines of a
// marked section).

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/models/changelog.h"

namespace app::common::net {

class HttpClient;

// The code-hosting service's API origin: "https://api.github.com" unless ZELKVARNEL_RELEASE_ORIGIN
// names another (a mirror, or a test's fake).
std::string releaseOrigin();

// The latest-release resource of the app's own repository.
struct ReleaseSource {
    std::string origin = releaseOrigin();
    std::string owner = "tovisk";
    std::string repository = "zelk-varnel";
    std::string address() const { return origin + "/repos/" + owner + "/" + repository + "/releases/latest"; }
};

// Negative, zero or positive as a is older than, the same as or newer than b; any text is read
// (what does not parse counts 0 or empty).
int compareVersions(std::string_view a, std::string_view b);

// The release object when its "tag_name" is newer than `currentVersion`, else none; never fails
// (failures log "checkForUpdate failed").
QCoro::Task<std::optional<Json>> checkForUpdate(HttpClient& client, ReleaseSource source, std::string currentVersion);

// The first version of a schema-2 changelog embedded in the notes, or none.
std::optional<models::ChangelogVersion> parseReleaseChangelog(const std::optional<std::string>& notes);
// The marked section of the notes, or all of them.
std::string scopeReleaseNotes(std::string_view notes);
// The bullet texts of the scoped notes.
std::vector<std::string> parseReleaseBody(const std::optional<std::string>& notes);
// The groups of a known type with at least one entry.
std::vector<models::ChangelogGroup> visibleGroups(const models::ChangelogVersion& version);

}  // namespace app::common::net
