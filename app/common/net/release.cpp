/*
 * Decides whether a published release is newer than the running app and turns release notes into
 * changelog entries. Version texts are split into numbers, pre-release parts and a build, then
 * compared in that order; the update check fetches the release and hands back its JSON when its
 * tag compares higher. The notes readers work on text alone: one decodes JSON held in an HTML
 * comment, the other collects bullet lines between two markers. No state is kept between calls.
 */
#include "app/common/net/release.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

#include "app/common/log.h"
#include "app/common/net/http.h"
#include "app/common/strings.h"

namespace app::common::net {

namespace {

struct Version {
    std::int64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
    std::int64_t build = 0;
};

// Returns owned strings, so a caller can split a temporary, as parseReleaseBody does with the
// scoped notes, and keep the parts after it is gone.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
    const auto parts = splitAll(s, sep);
    return {parts.begin(), parts.end()};
}

// A whole decimal number, else none.
std::optional<std::int64_t> Number(std::string_view s) {
    std::int64_t v = 0;
    if (s.empty()) return std::nullopt;
    // "12abc" stops at the a and a value past 64 bits sets an error, so both give none.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

Version Parse(std::string_view text) {
    std::string t = trim(text);
    if (!t.empty() && (t[0] == 'v' || t[0] == 'V')) t.erase(0, 1);
    Version v;
    // The build is cut off first, so a dash inside it is not read as the start of a pre-release.
    // "v1.2.3-beta.2+45" gives core "1.2.3-beta.2" and build 45, then 1, 2, 3 and the pre-release
    // parts "beta" and "2".
    const auto plus = t.find('+');
    const std::string core = t.substr(0, plus);
    if (plus != std::string::npos) v.build = Number(SplitOn(t.substr(plus + 1), '+')[0]).value_or(0);
    const auto dash = core.find('-');
    const auto numbers = SplitOn(core.substr(0, dash), '.');
    std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3 && i < numbers.size(); ++i) *parts[i] = Number(numbers[i]).value_or(0);
    if (dash != std::string::npos) v.pre = SplitOn(core.substr(dash + 1), '.');
    return v;
}

int Sign(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

constexpr std::string_view kJsonMarker = "<!-- dorvane:changelog:json";
constexpr std::string_view kBegin = "<!-- dorvane:changelog:begin -->";
constexpr std::string_view kEnd = "<!-- dorvane:changelog:end -->";

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    const Version x = Parse(a), y = Parse(b);
    if (int c = Sign(x.major, y.major)) return c;
    if (int c = Sign(x.minor, y.minor)) return c;
    if (int c = Sign(x.patch, y.patch)) return c;
    // With equal numbers a full release beats its pre-releases: 1.0.0 is newer than 1.0.0-rc.1.
    if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < x.pre.size() && i < y.pre.size(); ++i) {
        const auto nx = Number(x.pre[i]), ny = Number(y.pre[i]);
        int c = 0;
        // Numeric parts compare by value, so rc.10 is newer than rc.9, where comparing text would
        // say the opposite. A number ranks below a word: 1.0.0-1 is older than 1.0.0-alpha.
        if (nx && ny) {
            c = Sign(*nx, *ny);
        } else if (nx || ny) {
            c = nx ? -1 : 1;
        } else {
            c = x.pre[i].compare(y.pre[i]);
            c = c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        if (c != 0) return c;
    }
    // All shared parts tie here. With equal counts the build decides, so 1.0.0+2 is newer than
    // 1.0.0+1; otherwise the longer list wins, so beta.1 is newer than beta.
    if (x.pre.size() == y.pre.size()) return Sign(x.build, y.build);
    return x.pre.size() > y.pre.size() ? 1 : -1;
}

std::string releaseOrigin() {
    const char* set = std::getenv("ZELKVARNEL_RELEASE_ORIGIN");
    // Trailing slashes go because address() adds its own before "repos". A value of nothing but
    // slashes and spaces ends up empty and falls back to the default.
    std::string origin = set ? std::string(set) : std::string();
    while (!origin.empty() && (origin.back() == '/' || origin.back() == ' ')) origin.pop_back();
    return origin.empty() ? "https://api.github.com" : origin;
}

// `client` is held by reference across the wait, so it must outlive the task.
QCoro::Task<std::optional<Json>> checkForUpdate(HttpClient& client, ReleaseSource source, std::string currentVersion) {
    std::optional<Json> out;
    try {
        HttpRequest request;
        request.address = source.address();
        request.headers = {{"User-Agent", std::string(kBrowserUserAgent)}, {"Accept", "application/json"}};
        request.maxBody = kServiceBodyCap;
        request.timeout = std::chrono::seconds(30);
        const HttpResponse answer = co_await client.send(std::move(request));
        if (answer.status < 200 || answer.status > 299)
            throw std::runtime_error("HTTP " + std::to_string(answer.status));
        // Another 2xx status, such as 204, leaves `out` empty without a log line.
        if (answer.status == 200) {
            Json release = ParseJson(answer.body);
            if (!release.is_object() || !release.contains("tag_name") || !release["tag_name"].is_string())
                throw std::runtime_error("the answer has no tag_name");
            if (compareVersions(release["tag_name"].get<std::string>(), currentVersion) > 0) out = std::move(release);
        }
    } catch (const HttpError& e) {
        // Cut short by the app's end: nothing failed.
        if (e.kind() != HttpError::Kind::cancelled)
            commonPrint.log("checkForUpdate failed", enums::LogLevel::warning);
        out.reset();
    } catch (const std::exception& e) {
        commonPrint.log("checkForUpdate failed", enums::LogLevel::warning);
        out.reset();
    }
    co_return out;
}

std::optional<models::ChangelogVersion> parseReleaseChangelog(const std::optional<std::string>& notes) {
    if (!notes) return std::nullopt;
    const auto at = notes->find(kJsonMarker);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + kJsonMarker.size();
    // The first "-->" ends the JSON, so the changelog's own strings must not contain one.
    const auto end = notes->find("-->", from);
    if (end == std::string::npos) return std::nullopt;
    try {
        const Json j = ParseJson(std::string_view(*notes).substr(from, end - from));
        if (!j.is_object()) throw std::runtime_error("the changelog is not an object");
        const auto changelog = models::Changelog::fromJson(j);
        if (changelog.schemaVersion != 2) {
            commonPrint.log("changelog schema " + std::to_string(changelog.schemaVersion) + " is not supported",
                            enums::LogLevel::warning);
            return std::nullopt;
        }
        if (changelog.versions.empty()) return std::nullopt;
        return changelog.versions[0];
    } catch (const std::exception& e) {
        commonPrint.log("changelog decode failed " + compactError(e), enums::LogLevel::warning);
        return std::nullopt;
    }
}

std::string scopeReleaseNotes(std::string_view notes) {
    const auto at = notes.find(kBegin);
    if (at == std::string_view::npos) return std::string(notes);
    const auto from = at + kBegin.size();
    // Searched from behind the begin marker, so an earlier end marker is ignored; without one the
    // section runs to the end of the notes.
    const auto end = notes.find(kEnd, from);
    return std::string(notes.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

std::vector<std::string> parseReleaseBody(const std::optional<std::string>& notes) {
    std::vector<std::string> items;
    if (!notes) return items;
    for (std::string line : SplitOn(scopeReleaseNotes(*notes), '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // A bullet needs a dash and then a space or tab: "  - Fix" gives "Fix", while "---", "-x"
        // and "* Fix" are skipped. The length test comes first so that both index reads stay
        // inside the line.
        if (i + 1 >= line.size() || line[i] != '-' || (line[i + 1] != ' ' && line[i + 1] != '\t')) continue;
        std::string item = trim(std::string_view(line).substr(i + 1));
        if (!item.empty()) items.push_back(std::move(item));
    }
    return items;
}

std::vector<models::ChangelogGroup> visibleGroups(const models::ChangelogVersion& version) {
    std::vector<models::ChangelogGroup> out;
    for (const auto& g : version.groups)
        if (g.type != enums::ChangelogType::unknown && !g.entries.empty()) out.push_back(g);
    return out;
}

}  // namespace app::common::net
