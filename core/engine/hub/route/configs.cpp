// The configuration routes: the running general settings, a whole new configuration from a path or
// a document, a patch of single running settings, and the geodata update.

#include <initializer_list>
#include <limits>
#include <map>
#include <type_traits>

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
#include "core/engine/listener/config/tuic.h"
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
                co_await renderError(
                    w, 400,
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

// Reads the keys of a `tun` or `tuic-server` object into the record's fields of the same key (as
// the record's Visit names them); a key that is absent or null leaves its field alone, a value of
// the wrong type fails the whole object.
class schemaReader {
  public:
    schemaReader(const json& obj, std::initializer_list<std::string_view> fixed) : obj_(obj), fixed_(fixed) {}
    bool ok() const { return ok_; }

    template <class T>
    void operator()(std::string_view key, T& field, bool = false) {
        if (!ok_ || key == "enable") return;
        for (std::string_view f : fixed_) {
            if (key == f) return;
        }
        const json* v = lookupKey(obj_, key);
        if (!v || v->is_null()) return;
        T value = field;
        if (!read(*v, value)) {
            ok_ = false;
            return;
        }
        field = std::move(value);
    }

  private:
    static bool read(const json& v, bool& out) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    }
    static bool read(const json& v, std::string& out) {
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    }
    template <class N>
    requires std::is_integral_v<N>
    static bool read(const json& v, N& out) {
        if (!v.is_number_integer()) return false;
        if (v.is_number_unsigned()) {
            uint64_t n = v.get<uint64_t>();
            if (n > static_cast<uint64_t>(std::numeric_limits<N>::max())) return false;
            out = static_cast<N>(n);
            return true;
        }
        int64_t n = v.get<int64_t>();
        if (n < static_cast<int64_t>(std::numeric_limits<N>::min()) ||
            (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<N>::max())))
            return false;
        out = static_cast<N>(n);
        return true;
    }
    static bool read(const json& v, constant::TUNStack& out) {
        return v.is_string() && !constant::UnmarshalText(out, v.get<std::string>());
    }
    static bool read(const json& v, netip::Prefix& out) {
        if (!v.is_string()) return false;
        auto p = netip::ParsePrefix(v.get<std::string>());
        if (!p) return false;
        out = *p;
        return true;
    }
    static bool read(const json& v, netip::Addr& out) {
        if (!v.is_string()) return false;
        auto a = netip::ParseAddr(v.get<std::string>());
        if (!a) return false;
        out = *a;
        return true;
    }
    template <class E>
    static bool read(const json& v, std::optional<std::vector<E>>& out) {
        if (!v.is_array()) return false;
        std::vector<E> list(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            if (!read(v[i], list[i])) return false;
        }
        out = std::move(list);
        return true;
    }
    static bool read(const json& v, std::optional<std::map<std::string, std::string>>& out) {
        if (!v.is_object()) return false;
        std::map<std::string, std::string> m;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!it.value().is_string()) return false;
            m[it.key()] = it.value().get<std::string>();
        }
        out = std::move(m);
        return true;
    }

    const json& obj_;
    std::initializer_list<std::string_view> fixed_;
    bool ok_ = true;
};

// `enable` is always taken (false when absent); the other keys replace the last settings' where
// present.
template <class Record>
bool pointerOrDefault(const json& t, Record& record, std::initializer_list<std::string_view> fixed) {
    if (!t.is_object()) return false;
    bool enable = false;
    if (const json* v = lookupKey(t, "enable"); v && !v->is_null()) {
        if (!v->is_boolean()) return false;
        enable = v->get<bool>();
    }
    Record next = record;
    next.Enable = enable;
    schemaReader reader(t, fixed);
    next.Visit(reader);
    if (!reader.ok()) return false;
    record = std::move(next);
    return true;
}

// The TUN settings the object cannot name keep their last values.
bool pointerOrDefaultTun(const json& t, listenerconfig::Tun& tun) {
    return pointerOrDefault(t, tun,
                            {"inet4-address", "exclude-src-port", "exclude-src-port-range",
                             "exclude-dst-port", "exclude-dst-port-range", "disable-icmp-forwarding"});
}

bool pointerOrDefaultTuicServer(const json& t, listenerconfig::TuicServer& tuic) {
    return pointerOrDefault(t, tuic, {"client-auth-type", "client-auth-cert", "ech-key"});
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
        if (k == "port")
            ok = asInt(v, s.Port);
        else if (k == "socks-port")
            ok = asInt(v, s.SocksPort);
        else if (k == "redir-port")
            ok = asInt(v, s.RedirPort);
        else if (k == "tproxy-port")
            ok = asInt(v, s.TProxyPort);
        else if (k == "mixed-port")
            ok = asInt(v, s.MixedPort);
        else if (k == "tun") {
            ok = v.is_object();
            s.Tun = v;
        } else if (k == "tuic-server") {
            ok = v.is_object();
            s.TuicServer = v;
        } else if (k == "ss-config")
            ok = asString(v, s.ShadowSocksConfig);
        else if (k == "vmess-config")
            ok = asString(v, s.VmessConfig);
        else if (k == "tcptun-config")
            ok = asString(v, s.TcptunConfig);
        else if (k == "udptun-config")
            ok = asString(v, s.UdptunConfig);
        else if (k == "allow-lan")
            ok = asBool(v, s.AllowLan);
        else if (k == "skip-auth-prefixes")
            ok = asPrefixes(v, s.SkipAuthPrefixes);
        else if (k == "lan-allowed-ips")
            ok = asPrefixes(v, s.LanAllowedIPs);
        else if (k == "lan-disallowed-ips")
            ok = asPrefixes(v, s.LanDisAllowedIPs);
        else if (k == "bind-address")
            ok = asString(v, s.BindAddress);
        else if (k == "ipv6")
            ok = asBool(v, s.IPv6);
        else if (k == "sniffing")
            ok = asBool(v, s.Sniffing);
        else if (k == "tcp-concurrent")
            ok = asBool(v, s.TcpConcurrent);
        else if (k == "interface-name")
            ok = asString(v, s.InterfaceName);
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
    if (s.TuicServer) {
        listenerconfig::TuicServer scratch;
        if (!pointerOrDefaultTuicServer(*s.TuicServer, scratch)) return std::nullopt;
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
        // The ports report carries these two servers' settings texts, not the URLs they were made
        // from: re-created from them, a patch that names neither would stop both servers.
        if (s.ShadowSocksConfig) listener::ReCreateShadowSocks(*s.ShadowSocksConfig, t);
        if (s.VmessConfig) listener::ReCreateVmess(*s.VmessConfig, t);
        listenerconfig::TuicServer tuic = listener::LastTuicSettings();
        if (s.TuicServer) (void)pointerOrDefaultTuicServer(*s.TuicServer, tuic);
        listener::ReCreateTuic(tuic, t);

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
