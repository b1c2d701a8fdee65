// The configuration routes: the running general settings, a whole new configuration from a path or
// a document, a patch of single running settings, and the geodata update.

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/process/process.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/config/config.h"
#include "core/engine/config/general.h"
#include "core/engine/constant/path.h"
#include "core/engine/hub/executor/executor.h"
#include "core/engine/hub/route/internal.h"
#include "core/engine/listener/listener.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::route {

namespace {

Task<void> getConfigs(Request&, ResponseWriter& w) {
    std::string text = config::MarshalGeneralJSON(config::GetGeneral());
    text.push_back('\n');
    w.SetHeader("Content-Type", "application/json");
    (void)co_await w.Reply(200, text);
}

std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += " ";
        out += items[i];
    }
    return out + "]";
}

Task<void> updateConfigs(Request& r, ResponseWriter& w) {
    Result<json> body = decodeBody(r);
    const json* path = body ? lookupKey(*body, "path") : nullptr;
    const json* payload = body ? lookupKey(*body, "payload") : nullptr;
    if (!body || !body->is_object() || (path && !path->is_string() && !path->is_null()) ||
        (payload && !payload->is_string() && !payload->is_null())) {
        co_await renderError(w, 400, ErrBodyInvalid);
        co_return;
    }
    std::string pathText = path && path->is_string() ? path->get<std::string>() : "";
    std::string payloadText = payload && payload->is_string() ? payload->get<std::string>() : "";
    executor::ConfigPtr cfg;
    if (!payloadText.empty()) {
        auto parse = [payloadText]() -> Result<executor::ConfigPtr> {
            Result<config::Config> c = config::Parse(payloadText);
            if (!c) return c.Err();
            return std::make_shared<config::Config>(std::move(*c));
        };
        Result<executor::ConfigPtr> parsed = co_await runtime::Blocking(std::move(parse));
        if (!parsed) {
            co_await renderError(w, 400, parsed.Err().Message());
            co_return;
        }
        cfg = *parsed;
    } else {
        std::string file = pathText;
        if (!file.empty()) {
            if (file[0] != '/') {
                co_await renderError(w, 400, "path is not a absolute path");
                co_return;
            }
            if (!constant::Path().IsSafePath(file)) {
                co_await renderError(w, 400,
                                     gofmt::Sprintf("path is not subpath of home directory or SAFE_PATHS: %s \n "
                                                    "allowed paths: %s",
                                                    file, listText(constant::Path().SafePaths())));
                co_return;
            }
        } else {
            file = constant::Path().Config();
        }
        Result<executor::ConfigPtr> parsed = co_await executor::ParseWithPath(file);
        if (!parsed) {
            co_await renderError(w, 400, parsed.Err().Message());
            co_return;
        }
        cfg = *parsed;
    }
    co_await executor::ApplyConfig(cfg, false);
    co_await renderNoContent(w);
}

// ---- the patch ----

bool asBool(const json& v, std::optional<bool>& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

bool asInt(const json& v, std::optional<int>& out) {
    if (!v.is_number_integer()) return false;
    int64_t n = v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return false;
    out = static_cast<int>(n);
    return true;
}

bool asString(const json& v, std::optional<std::string>& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool asPrefixes(const json& v, std::optional<std::vector<netip::Prefix>>& out) {
    if (v.is_null()) {
        out.emplace();
        return true;
    }
    if (!v.is_array()) return false;
    std::vector<netip::Prefix> list;
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        auto p = netip::ParsePrefix(item.get<std::string>());
        if (!p) return false;
        list.push_back(*p);
    }
    out = std::move(list);
    return true;
}

bool asStrings(const json& v, std::optional<std::vector<std::string>>& out) {
    if (!v.is_array()) return false;
    std::vector<std::string> list;
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        list.push_back(item.get<std::string>());
    }
    out = std::move(list);
    return true;
}

struct configSchema {
    std::optional<int> Port, SocksPort, RedirPort, TProxyPort, MixedPort;
    std::optional<json> Tun, TuicServer;
    std::optional<std::string> ShadowSocksConfig, VmessConfig, TcptunConfig, UdptunConfig;
    std::optional<bool> AllowLan;
    std::optional<std::vector<netip::Prefix>> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
    std::optional<std::string> BindAddress;
    std::optional<tunnel::TunnelMode> Mode;
    std::optional<log::LogLevel> LogLevel;
    std::optional<bool> IPv6, Sniffing, TcpConcurrent;
    std::optional<process::FindProcessMode> FindProcessMode;
    std::optional<std::string> InterfaceName;
};

