#pragma once

// getConnections' answer made into the app's records. The answer is the largest one the app polls
// (2,000 connections are about a megabyte, once a second), so it is read straight from its text
// where it has the plain form the core writes; the general reader over the parsed value stays for
// everything else and decides there, so both give the same records and the same failures.

#include <any>
#include <optional>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/json_cursor.h"
#include "app/models/core.h"

namespace app::core {

// The records of the answer's "connections", in the core's order; entries that are no object are
// skipped, an entry the records refuse fails with FormatError. None for a missing answer, one that
// is no object, or no list under "connections".
std::vector<models::TrackerInfo> ConnectionsFromJson(const common::Json* answer);

// The same from the answer's text at `in`, which it steps over; throws JsonCursor::NotPlain when
// the text needs the general reader (a malformed text, a repeated key, a value of the wrong kind, a
// missing field, a number beyond a plain integer).
std::vector<models::TrackerInfo> ReadConnections(common::JsonCursor& in);

// ReadConnections over a whole text; nothing when it needs the general reader.
std::optional<std::vector<models::TrackerInfo>> ReadConnectionsText(std::string_view text);

// The RPC client's form of ReadConnections: a shared vector in the `std::any`, so that handing it
// on moves no records.
std::any ReadConnectionsAnswer(common::JsonCursor& in);

}  // namespace app::core
