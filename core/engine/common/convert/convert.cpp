#include "core/engine/common/convert/convert.h"

#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/convert/internal.h"
#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/log/log.h"

namespace core::convert {
namespace detail {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

yaml::Sequence SplitList(std::string_view s) {
    yaml::Sequence out;
    while (true) {
        std::size_t comma = s.find(',');
        out.emplace_back(std::string(s.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace detail

namespace {

using detail::Get;
using detail::Url;
using detail::Values;

bool BoolText(const std::string& s) {
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Whether the Shadowsocks library builds a method from this name and password: every method takes
// a password, and the 2022 editions take base64 keys of their exact size, several joined by ":".
bool VerifyMethod(const std::string& cipher, const std::string& password) {
    static const char* kMethods[] = {"none",
                                     "aes-128-gcm",
                                     "aes-192-gcm",
                                     "aes-256-gcm",
                                     "chacha20-ietf-poly1305",
                                     "xchacha20-ietf-poly1305",
                                     "chacha8-ietf-poly1305",
                                     "xchacha8-ietf-poly1305",
                                     "rabbit128-poly1305",
                                     "aes-128-ccm",
                                     "aes-192-ccm",
                                     "aes-256-ccm",
                                     "aes-128-gcm-siv",
                                     "aes-256-gcm-siv",
                                     "aegis-128l",
                                     "aegis-256",
                                     "aez-384",
                                     "deoxys-ii-256-128",
                                     "lea-128-gcm",
                                     "lea-192-gcm",
                                     "lea-256-gcm",
                                     "ascon128",
                                     "ascon128a",
                                     "aes-128-ctr",
                                     "aes-192-ctr",
                                     "aes-256-ctr",
                                     "aes-128-cfb",
                                     "aes-192-cfb",
                                     "aes-256-cfb",
                                     "rc4-md5",
                                     "chacha20-ietf",
                                     "xchacha20",
                                     "chacha20"};
    static const std::pair<const char*, std::size_t> k2022[] = {
        {"2022-blake3-aes-128-gcm", 16},       {"2022-blake3-aes-256-gcm", 32},
        {"2022-blake3-chacha20-poly1305", 32}, {"2022-blake3-chacha8-poly1305", 32},
        {"2022-blake3-aes-128-ccm", 16},       {"2022-blake3-aes-256-ccm", 32}};
    for (const auto& [name, keySize] : k2022) {
        if (cipher != name) continue;
        if (password.empty()) return false;
        std::string_view rest = password;
        while (true) {
            std::size_t colon = rest.find(':');
            base64::Decoded key = base64::Decode(base64::Encoding::kStd, rest.substr(0, colon));
            if (key.err || key.bytes.size() != keySize) return false;
            if (colon == std::string_view::npos) return true;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : kMethods) {
        if (cipher == name) return cipher == "none" || !password.empty();
    }
    return false;
}

std::pair<std::string, std::string> SplitFirst(std::string_view s, char sep, bool* found) {
    std::size_t i = s.find(sep);
    *found = i != std::string_view::npos;
    if (!*found) return {std::string(s), std::string()};
    return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

class Converter {
  public:
    std::vector<yaml::Mapping> proxies;
    NameTable names;

    void Line(const std::string& line, const std::string& scheme, std::string_view body) {
        if (scheme == "ss") return Shadowsocks(line);
        if (scheme == "ssr") return ShadowsocksR(body);
        if (scheme == "vmess") return VMess(line, scheme, body);
        if (scheme == "vless") return VLess(line, scheme);
        if (scheme == "trojan") return Trojan(line);
        if (scheme == "tuic") return Tuic(line);
        if (scheme == "hysteria") return Hysteria(line);
        if (scheme == "hysteria2" || scheme == "hy2" || scheme == "hysteria2+realm" ||
            scheme == "hy2+realm") {
            return Hysteria2(line, scheme);
        }
        if (scheme == "anytls") return AnyTLS(line);
        if (scheme == "mierus") return Mieru(line);
        if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
            scheme == "socks5h") {
            return HttpSocks(line, scheme);
        }
    }

  private:
    void Shadowsocks(const std::string& line) {
        auto parsed = detail::ParseUrl(line);
        if (!parsed) return;
        Url u = std::move(*parsed);
        const std::string name = uniqueName(names, u.fragment);
        if (u.Port().empty()) {
            base64::Decoded d = base64::Decode(base64::Encoding::kRawStd, u.host);
            if (d.err) return;
            auto again = detail::ParseUrl("ss://" + d.bytes);
            if (!again) return;
            u = std::move(*again);
        }
        std::string cipher, password;
        if (u.hasPassword) {
            cipher = u.username;
            password = u.password;
        } else {
            base64::Decoded d = base64::Decode(base64::Encoding::kRawURL, u.username);
            if (d.err) d = base64::Decode(base64::Encoding::kStd, u.username);
            bool found = false;
            std::tie(cipher, password) = SplitFirst(d.bytes, ':', &found);
            if (!found) return;
            if (!VerifyMethod(cipher, password)) {
                base64::Decoded again = base64::Decode(base64::Encoding::kRawStd, u.username);
                std::tie(cipher, password) = SplitFirst(again.bytes, ':', &found);
            }
        }
        yaml::Mapping ss{{"name", name},     {"type", "ss"},     {"server", u.Hostname()},
                         {"port", u.Port()}, {"cipher", cipher}, {"password", password},
                         {"udp", true}};
        const Values query = u.Query();
        if (Get(query, "udp-over-tcp") == "true" || Get(query, "uot") == "1") ss.Set("udp-over-tcp", true);
        const std::string plugin = Get(query, "plugin");
        if (Contains(plugin, ";")) {
            std::string text = "pluginName=" + plugin;
            for (char& c : text) {
                if (c == ';') c = '&';
            }
            const Values opts = detail::ParseQueryLenient(text);
            const std::string pluginName = Get(opts, "pluginName");
            if (Contains(pluginName, "obfs")) {
                ss.Set("plugin", "obfs");
                ss.Set("plugin-opts",
                       yaml::Mapping{{"mode", Get(opts, "obfs")}, {"host", Get(opts, "obfs-host")}});
            } else if (Contains(pluginName, "v2ray-plugin")) {
                std::string mode = Get(opts, "mode"), host = Get(opts, "host");
                if (mode.empty()) mode = Get(opts, "obfs");
                if (host.empty()) host = Get(opts, "obfs-host");
                ss.Set("plugin", "v2ray-plugin");
                ss.Set("plugin-opts", yaml::Mapping{{"mode", mode},
                                                    {"host", host},
                                                    {"path", Get(opts, "path")},
                                                    {"tls", Contains(plugin, "tls")}});
            }
        }
        proxies.push_back(std::move(ss));
    }

    void ShadowsocksR(std::string_view body) {
        auto decoded = TryDecodeBase64(body);
        if (!decoded) return;
        std::size_t cut = decoded->find("/?");
        if (cut == std::string::npos) return;
        std::string_view head = std::string_view(*decoded).substr(0, cut);
        std::string tail = decoded->substr(cut + 2);
        std::vector<std::string> parts;
        while (true) {
            std::size_t colon = head.find(':');
            parts.emplace_back(head.substr(0, colon));
            if (colon == std::string_view::npos || parts.size() > 6) break;
            head.remove_prefix(colon + 1);
        }
        if (parts.size() != 6) return;
        const std::string password = decodeUrlSafe(urlSafe(parts[5]));
        auto query = detail::ParseQueryStrict(urlSafe(tail));
        if (!query) return;
        const std::string name = uniqueName(names, decodeUrlSafe(Get(*query, "remarks")));
        yaml::Mapping ssr{{"name", name},     {"type", "ssr"},        {"server", parts[0]},
                          {"port", parts[1]}, {"cipher", parts[3]},   {"password", password},
                          {"obfs", parts[4]}, {"protocol", parts[2]}, {"udp", true}};
        if (std::string p = decodeUrlSafe(Get(*query, "obfsparam")); !p.empty()) ssr.Set("obfs-param", p);
        if (std::string p = decodeUrlSafe(Get(*query, "protoparam")); !p.empty())
            ssr.Set("protocol-param", p);
        proxies.push_back(std::move(ssr));
    }

    // The user information is the node's credential: it is cut from the line as written, up to the
    // authority's last at sign, so no spelling of it reaches the log.
    void VShareWarn(std::string_view line, const Error& err) {
        std::string shown(line);
        if (std::size_t sep = shown.find("://"); sep != std::string::npos) {
            const std::size_t start = sep + 3;
            const std::size_t end = std::min(shown.find_first_of("/?#", start), shown.size());
            if (std::size_t at = shown.rfind('@', end == start ? start : end - 1);
                at != std::string::npos && at >= start && at < end) {
                shown.erase(start, at + 1 - start);
            }
        }
        log::Warnln("error:%s line:%s", err, shown);
    }

    void VMess(const std::string& line, const std::string& scheme, std::string_view body) {
        auto decoded = tryDecodeBase64(body);
        if (!decoded) {
            auto u = detail::ParseUrl(line);
            if (!u) return;
            yaml::Mapping vmess;
            if (Error err = handleVShareLink(names, *u, scheme, vmess)) return VShareWarn(line, err);
            vmess.Set("alterId", 0);
            const std::string encryption = Get(u->Query(), "encryption");
            vmess.Set("cipher", encryption.empty() ? "auto" : encryption);
            proxies.push_back(std::move(vmess));
            return;
        }
        nlohmann::json j;
        try {
            std::istringstream in(*decoded);
            in >> j;
        } catch (const std::exception&) {
            return;
        }
        if (!j.is_object()) return;
        auto ps = j.find("ps");
        if (ps == j.end() || !ps->is_string()) return;
        auto copy = [&](const char* key) -> yaml::Value {
            auto it = j.find(key);
            if (it == j.end()) return yaml::Value();
            auto v = detail::JsonValue(*it);
            return v ? std::move(*v) : yaml::Value();
        };
        auto text = [&](const char* key, std::string* out) {
            auto it = j.find(key);
            if (it == j.end() || !it->is_string()) return false;
            *out = it->get<std::string>();
            return true;
        };
        yaml::Mapping vmess{{"name", uniqueName(names, ps->get<std::string>())},
                            {"type", scheme},
                            {"server", copy("add")},
                            {"port", copy("port")},
                            {"uuid", copy("id")},
                            {"alterId", j.contains("aid") ? copy("aid") : yaml::Value(0)},
                            {"udp", true},
                            {"xudp", true},
                            {"tls", false},
                            {"skip-cert-verify", false},
                            {"cipher", "auto"}};
        std::string s;
        if (text("scy", &s) && !s.empty()) vmess.Set("cipher", s);
        if (text("sni", &s) && !s.empty()) vmess.Set("servername", s);
        std::string network;
        if (text("net", &network)) {
            network = detail::Lower(network);
            std::string type;
            if (text("type", &type) && type == "http") {
                network = "http";
            } else if (network == "http") {
                network = "h2";
            }
            vmess.Set("network", network);
        }
        if (text("tls", &s)) {
            if (detail::Lower(s).ends_with("tls")) vmess.Set("tls", true);
            if (text("alpn", &s)) vmess.Set("alpn", detail::SplitList(s));
        }
        std::string host, path;
        const bool hasHost = text("host", &host) && !host.empty();
        const bool hasPath = text("path", &path) && !path.empty();
        if (network == "h2") {
            yaml::Mapping opts{{"path", hasPath ? path : "/"}};
            if (hasHost) opts.Set("host", yaml::Sequence{host});
            vmess.Set("h2-opts", std::move(opts));
        } else if (network == "ws" || network == "httpupgrade") {
            yaml::Mapping headers;
            if (hasHost) headers.Set("Host", host);
            yaml::Mapping opts{{"headers", std::move(headers)}};
            std::string wsPath = "/";
            if (hasPath) {
                wsPath = path;
                if (auto pu = detail::ParseUrl(path); pu.Ok()) {
                    Values q = pu->Query();
                    const std::string ed = Get(q, "ed");
                    if (auto n = gofmt::ParseInt(ed, 10, 64); !ed.empty() && n.Ok()) {
                        if (network == "ws") {
                            opts.Set("max-early-data", *n);
                            opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
                        } else {
                            opts.Set("v2ray-http-upgrade-fast-open", true);
                        }
                        q.erase("ed");
                        pu->rawQuery = detail::EncodeQuery(q);
                        pu->forceQuery = false;
                        wsPath = pu->String();
                    }
                    if (std::string eh = Get(q, "eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
                }
            }
            opts.Set("path", wsPath);
            vmess.Set("ws-opts", std::move(opts));
        } else if (network == "grpc") {
            vmess.Set("grpc-opts", yaml::Mapping{{"grpc-service-name", copy("path")}});
        } else if (network == "http") {
            vmess.Set("http-opts",
                      yaml::Mapping{{"path", yaml::Sequence{hasPath ? path : "/"}},
                                    {"headers", hasHost ? yaml::Mapping{{"Host", yaml::Sequence{host}}}
                                                        : yaml::Mapping{}}});
        }
        proxies.push_back(std::move(vmess));
    }

    void VLess(const std::string& line, const std::string& scheme) {
        auto u = detail::ParseUrl(line);
        if (!u) return;
        if (auto host = tryDecodeBase64(u->host); host.Ok()) u->host = *host;
        yaml::Mapping vless;
        if (Error err = handleVShareLink(names, *u, scheme, vless)) return VShareWarn(line, err);
        const Values query = u->Query();
        if (std::string flow = Get(query, "flow"); !flow.empty()) vless.Set("flow", detail::Lower(flow));
        if (std::string enc = Get(query, "encryption"); !enc.empty()) vless.Set("encryption", enc);
        proxies.push_back(std::move(vless));
    }

    void Trojan(const std::string& line) {
        auto u = detail::ParseUrl(line);
        if (!u) return;
        const Values query = u->Query();
        yaml::Mapping trojan{{"name", uniqueName(names, u->fragment)},
                             {"type", "trojan"},
                             {"server", u->Hostname()},
                             {"port", u->Port()},
                             {"password", u->username},
                             {"udp", true},
                             {"skip-cert-verify", BoolText(Get(query, "allowInsecure"))}};
        if (std::string sni = Get(query, "sni"); !sni.empty()) trojan.Set("sni", sni);
        if (std::string alpn = Get(query, "alpn"); !alpn.empty()) trojan.Set("alpn", detail::SplitList(alpn));
        const std::string network = detail::Lower(Get(query, "type"));
        if (!network.empty()) trojan.Set("network", network);
        if (network == "ws") {
            trojan.Set("ws-opts", yaml::Mapping{{"path", Get(query, "path")},
                                                {"headers", yaml::Mapping{{"User-Agent", RandUserAgent()}}}});
        } else if (network == "grpc") {
            trojan.Set("grpc-opts", yaml::Mapping{{"grpc-service-name", Get(query, "serviceName")}});
        }
        const std::string fp = Get(query, "fp");
        trojan.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
        if (std::string pcs = Get(query, "pcs"); !pcs.empty()) trojan.Set("fingerprint", pcs);
        proxies.push_back(std::move(trojan));
    }

    void Tuic(const std::string& line) {
        auto u = detail::ParseUrl(line);
        if (!u) return;
        const Values query = u->Query();
        yaml::Mapping tuic{{"name", uniqueName(names, u->fragment)},
                           {"type", "tuic"},
                           {"server", u->Hostname()},
                           {"port", u->Port()},
                           {"udp", true}};
        if (u->hasPassword) {
            tuic.Set("uuid", u->username);
            tuic.Set("password", u->password);
        } else {
            tuic.Set("token", u->username);
        }
        if (std::string v = Get(query, "congestion_control"); !v.empty())
            tuic.Set("congestion-controller", v);
        if (std::string v = Get(query, "alpn"); !v.empty()) tuic.Set("alpn", detail::SplitList(v));
        if (std::string v = Get(query, "sni"); !v.empty()) tuic.Set("sni", v);
        if (std::string v = Get(query, "udp_relay_mode"); !v.empty()) tuic.Set("udp-relay-mode", v);
        if (Get(query, "disable_sni") == "1") tuic.Set("disable-sni", true);
        proxies.push_back(std::move(tuic));
    }

    void Hysteria(const std::string& line) {
        auto u = detail::ParseUrl(line);
        if (!u) return;
        const Values query = u->Query();
        yaml::Mapping hy{{"name", uniqueName(names, u->fragment)},
                         {"type", "hysteria"},
                         {"server", u->Hostname()},
                         {"port", u->Port()},
                         {"sni", Get(query, "peer")},
                         {"obfs", Get(query, "obfs")},
                         {"auth_str", Get(query, "auth")},
                         {"protocol", Get(query, "protocol")}};
        if (std::string v = Get(query, "alpn"); !v.empty()) hy.Set("alpn", detail::SplitList(v));
        std::string up = Get(query, "up"), down = Get(query, "down");
        if (up.empty()) up = Get(query, "upmbps");
        if (down.empty()) down = Get(query, "downmbps");
        hy.Set("up", up);
        hy.Set("down", down);
        hy.Set("skip-cert-verify", BoolText(Get(query, "insecure")));
        proxies.push_back(std::move(hy));
    }

    void Hysteria2(const std::string& line, const std::string& scheme) {
        const bool realm = scheme.ends_with("+realm");
        auto [toParse, ports] = splitHysteria2Ports(line);
        auto u = detail::ParseUrl(toParse);
        if (!u) return;
        const std::string name = uniqueName(names, u->fragment);
        const Values query = u->Query();
        const std::string port = u->Port();
        yaml::Mapping hy{{"name", name},
                         {"type", "hysteria2"},
                         {"server", u->Hostname()},
                         {"port", port.empty() ? "443" : port}};
        if (!ports.empty()) hy.Set("ports", ports);
        hy.Set("obfs", Get(query, "obfs"));
        hy.Set("obfs-password", Get(query, "obfs-password"));
        hy.Set("sni", Get(query, "sni"));
        hy.Set("fingerprint", Get(query, "pinSHA256"));
        hy.Set("down", Get(query, "down"));
        hy.Set("up", Get(query, "up"));
        hy.Set("skip-cert-verify", BoolText(Get(query, "insecure")));
        if (std::string v = Get(query, "alpn"); !v.empty()) hy.Set("alpn", detail::SplitList(v));
        const std::string userinfo = u->UserinfoText();
        if (realm) {
            yaml::Mapping opts{{"enable", true}, {"server-url", "https://" + u->host}};
            if (auto token = detail::PathUnescape(userinfo); token && !token->empty())
                opts.Set("token", *token);
            std::string escaped = u->EscapedPath();
            if (escaped.starts_with("/")) escaped.erase(0, 1);
            if (auto id = detail::PathUnescape(escaped); id && !id->empty()) opts.Set("realm-id", *id);
            if (auto it = query.find("stun"); it != query.end() && !it->second.empty()) {
                yaml::Sequence stun(it->second.begin(), it->second.end());
                opts.Set("stun-servers", std::move(stun));
            }
            hy.Set("realm-opts", std::move(opts));
            if (std::string auth = Get(query, "auth"); !auth.empty()) hy.Set("password", auth);
        } else if (!userinfo.empty()) {
            hy.Set("password", userinfo);
        }
        proxies.push_back(std::move(hy));
    }

    void AnyTLS(const std::string& line) {
        auto u = detail::ParseUrl(line);
        if (!u) return;
        const std::string hostname = u->Hostname(), port = u->Port();
        if (hostname.empty() || port.empty()) return;
        const std::string name = uniqueName(names, u->fragment.empty() ? hostname + ":" + port : u->fragment);
        const Values query = u->Query();
        proxies.push_back(yaml::Mapping{{"name", name},
                                        {"type", "anytls"},
                                        {"server", hostname},
                                        {"port", port},
                                        {"username", u->username},
                                        {"password", u->hasPassword ? u->password : u->username},
                                        {"sni", Get(query, "sni")},
                                        {"fingerprint", Get(query, "hpkp")},
                                        {"skip-cert-verify", Get(query, "insecure") == "1"},
                                        {"udp", true}});
    }

    void Mieru(const std::string& line) {
        auto u = detail::ParseUrl(line);
        if (!u) return;
        const std::string hostname = u->Hostname();
        if (hostname.empty()) return;
        const Values query = u->Query();
        std::string base = u->fragment;
        if (base.empty()) base = Get(query, "profile");
        if (base.empty()) base = hostname;
        static const std::vector<std::string> kNone;
        auto all = [&](const char* key) -> const std::vector<std::string>& {
            auto it = query.find(key);
            return it == query.end() ? kNone : it->second;
        };
        const auto& ports = all("port");
        const auto& transports = all("protocol");
        if (ports.empty() || ports.size() != transports.size()) return;
        for (std::size_t i = 0; i < ports.size(); i++) {
            const std::string name = uniqueName(names, base + ":" + ports[i] + "/" + transports[i]);
            yaml::Mapping m{{"name", name},
                            {"type", "mieru"},
                            {"server", hostname},
                            {"transport", transports[i]},
                            {"udp", true},
                            {"username", u->username},
                            {"password", u->password}};
            if (!Contains(ports[i], "-")) {
                auto n = gofmt::ParseInt(ports[i], 10, 64);
                if (!n) continue;
                m.Set("port", *n);
            } else {
                m.Set("port-range", ports[i]);
            }
            for (const char* key : {"multiplexing", "handshake-mode", "traffic-pattern"}) {
                if (std::string v = Get(query, key); !v.empty()) m.Set(key, v);
            }
            proxies.push_back(std::move(m));
        }
    }

    void HttpSocks(const std::string& line, const std::string& scheme) {
        auto u = detail::ParseUrl(line);
        if (!u) return;
        const std::string hostname = u->Hostname(), port = u->Port();
        if (hostname.empty() || port.empty()) return;
        const std::string name = uniqueName(names, u->fragment.empty() ? hostname + ":" + port : u->fragment);
        std::string username, password;
        if (std::string userinfo = u->UserinfoText(); !userinfo.empty()) {
            auto decoded = tryDecodeBase64(userinfo);
            std::string text = decoded ? *decoded : userinfo;
            std::vector<std::string> parts;
            std::string_view rest = text;
            while (true) {
                std::size_t colon = rest.find(':');
                parts.emplace_back(rest.substr(0, colon));
                if (colon == std::string_view::npos) break;
                rest.remove_prefix(colon + 1);
            }
            username = parts[0];
            if (parts.size() == 2) password = parts[1];
        }
        const bool http = scheme == "http" || scheme == "https";
        yaml::Mapping m{{"name", name},
                        {"type", http ? "http" : "socks5"},
                        {"server", hostname},
                        {"port", port},
                        {"username", username},
                        {"password", password},
                        {"skip-cert-verify", false}};
        if (scheme == "https") m.Set("tls", true);
        proxies.push_back(std::move(m));
    }
};

}  // namespace

std::pair<std::string, std::string> splitHysteria2Ports(std::string_view line) {
    const std::size_t sep = line.find("://");
    if (sep == std::string_view::npos) return {std::string(line), {}};
    const std::string_view scheme = line.substr(0, sep + 3);
    std::string_view rest = line.substr(sep + 3);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    const std::string_view suffix = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const std::size_t at = authority.rfind('@');
    const std::string_view user =
        at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
    const std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (hostPart.find(']') != std::string_view::npos) return {std::string(line), {}};
    const std::size_t colon = hostPart.rfind(':');
    if (colon == std::string_view::npos) return {std::string(line), {}};
    const std::string_view portText = hostPart.substr(colon + 1);
    const std::size_t mark = portText.find_first_of(",-");
    if (mark == std::string_view::npos || mark == 0) return {std::string(line), {}};
    std::string out;
    out.append(scheme)
        .append(user)
        .append(hostPart.substr(0, colon))
        .append(":")
        .append(portText.substr(0, mark));
    out.append(suffix);
    return {out, std::string(portText)};
}

Result<std::vector<yaml::Mapping>> ConvertsV2Ray(std::string_view buf) {
    static const Error kFormatInvalid = errors::New("convert v2ray subscribe error: format invalid");
    if (buf.size() > kMaxInputBytes) return kFormatInvalid;
    const std::string data = DecodeBase64(buf);
    Converter c;
    c.names.reserve(200);
    std::string_view rest = data;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r')) raw.remove_suffix(1);
        const std::size_t sep = raw.find("://");
        if (raw.empty() || sep == std::string_view::npos) continue;
        const std::string line(raw);
        c.Line(line, detail::Lower(raw.substr(0, sep)), raw.substr(sep + 3));
    }
    if (c.proxies.empty()) return kFormatInvalid;
    return std::move(c.proxies);
}

}  // namespace core::convert
