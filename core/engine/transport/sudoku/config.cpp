// The endpoint configuration: validation, the multiplex and table-type texts, and the table sets.

#include <cctype>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::sudoku {

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(uint8_t(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(uint8_t(s.back()))) s.remove_suffix(1);
    return s;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(uint8_t(c)));
    return out;
}

}  // namespace

bool isLegacyHTTPMaskMode(std::string_view mode) {
    const std::string m = lower(trimSpace(mode));
    return m.empty() || m == "legacy";
}

std::vector<TablePtr> ProtocolConfig::candidateTables() const {
    if (!Tables.empty()) return Tables;
    if (Table) return {Table};
    return {};
}

Result<std::string> NormalizeMultiplexMode(std::string_view text) {
    const std::string m = lower(trimSpace(text));
    if (m.empty() || m == "off") return std::string("off");
    if (m == "auto" || m == "on") return m;
    return gofmt::Errorf("%q, must be one of: off, auto, on", std::string(text));
}

std::string ProtocolConfig::MultiplexMode() const {
    for (const std::string* field : {&HTTPMaskMultiplex, &Multiplex}) {
        if (trimSpace(*field).empty()) continue;
        Result<std::string> m = NormalizeMultiplexMode(*field);
        return m ? *m : std::string("off");
    }
    return "off";
}

Error ProtocolConfig::Validate() const {
    if (!Table && Tables.empty()) return errors::New("table cannot be nil (or provide tables)");
    for (size_t i = 0; i < Tables.size(); ++i) {
        if (!Tables[i]) return gofmt::Errorf("tables[%d] cannot be nil", int(i));
    }
    if (Key.empty()) return errors::New("key cannot be empty");
    if (AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305" && AEADMethod != "none") {
        return gofmt::Errorf("invalid aead-method: %s, must be one of: aes-128-gcm, chacha20-poly1305, none",
                             AEADMethod);
    }
    if (PaddingMin < 0 || PaddingMin > 100)
        return gofmt::Errorf("padding-min must be between 0 and 100, got %d", PaddingMin);
    if (PaddingMax < 0 || PaddingMax > 100)
        return gofmt::Errorf("padding-max must be between 0 and 100, got %d", PaddingMax);
    if (PaddingMax < PaddingMin) {
        return gofmt::Errorf("padding-max (%d) must be >= padding-min (%d)", PaddingMax, PaddingMin);
    }
    if (HandshakeTimeoutSeconds < 0)
        return gofmt::Errorf("handshake-timeout must be >= 0, got %d", HandshakeTimeoutSeconds);
    const std::string mode = lower(trimSpace(HTTPMaskMode));
    if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" &&
        mode != "ws") {
        return gofmt::Errorf("invalid http-mask-mode: %s, must be one of: legacy, stream, poll, auto, ws",
                             HTTPMaskMode);
    }
    std::string_view root = trimSpace(HTTPMaskPathRoot);
    if (!root.empty()) {
        while (!root.empty() && root.front() == '/') root.remove_prefix(1);
        while (!root.empty() && root.back() == '/') root.remove_suffix(1);
        if (root.empty() || root.find('/') != std::string_view::npos) {
            return errors::New("invalid http-mask-path-root: must be a single path segment");
        }
        for (char c : root) {
            if (!std::isalnum(uint8_t(c)) && c != '-' && c != '_') {
                return gofmt::Errorf("invalid http-mask-path-root: contains invalid character %q",
                                     char32_t(uint8_t(c)));
            }
        }
    }
    if (Result<std::string> m = NormalizeMultiplexMode(Multiplex); !m)
        return gofmt::Errorf("invalid multiplex: %w", m.Err());
    if (Result<std::string> m = NormalizeMultiplexMode(HTTPMaskMultiplex); !m) {
        return gofmt::Errorf("invalid http-mask-multiplex: %w", m.Err());
    }
    return Error();
}

Error ProtocolConfig::ValidateClient() const {
    if (Error e = Validate()) return e;
    if (ServerAddress.empty()) return errors::New("server address cannot be empty");
    if (TargetAddress.empty()) return errors::New("target address cannot be empty");
    return Error();
}

Result<std::string> NormalizeTableType(std::string_view text) {
    Result<std::string> n = obfs::NormalizeASCIIMode(text);
    if (!n)
        return errors::New(
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
            "up_entropy_down_ascii");
    return n;
}

namespace {

Result<std::vector<TablePtr>> buildTables(std::string_view key, std::string_view tableType, bool server,
                                          std::string_view customTable,
                                          const std::vector<std::string>& customTables) {
    std::vector<std::string> patterns;
    if (!customTables.empty()) {
        patterns = customTables;
    } else if (!trimSpace(customTable).empty()) {
        patterns.push_back(std::string(customTable));
    } else {
        patterns.push_back("");
    }
    Result<obfs::ASCIIMode> mode = obfs::ParseASCIIMode(tableType);
    if (!mode) return mode.Err();
    if (server && mode->uplink == obfs::Direction::Entropy && !trimSpace(patterns.front()).empty()) {
        patterns.insert(patterns.begin(), "");
    }
    std::vector<TablePtr> out;
    for (const std::string& p : patterns) {
        Result<TablePtr> t = obfs::NewTableWithCustom(key, tableType, trimSpace(p));
        if (!t) return t.Err();
        out.push_back(*t);
    }
    return out;
}

}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables) {
    return buildTables(key, tableType, false, customTable, customTables);
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view key, std::string_view tableType, std::string_view customTable,
    const std::vector<std::string>& customTables) {
    return buildTables(key, tableType, true, customTable, customTables);
}

}  // namespace core::sudoku
