/*
 * Expands the record and JSON macros for the four changelog records, whose fields come from the
 * ZV_FIELDS lists in the header.
 */
#include "app/models/changelog.h"

#include "app/models/record_json.h"

namespace app::models {

ZV_RECORD_IMPL(ChangelogEntry)
ZV_RECORD_JSON_IMPL(ChangelogEntry)
ZV_RECORD_IMPL(ChangelogGroup)
ZV_RECORD_JSON_IMPL(ChangelogGroup)
ZV_RECORD_IMPL(ChangelogVersion)
ZV_RECORD_JSON_IMPL(ChangelogVersion)
ZV_RECORD_IMPL(Changelog)
ZV_RECORD_JSON_IMPL(Changelog)

}  // namespace app::models
