#pragma once

// The deciding rules of the settings screens, apart from any view: the checks of what a user types
// (an empty text is the field's pass) and the small record edits the rows make.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/config.h"

namespace app::views::config {

// A decimal integer, an optional sign and white space around it; none for anything else and for a
// value outside the signed 64-bit range.
std::optional<std::int64_t> ParseInteger(std::string_view text);

// ---- The port dialog ----

struct PortField {
    std::string text;
    std::string label;  // the message shown with the field, "Mixed port"
    bool offAllowed;    // 0 turns the inbound off
};

// The five fields of the patch in the dialog's order: mixed, HTTP, SOCKS, redirect and TProxy.
std::vector<PortField> PortFieldsOf(const models::PatchVarnelConfig& patch);
// The message of field `index` (first failure wins), or the empty text. Every field takes part in
// the conflict check, shown or not.
std::string ValidatePort(const std::vector<PortField>& fields, std::size_t index);
// The patch with the five ports of valid fields; none while any field is refused.
std::optional<models::PatchVarnelConfig> ApplyPorts(const models::PatchVarnelConfig& patch,
                                                    const std::vector<PortField>& fields);
// The mixed port 7890 and the other four off, the rest kept.
models::PatchVarnelConfig ResetPorts(const models::PatchVarnelConfig& patch);

// ---- The general page ----

// The keep-alive interval: any integer.
std::string ValidateKeepAlive(std::string_view text);
std::string ValidateTestUrl(std::string_view text);
// The account as stored: trimmed, every ":" removed.
std::string NormaliseAccount(std::string_view text);
std::string NormalisePassword(std::string_view text);
// `emptyTip` of `title` for an empty normalised value.
std::string ValidateRequired(std::string_view normalised, std::string_view title);
// The switch of the authentication: turned on without a user name, it draws an 8-character user
// name and a 16-character password in the same write; turned off it keeps both.
models::AuthenticationProps WithAuthentication(const models::AuthenticationProps& props, bool enable);

// The user-agent dialog: its two presets, the marker of the custom row, the row and text it opens
// with, and what the page stores for a result.
const std::vector<std::string>& UaPresets();
inline constexpr std::string_view kCustomUaMarker = "__custom_ua__";
struct UaOpening {
    std::string groupValue;
    std::string customText;
};
UaOpening OpenUaDialog(const std::optional<std::string>& globalUa, const std::string& customUserAgent);
std::string ValidateCustomUa(std::string_view text);
struct UaChoice {
    std::optional<std::string> globalUa;
    std::optional<std::string> customUserAgent;  // set only for the custom row
};
UaChoice ChooseUa(std::string_view text, bool custom);

// ---- Network and on demand ----

// The interface name: at most 64 characters, refused only when empty, stored trimmed.
std::string ValidateInterfaceName(std::string_view text);

// An SSID as typed (never trimmed): empty, or the name of another listed SSID, is refused.
std::string ValidateSsid(std::string_view text, const models::StrList& ssids,
                         const std::optional<std::string>& edited);
// The list after an add or an edit: repeats dropped, the edited one removed and the result at the
// end; the same list when the result is the edited SSID.
models::StrList AddOrUpdateSsid(const models::StrList& ssids, const std::optional<std::string>& edited,
                                const std::string& result);
models::StrList MoveEntry(const models::StrList& list, int from, int to);

}  // namespace app::views::config
