#pragma once

// The deciding rules of the geodata and backup screens, apart from any view: what a user may type
// (an empty text is the field's pass), the texts the rows show, and when the WebDAV server is
// asked again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/date_time.h"
#include "app/models/common.h"
#include "app/models/varnel_config.h"

namespace app::views::tools {

// ---- Geodata ----

// The resource's file in the home directory, "GEOIP.halvectdb" for MMDB.
std::string GeoFileName(models::GeoResource r);
// The auto-update interval in hours: a whole number above 0.
std::string ValidateGeoInterval(std::string_view text);
// The interval to store for what the dialog closed with; none when it is not a valid interval.
std::optional<std::int64_t> GeoIntervalOf(std::string_view text);
// A download address: http, https or ftp with a host.
std::string ValidateGeoUrl(std::string_view text);
// The size chip, "1.5MB".
std::string FileSizeText(std::int64_t bytes);
// The age chip: how long before `now` the file was written, "Unknown" without a time.
std::string LastUpdateTimeDesc(const std::optional<common::DateTime>& time, const common::DateTime& now);

// ---- WebDAV ----

std::string ValidateDavAddress(std::string_view text);
// `emptyTip` of the field's label for an empty text; texts are stored as typed.
std::string ValidateDavField(std::string_view text, std::string_view label);
// The account a saved dialog gives: the typed texts, the file name kept from the account edited,
// "backup.zip" for a new one.
models::DAVProps SubmitDav(const std::optional<models::DAVProps>& edited, std::string uri, std::string user,
                           std::string password);
// Whether new settings need a new reachability check: always the first time, then only when more
// than the file name changed.
bool NeedsDavCheck(bool checkedBefore, const std::optional<models::DAVProps>& previous,
                   const std::optional<models::DAVProps>& next);

}  // namespace app::views::tools
