/*
 * Decides what the profile screens show and accept, as free functions that keep no state between
 * calls. The input checks return a localized message, with an empty string meaning valid, and
 * ValidateEditFields gathers such messages per field. ParseIntervalMinutes serves both that check
 * and IntervalOnSave, so an interval that passes validation is one that can be stored.
 * NodeNameError takes the set that TakenNodeNames builds. ReadUpload alone touches the disk, and
 * it reports failure by throwing.
 */
#include "app/views/profiles/rules.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "app/common/collections.h"
#include "app/common/log.h"
#include "app/common/format.h"
#include "app/common/strings.h"
#include "app_localizations.h"

namespace app::views::profiles {

namespace {
const l10n::AppLocalizations& S() { return l10n::currentAppLocalizations(); }
}  // namespace

// n columns have n - 1 gaps, so one gap is added to the width and each column is counted with a
// gap of its own: at scale 1, (586 - 32 + 14) / (270 + 14) = 2 columns, while a width of 585 gives
// 1.
GridMetrics ProfileGrid(double width, double textScale) {
    const double s = common::mAp(14, textScale);
    const double columns = std::floor((width - 32 + s) / (common::ap(270, textScale) + s));
    // The cap at 64 comes before the cast, because converting a double beyond int's range is
    // undefined. Infinity and NaN give 1 column, as do widths too small for one.
    return {std::isfinite(columns) ? std::max(1, static_cast<int>(std::min(columns, 64.0))) : 1, s};
}

std::string UrlInputError(std::string_view text) {
    if (text.empty()) return common::trim(S().emptyTip(""));
    if (!common::isUrl(text)) return common::trim(S().urlTip(""));
    return {};
}

std::string ShareLinksInputError(std::string_view text) {
    if (common::isBlank(text)) return S().emptyTip(S().shareLinks());
    return {};
}

std::optional<std::int64_t> ParseIntervalMinutes(std::string_view text) {
    // Ten digits keep later arithmetic in range: 9999999999 minutes are about 6e17 microseconds,
    // below the 9.2e18 an int64 holds.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + (ch - '0');
    }
    return v;
}

std::string IntervalText(std::chrono::microseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(duration).count());
}

std::chrono::microseconds IntervalOnSave(std::string_view text, std::chrono::microseconds stored) {
    const auto minutes = ParseIntervalMinutes(text);
    // Tests for a parsed value, not for a nonzero one: "0" stores zero minutes.
    return minutes ? std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::minutes(*minutes)) : stored;
}

EditErrors ValidateEditFields(const EditFields& f) {
    EditErrors e;
    if (f.name.empty()) e.name = S().profileNameNullValidationDesc();
    if (f.subscription) {
        if (f.url.empty()) {
            e.url = S().profileUrlNullValidationDesc();
        } else if (!common::isUrl(f.url)) {
            e.url = S().profileUrlInvalidValidationDesc();
        }
        if (f.autoUpdate) {
            if (f.interval.empty()) {
                e.interval = S().profileAutoUpdateIntervalNullValidationDesc();
            } else if (!ParseIntervalMinutes(f.interval)) {
                e.interval = S().profileAutoUpdateIntervalInvalidValidationDesc();
            }
        }
    }
    return e;
}

bool ShowsUsage(const models::Profile& p) {
    return !p.url.empty() && p.subscriptionInfo && p.subscriptionInfo->total > 0;
}

std::vector<MenuEntry> CardMenu(const models::Profile& p, std::optional<std::int64_t> nodeProfileId) {
    const bool subscription = !p.url.empty();
    std::vector<MenuEntry> out;
    if (nodeProfileId && *nodeProfileId == p.id) out.push_back({"nodes", {}});
    out.push_back({"edit", {}});
    out.push_back({"preview", {}});
    if (subscription) out.push_back({"sync", {}});
    MenuEntry more{"more", {{"override", {}}}};
    if (ShowsUsage(p)) more.children.push_back({"subscriptionInfo", {}});
    if (subscription) more.children.push_back({"copyLink", {}});
    more.children.push_back({"exportFile", {}});
    out.push_back(std::move(more));
    out.push_back({"delete", {}});
    return out;
}

std::string ExportFileName(std::string_view label) {
    std::string out;
    for (char ch : label) {
        // Unsigned, since with a signed char the UTF-8 bytes from 0x80 up would be negative and be
        // dropped as control characters.
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '/' || ch == '\\' || u < 0x20 || u == 0x7f) continue;
        out.push_back(ch);
    }
    // Runs after the separators are gone, because removing them can form new pairs: "./." has
    // turned into ".." by now.
    for (std::size_t at; (at = out.find("..")) != std::string::npos;) out.erase(at, 2);
    out = common::trim(out);
    // "." alone names a folder.
    return out.find_first_not_of('.') == std::string::npos ? "profile" : out;
}

std::vector<std::int64_t> MovedOrder(const std::vector<std::int64_t>& ids, int from, int to) {
    // Negatives are turned away before the casts would wrap them to huge indexes. `to` has no
    // upper check here.
    if (from < 0 || to < 0 || static_cast<std::size_t>(from) >= ids.size()) return ids;
    return common::copyAndReorder(ids, static_cast<std::size_t>(from), static_cast<std::size_t>(to));
}

std::vector<models::Profile> OrderedProfiles(const std::vector<models::Profile>& profiles,
                                             const std::vector<std::int64_t>& ids) {
    std::vector<models::Profile> out;
    for (auto id : ids) {
        auto it = std::find_if(profiles.begin(), profiles.end(), [&](const auto& p) { return p.id == id; });
        // A repeated id places its profile once, at the first mention.
        if (it != profiles.end() &&
            std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.id == id; })) {
            out.push_back(*it);
        }
    }
    for (const auto& p : profiles) {
        if (std::find(ids.begin(), ids.end(), p.id) == ids.end()) out.push_back(p);
    }
    return out;
}

std::set<std::string> TakenNodeNames(const std::vector<std::string>& names, const std::string& current) {
    std::set<std::string> out;
    for (const auto& n : names) {
        if (n != current) out.insert(n);
    }
    return out;
}

std::string NodeNameError(std::string_view text, const std::set<std::string>& taken) {
    const std::string name = common::trim(text);
    if (name.empty()) return S().emptyTip(S().nodeName());
    if (taken.count(name)) return S().nodeNameDuplicate();
    return {};
}

std::string ReadUpload(const std::filesystem::path& path) {
    std::error_code ec;
    // A failed size query is not an error yet: the open below decides.
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kUploadLimit)
        throw common::MessageException("The file is larger than " + std::to_string(kUploadLimit >> 20) + " MB");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw common::MessageException("Cannot read " + path.filename().string());
    // Read in pieces, so that a file that grows while it is read stops at the limit.
    std::string bytes;
    char piece[64 * 1024];
    // The last short read fails the stream but still has its bytes in gcount; the read after it
    // gets 0 and ends the loop. At exactly the limit one more piece is tried, which tells a full
    // file from a longer one.
    while (bytes.size() <= kUploadLimit && in.read(piece, sizeof piece).gcount() > 0)
        bytes.append(piece, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kUploadLimit)
        throw common::MessageException("The file is larger than " + std::to_string(kUploadLimit >> 20) + " MB");
    return bytes;
}

}  // namespace app::views::profiles