// A TUN object over the last TUN settings: enable always taken, the other keys where present.
bool pointerOrDefaultTun(const json& t, listenerconfig::Tun& tun) {
    if (!t.is_object()) return false;
    bool enable = false;
    if (const json* v = lookupKey(t, "enable")) {
        if (!v->is_boolean()) return false;
        enable = v->get<bool>();
    }
    tun.Enable = enable;
    for (auto it = t.begin(); it != t.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        std::optional<bool> b;
        std::optional<std::string> s;
        std::optional<int> n;
        std::optional<std::vector<std::string>> list;
        if (k == "enable") continue;
        if (k == "device") {
            if (!asString(v, s)) return false;
            tun.Device = *s;
        } else if (k == "stack") {
            if (!asString(v, s) || constant::UnmarshalText(tun.Stack, *s)) return false;
        } else if (k == "dns-hijack") {
            if (!asStrings(v, list)) return false;
            tun.DNSHijack = *list;
        } else if (k == "auto-route") {
            if (!asBool(v, b)) return false;
            tun.AutoRoute = *b;
        } else if (k == "auto-detect-interface") {
            if (!asBool(v, b)) return false;
            tun.AutoDetectInterface = *b;
        } else if (k == "strict-route") {
            if (!asBool(v, b)) return false;
            tun.StrictRoute = *b;
        } else if (k == "gso") {
            if (!asBool(v, b)) return false;
            tun.GSO = *b;
        } else if (k == "mtu") {
            if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) return false;
            tun.MTU = v.get<uint32_t>();
        } else if (k == "gso-max-size") {
            if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) return false;
            tun.GSOMaxSize = v.get<uint32_t>();
        } else if (k == "route-address" || k == "route-exclude-address" || k == "inet6-address") {
            std::optional<std::vector<netip::Prefix>> p;
            if (!asPrefixes(v, p)) return false;
            auto& field = k == "route-address" ? tun.RouteAddress
                          : k == "route-exclude-address" ? tun.RouteExcludeAddress : tun.Inet6Address;
            field = *p;
        } else if (k == "iproute2-table-index" || k == "iproute2-rule-index") {
            if (!asInt(v, n)) return false;
            (k == "iproute2-table-index" ? tun.IPRoute2TableIndex : tun.IPRoute2RuleIndex) = *n;
        }
        // The remaining keys of the object are accepted as they are.
    }
    return true;
}

// Every key's type is checked before anything changes.
std::optional<configSchema> decodeSchema(const json& body) {
    if (!body.is_object()) return std::nullopt;
    configSchema s;
    for (auto it = body.begin(); it != body.end(); ++it) {
        std::string k = it.key();
        for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const json& v = it.value();
        bool ok = true;
        if (v.is_null()) continue;
        if (k == "port") ok = asInt(v, s.Port);
        else if (k == "socks-port") ok = asInt(v, s.SocksPort);
        else if (k == "redir-port") ok = asInt(v, s.RedirPort);
        else if (k == "tproxy-port") ok = asInt(v, s.TProxyPort);
        else if (k == "mixed-port") ok = asInt(v, s.MixedPort);
        else if (k == "tun") {
            ok = v.is_object();
            s.Tun = v;
        }
        else if (k == "tuic-server") {
            ok = v.is_object();
            s.TuicServer = v;
        }
        else if (k == "ss-config") ok = asString(v, s.ShadowSocksConfig);
        else if (k == "vmess-config") ok = asString(v, s.VmessConfig);
        else if (k == "tcptun-config") ok = asString(v, s.TcptunConfig);
        else if (k == "udptun-config") ok = asString(v, s.UdptunConfig);
        else if (k == "allow-lan") ok = asBool(v, s.AllowLan);
        else if (k == "skip-auth-prefixes") ok = asPrefixes(v, s.SkipAuthPrefixes);
        else if (k == "lan-allowed-ips") ok = asPrefixes(v, s.LanAllowedIPs);
        else if (k == "lan-disallowed-ips") ok = asPrefixes(v, s.LanDisAllowedIPs);
        else if (k == "bind-address") ok = asString(v, s.BindAddress);
        else if (k == "ipv6") ok = asBool(v, s.IPv6);
        else if (k == "sniffing") ok = asBool(v, s.Sniffing);
        else if (k == "tcp-concurrent") ok = asBool(v, s.TcpConcurrent);
        else if (k == "interface-name") ok = asString(v, s.InterfaceName);
        else if (k == "mode") {
            tunnel::TunnelMode m{};
            ok = v.is_string() && !tunnel::UnmarshalText(m, v.get<std::string>());
            s.Mode = m;
        } else if (k == "log-level") {
            log::LogLevel l{};
            ok = v.is_string() && !log::UnmarshalText(l, v.get<std::string>());
            s.LogLevel = l;
        } else if (k == "find-process-mode") {
            process::FindProcessMode m{};
            if (v.is_string()) {
                std::string t = v.get<std::string>();
                ok = !process::UnmarshalText(m, {reinterpret_cast<const uint8_t*>(t.data()), t.size()});
            } else {
                ok = false;
            }
            s.FindProcessMode = m;
        }
        if (!ok) return std::nullopt;
    }
    if (s.Tun) {
        listenerconfig::Tun scratch = listener::GetTunConf();
        if (!pointerOrDefaultTun(*s.Tun, scratch)) return std::nullopt;
    }
    return s;
}

