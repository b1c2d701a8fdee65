/*
 * Decides what the geodata and backup fields accept and what their rows say, keeping no state of
 * its own. Validators return a message in the current language, or an empty text for a pass.
 * GeoIntervalOf asks the validator first, so what is stored and what is reported cannot disagree.
 * SubmitDav builds the account, and NeedsDavCheck compares two of them with the file name left
 * out.
 */
#include "app/views/tools/rules.h"

#include "app/common/strings.h"
#include "app/models/core.h"
#include "app/views/config/rules.h"
#include "app_localizations.h"

namespace app::views::tools {

namespace {

// Fetched on each call, so a language change shows in the next text.
const l10n::AppLocalizations& S() { return l10n::currentAppLocalizations(); }

// Works on a copy. No account stays no account, so it still differs from one whose file name was
// cleared.
std::optional<models::DAVProps> WithoutFileName(std::optional<models::DAVProps> props) {
    if (props) props->fileName.clear();
    return props;
}

}  // namespace

std::string GeoFileName(models::GeoResource r) {
    switch (r) {
        case models::GeoResource::MMDB: return "GEOIP.halvectdb";
        case models::GeoResource::ASN: return "ASN.mmdb";
        case models::GeoResource::GEOIP: return "GEOIP.dat";
        case models::GeoResource::GEOSITE: return "GEOSITE.dat";
    }
    return {};
}

std::string ValidateGeoInterval(std::string_view text) {
    // Tested before parsing, so blanks alone are reported as empty rather than as not a number.
    if (common::trim(text).empty()) return S().emptyTip(S().geoAutoUpdateInterval());
    const auto value = config::ParseInteger(text);
    if (!value) return S().numberTip(S().geoAutoUpdateInterval());
    if (*value <= 0) return S().geoAutoUpdateIntervalTip();
    return {};
}

std::optional<std::int64_t> GeoIntervalOf(std::string_view text) {
    if (!ValidateGeoInterval(text).empty()) return std::nullopt;
    return config::ParseInteger(text);
}

std::string ValidateGeoUrl(std::string_view text) {
    // There is no field label here, so trimming removes the gap the empty one leaves: "cannot be
    // empty".
    if (text.empty()) return common::trim(S().emptyTip(""));
    if (!common::isUrl(text)) return common::trim(S().urlTip(""));
    return {};
}

std::string FileSizeText(std::int64_t bytes) { return models::traffic(static_cast<double>(bytes)).show(); }

std::string LastUpdateTimeDesc(const std::optional<common::DateTime>& time, const common::DateTime& now) {
    // A time in 1970 or earlier counts as no time.
    if (!time || time->fields().year <= 1970) return S().unknown();
    constexpr std::int64_t kMinute = 60'000'000, kHour = 60 * kMinute, kDay = 24 * kHour;
    const std::int64_t span = now.micros - time->micros;
    const std::int64_t days = span / kDay;
    // Divisions drop the remainder: 364 days give 364 / 30 = 12 months, 365 give 1 year. A time
    // after `now` makes the span negative, passes the larger units and ends at "just now".
    if (days > 364) return S().yearsAgo(days / 365);
    if (days > 29) return S().monthsAgo(days / 30);
    if (days >= 1) return S().daysAgo(days);
    if (span >= kHour) return S().hoursAgo(span / kHour);
    if (span < kMinute) return S().justNow();
    return S().minutesAgo(span / kMinute);
}

std::string ValidateDavAddress(std::string_view text) {
    if (text.empty() || !common::isUrl(text)) return S().addressTip();
    return {};
}

std::string ValidateDavField(std::string_view text, std::string_view label) {
    // Only an empty text is refused; a single space passes.
    return text.empty() ? S().emptyTip(std::string(label)) : std::string();
}

models::DAVProps SubmitDav(const std::optional<models::DAVProps>& edited, std::string uri, std::string user,
                           std::string password) {
    models::DAVProps props;
    props.uri = std::move(uri);
    props.user = std::move(user);
    props.password = std::move(password);
    // An edited account keeps its file name even if that is empty; the default is for a new
    // account only.
    props.fileName = edited ? edited->fileName : "backup.zip";
    return props;
}

bool NeedsDavCheck(bool checkedBefore, const std::optional<models::DAVProps>& previous,
                   const std::optional<models::DAVProps>& next) {
    return !checkedBefore || WithoutFileName(previous) != WithoutFileName(next);
}

}  // namespace app::views::tools
