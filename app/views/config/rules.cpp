#include "app/views/config/rules.h"

#include <algorithm>
#include <charconv>

#include "app/common/ids.h"
#include "app/common/strings.h"
#include "app_localizations.h"

namespace app::views::config {

namespace {

const l10n::AppLocalizations& S() { return l10n::currentAppLocalizations(); }

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::optional<std::int64_t> ParseInteger(std::string_view text) {
    const std::string trimmed = common::trim(text);
    std::string_view t = trimmed;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.size() != trimmed.size() && (t.empty() || t.front() == '+' || t.front() == '-'))
        return std::nullopt;
    if (t.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

std::vector<PortField> PortFieldsOf(const models::PatchVarnelConfig& patch) {
    return {
        {std::to_string(patch.mixedPort), S().mixedPort(), false},
        {std::to_string(patch.port), S().port(), true},
        {std::to_string(patch.socksPort), S().socksPort(), true},
        {std::to_string(patch.redirPort), S().redirPort(), true},
        {std::to_string(patch.tproxyPort), S().tproxyPort(), true},
    };
}

std::string ValidatePort(const std::vector<PortField>& fields, std::size_t index) {
    const PortField& f = fields.at(index);
    if (f.text.empty()) return S().emptyTip(f.label);
    const auto value = ParseInteger(f.text);
    if (!value) return S().numberTip(f.label);
    if (f.offAllowed && *value == 0) return {};
    if (*value < 1024 || *value > 49151) return S().portTip(f.label);
    const std::string mine = common::trim(f.text);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != index && common::trim(fields[i].text) == mine) return S().portConflictTip();
    }
    return {};
}

std::optional<models::PatchVarnelConfig> ApplyPorts(const models::PatchVarnelConfig& patch,
                                                    const std::vector<PortField>& fields) {
    if (fields.size() != 5) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!ValidatePort(fields, i).empty()) return std::nullopt;
    }
    auto v = [&](std::size_t i) { return *ParseInteger(fields[i].text); };
    return patch.copyWith(
        {.mixedPort = v(0), .socksPort = v(2), .port = v(1), .redirPort = v(3), .tproxyPort = v(4)});
}

models::PatchVarnelConfig ResetPorts(const models::PatchVarnelConfig& patch) {
    const auto& d = models::PatchVarnelConfig::defaults();
    return patch.copyWith({.mixedPort = d.mixedPort,
                           .socksPort = d.socksPort,
                           .port = d.port,
                           .redirPort = d.redirPort,
                           .tproxyPort = d.tproxyPort});
}

std::string ValidateKeepAlive(std::string_view text) {
    if (text.empty()) return S().emptyTip(S().interval());
    if (!ParseInteger(text)) return S().numberTip(S().interval());
    return {};
}

std::string ValidateTestUrl(std::string_view text) {
    if (text.empty()) return S().emptyTip(S().testUrl());
    if (!common::isUrl(text)) return S().urlTip(S().testUrl());
    return {};
}

std::string NormaliseAccount(std::string_view text) {
    std::string out = common::trim(text);
    out.erase(std::remove(out.begin(), out.end(), ':'), out.end());
    return common::trim(out);
}

std::string NormalisePassword(std::string_view text) { return common::trim(text); }

std::string ValidateRequired(std::string_view normalised, std::string_view title) {
    return normalised.empty() ? S().emptyTip(std::string(title)) : std::string();
}

models::AuthenticationProps WithAuthentication(const models::AuthenticationProps& props, bool enable) {
    if (enable && props.username.empty()) {
        return props.copyWith({.enable = true,
                               .username = common::generateRandomSecret(8),
                               .password = common::generateRandomSecret(16)});
    }
    return props.copyWith({.enable = enable});
}

const std::vector<std::string>& UaPresets() {
    static const std::vector<std::string> presets = {"zelk-varnel/v1.0.0", "varnel-desk/v2.0.0"};
    return presets;
}

UaOpening OpenUaDialog(const std::optional<std::string>& globalUa, const std::string& customUserAgent) {
    const std::string given = globalUa.value_or("");
    if (!given.empty() && !contains(UaPresets(), given)) return {std::string(kCustomUaMarker), given};
    return {given, customUserAgent};
}

std::string ValidateCustomUa(std::string_view text) {
    return common::isBlank(text) ? S().emptyTip(S().userAgent()) : std::string();
}

UaChoice ChooseUa(std::string_view text, bool custom) {
    const std::string trimmed = common::trim(text);
    UaChoice choice;
    if (custom) choice.customUserAgent = trimmed;
    if (!trimmed.empty()) choice.globalUa = trimmed;
    return choice;
}

std::string ValidateInterfaceName(std::string_view text) {
    return text.empty() ? S().emptyTip(S().interfaceName()) : std::string();
}

std::string ValidateSsid(std::string_view text, const models::StrList& ssids,
                         const std::optional<std::string>& edited) {
    if (text.empty()) return S().emptyTip(std::string("SSID"));
    if ((!edited || *edited != text) && contains(ssids.items(), text))
        return S().existsTip(std::string("SSID"));
    return {};
}

models::StrList AddOrUpdateSsid(const models::StrList& ssids, const std::optional<std::string>& edited,
                                const std::string& result) {
    if (edited && *edited == result) return ssids;
    std::vector<std::string> out;
    for (const auto& s : ssids) {
        if ((edited && s == *edited) || contains(out, s)) continue;
        out.push_back(s);
    }
    out.erase(std::remove(out.begin(), out.end(), result), out.end());
    out.push_back(result);
    return models::StrList(std::move(out));
}

models::StrList MoveEntry(const models::StrList& list, int from, int to) {
    const int n = static_cast<int>(list.size());
    if (from < 0 || from >= n || to < 0 || to >= n || from == to) return list;
    std::vector<std::string> out = list.items();
    std::string moved = std::move(out[from]);
    out.erase(out.begin() + from);
    out.insert(out.begin() + to, std::move(moved));
    return models::StrList(std::move(out));
}

}  // namespace app::views::config