Task<void> patchConfigs(Request& r, ResponseWriter& w) {
    Result<json> body = decodeBody(r);
    std::optional<configSchema> s = body ? decodeSchema(*body) : std::nullopt;
    if (!s) {
        co_await renderError(w, 400, ErrBodyInvalid);
        co_return;
    }
    auto apply = [s = std::move(*s)] {
        if (s.AllowLan) listener::SetAllowLan(*s.AllowLan);
        if (s.SkipAuthPrefixes) inbound::SetSkipAuthPrefixes(*s.SkipAuthPrefixes);
        if (s.LanAllowedIPs) inbound::SetAllowedIPs(*s.LanAllowedIPs);
        if (s.LanDisAllowedIPs) inbound::SetDisAllowedIPs(*s.LanDisAllowedIPs);
        if (s.BindAddress) listener::SetBindAddress(*s.BindAddress);
        if (s.Sniffing) tunnel::SetSniffing(*s.Sniffing);
        if (s.TcpConcurrent) dialer::SetTcpConcurrent(*s.TcpConcurrent);
        if (s.InterfaceName) dialer::GlobalInterfaceName.Store(*s.InterfaceName);

        listener::Ports ports = listener::GetPorts();
        auto t = tunnel::DefaultTunnel();
        listener::ReCreateHTTP(s.Port.value_or(ports.Port), t);
        listener::ReCreateSocks(s.SocksPort.value_or(ports.SocksPort), t);
        listener::ReCreateRedir(s.RedirPort.value_or(ports.RedirPort), t);
        listener::ReCreateTProxy(s.TProxyPort.value_or(ports.TProxyPort), t);
        listener::ReCreateMixed(s.MixedPort.value_or(ports.MixedPort), t);
        listenerconfig::Tun tun = listener::GetTunConf();
        if (s.Tun) (void)pointerOrDefaultTun(*s.Tun, tun);
        listener::ReCreateTun(tun, t);
        listener::ReCreateShadowSocks(s.ShadowSocksConfig.value_or(ports.ShadowSocksConfig), t);
        listener::ReCreateVmess(s.VmessConfig.value_or(ports.VmessConfig), t);

        if (s.Mode) tunnel::SetMode(*s.Mode);
        if (s.FindProcessMode) tunnel::SetFindProcessMode(*s.FindProcessMode);
        if (s.LogLevel) log::SetLevel(*s.LogLevel);
        if (s.IPv6) resolver::SetDisableIPv6(!*s.IPv6);
    };
    co_await runtime::Blocking(std::move(apply));
    co_await renderNoContent(w);
}

}  // namespace

bool validConfigPatch(std::string_view body) {
    json v = json::parse(body, nullptr, false);
    return !v.is_discarded() && decodeSchema(v).has_value();
}

Task<void> updateGeoDatabases(Request&, ResponseWriter& w) {
    Error err = co_await updater::UpdateGeoDatabases();
    if (err) {
        log::Errorln("[GEO] update GEO databases failed: %v", err);
        co_await renderError(w, 500, err.Message());
        co_return;
    }
    co_await renderNoContent(w);
}

void addConfigRoutes(Router& r) {
    r.Handle("GET", "/configs", true, getConfigs);
    r.Handle("PUT", "/configs", true, updateConfigs);
    r.Handle("PATCH", "/configs", true, patchConfigs);
    r.Handle("POST", "/configs/geo", true, updateGeoDatabases);
}

}  // namespace core::route
