#include <cmath>

#include <nlohmann/json.hpp>

#include "core/engine/common/convert/internal.h"
#include "core/engine/common/gofmt/strconv.h"

namespace core::convert {
namespace {

using detail::Get;
using nlohmann::json;

const json* Member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A non-empty text member.
bool Text(const json& obj, const char* key, std::string* out) {
    const json* v = Member(obj, key);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return false;
    *out = v->get<std::string>();
    return true;
}

std::int64_t Truncate(double f) {
    if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(f);
}

bool Number(const json& obj, const char* key, std::int64_t* out) {
    const json* v = Member(obj, key);
    if (!v || !v->is_number()) return false;
    *out = Truncate(v->get<double>());
    return true;
}

// A number written in decimal, or a non-empty text unchanged.
bool NumberOrText(const json& obj, const char* key, yaml::Value* out) {
    std::int64_t n;
    std::string s;
    if (Number(obj, key, &n)) {
        *out = yaml::Value(std::to_string(n));
        return true;
    }
    if (Text(obj, key, &s)) {
        *out = yaml::Value(s);
        return true;
    }
    return false;
}

yaml::Mapping ReuseSettings(const json& xmux) {
    yaml::Mapping out;
    static const std::pair<const char*, const char*> kCounts[] = {
        {"maxConnections", "max-connections"},       {"maxConcurrency", "max-concurrency"},
        {"cMaxReuseTimes", "c-max-reuse-times"},     {"hMaxRequestTimes", "h-max-request-times"},
        {"hMaxReusableSecs", "h-max-reusable-secs"},
    };
    for (const auto& [from, to] : kCounts) {
        yaml::Value v;
        if (NumberOrText(xmux, from, &v)) out.Set(to, v);
    }
    std::int64_t n;
    if (Number(xmux, "hKeepAlivePeriod", &n)) out.Set("h-keep-alive-period", n);
    return out;
}

bool NonEmptyObject(const json* v) { return v && v->is_object() && !v->empty(); }

yaml::Mapping DownloadSettings(const json& ds) {
    yaml::Mapping out;
    std::string s;
    std::int64_t n;
    if (Text(ds, "address", &s)) out.Set("server", s);
    if (Number(ds, "port", &n)) out.Set("port", n);
    const json* security = Member(ds, "security");
    std::string sec = security && security->is_string() ? detail::Lower(security->get<std::string>()) : "";
    if (sec == "tls" || sec == "reality") {
        out.Set("tls", true);
        if (const json* tls = Member(ds, "tlsSettings"); tls && tls->is_object()) {
            if (Text(*tls, "serverName", &s)) out.Set("servername", s);
            if (Text(*tls, "fingerprint", &s)) out.Set("client-fingerprint", s);
            if (const json* alpn = Member(*tls, "alpn"); alpn && alpn->is_array()) {
                yaml::Sequence items;
                for (const json& item : *alpn) {
                    if (item.is_string()) items.emplace_back(item.get<std::string>());
                }
                if (!items.empty()) out.Set("alpn", std::move(items));
            }
            if (const json* insecure = Member(*tls, "allowInsecure");
                insecure && insecure->is_boolean() && insecure->get<bool>()) {
                out.Set("skip-cert-verify", true);
            }
        }
        if (sec == "reality") {
            if (const json* reality = Member(ds, "realitySettings"); reality && reality->is_object()) {
                yaml::Mapping opts;
                if (Text(*reality, "publicKey", &s)) opts.Set("public-key", s);
                if (Text(*reality, "shortId", &s)) opts.Set("short-id", s);
                if (!opts.empty()) out.Set("reality-opts", std::move(opts));
            }
        }
    }
    if (const json* xs = Member(ds, "xhttpSettings"); xs && xs->is_object()) {
        if (Text(*xs, "path", &s)) out.Set("path", s);
        if (Text(*xs, "host", &s)) out.Set("host", s);
        if (const json* headers = Member(*xs, "headers"); NonEmptyObject(headers)) {
            if (auto v = detail::JsonValue(*headers)) out.Set("headers", std::move(*v));
        }
        if (const json* extra = Member(*xs, "extra"); extra && extra->is_object()) {
            if (const json* xmux = Member(*extra, "xmux"); NonEmptyObject(xmux)) {
                yaml::Mapping reuse = ReuseSettings(*xmux);
                if (!reuse.empty()) out.Set("reuse-settings", std::move(reuse));
            }
        }
    }
    return out;
}

}  // namespace

void parseXHTTPExtra(const json& extra, yaml::Mapping& opts) {
    std::string s;
    std::int64_t n;
    if (const json* v = Member(extra, "noGRPCHeader"); v && v->is_boolean() && v->get<bool>()) {
        opts.Set("no-grpc-header", true);
    }
    if (Text(extra, "xPaddingBytes", &s)) opts.Set("x-padding-bytes", s);
    if (const json* v = Member(extra, "xPaddingObfsMode"); v && v->is_boolean()) {
        opts.Set("x-padding-obfs-mode", v->get<bool>());
    }
    static const std::pair<const char*, const char*> kTexts[] = {
        {"xPaddingKey", "x-padding-key"},
        {"xPaddingHeader", "x-padding-header"},
        {"xPaddingPlacement", "x-padding-placement"},
        {"xPaddingMethod", "x-padding-method"},
        {"uplinkHTTPMethod", "uplink-http-method"},
    };
    for (const auto& [from, to] : kTexts) {
        if (Text(extra, from, &s)) opts.Set(to, s);
    }
    if (Text(extra, "sessionIDPlacement", &s) || Text(extra, "sessionPlacement", &s))
        opts.Set("session-placement", s);
    if (Text(extra, "sessionIDKey", &s) || Text(extra, "sessionKey", &s)) opts.Set("session-key", s);
    if (Text(extra, "sessionIDTable", &s)) opts.Set("session-table", s);
    if (Text(extra, "sessionIDLength", &s)) {
        opts.Set("session-length", s);
    } else if (Number(extra, "sessionIDLength", &n)) {
        opts.Set("session-length", std::to_string(n));
    }
    static const std::pair<const char*, const char*> kMoreTexts[] = {
        {"seqPlacement", "seq-placement"},
        {"seqKey", "seq-key"},
        {"uplinkDataPlacement", "uplink-data-placement"},
        {"uplinkDataKey", "uplink-data-key"},
    };
    for (const auto& [from, to] : kMoreTexts) {
        if (Text(extra, from, &s)) opts.Set(to, s);
    }
    static const std::pair<const char*, const char*> kNumbers[] = {
        {"uplinkChunkSize", "uplink-chunk-size"},
        {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
        {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"},
    };
    for (const auto& [from, to] : kNumbers) {
        if (Number(extra, from, &n)) opts.Set(to, n);
    }
    if (const json* xmux = Member(extra, "xmux"); NonEmptyObject(xmux)) {
        yaml::Mapping reuse = ReuseSettings(*xmux);
        if (!reuse.empty()) opts.Set("reuse-settings", std::move(reuse));
    }
    if (const json* ds = Member(extra, "downloadSettings"); ds && ds->is_object()) {
        yaml::Mapping download = DownloadSettings(*ds);
        if (!download.empty()) opts.Set("download-settings", std::move(download));
    }
}

Error handleVShareLink(NameTable& names, const detail::Url& url, const std::string& scheme,
                       yaml::Mapping& proxy) {
    proxy.Set("name", uniqueName(names, url.fragment));
    const std::string hostname = url.Hostname();
    const std::string port = url.Port();
    if (hostname.empty()) return errors::New("url.Hostname() is empty");
    if (port.empty()) return errors::New("url.Port() is empty");
    proxy.Set("type", scheme);
    proxy.Set("server", hostname);
    proxy.Set("port", port);
    proxy.Set("uuid", url.username);
    proxy.Set("udp", true);

    const detail::Values query = url.Query();
    const std::string security = detail::Lower(Get(query, "security"));
    if (security.ends_with("tls") || security == "reality") {
        proxy.Set("tls", true);
        const std::string fp = Get(query, "fp");
        proxy.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
        if (std::string alpn = Get(query, "alpn"); !alpn.empty()) proxy.Set("alpn", detail::SplitList(alpn));
        if (std::string pcs = Get(query, "pcs"); !pcs.empty()) proxy.Set("fingerprint", pcs);
    }
    if (std::string sni = Get(query, "sni"); !sni.empty()) proxy.Set("servername", sni);
    if (std::string pbk = Get(query, "pbk"); !pbk.empty()) {
        proxy.Set("reality-opts", yaml::Mapping{{"public-key", pbk}, {"short-id", Get(query, "sid")}});
    }
    const std::string packetEncoding = Get(query, "packetEncoding");
    if (packetEncoding == "packet") {
        proxy.Set("packet-addr", true);
    } else if (packetEncoding != "none") {
        proxy.Set("xudp", true);
    }

    std::string network = detail::Lower(Get(query, "type"));
    if (network.empty()) network = "tcp";
    const std::string headerType = detail::Lower(Get(query, "headerType"));
    if (network == "tcp" && headerType == "http") {
        network = "http";
    } else if (network == "http") {
        network = "h2";
    }
    proxy.Set("network", network);

    const std::string path = Get(query, "path");
    const std::string host = Get(query, "host");
    if (network == "h2") {
        yaml::Mapping opts{{"path", path.empty() ? "/" : path}};
        if (!host.empty()) opts.Set("host", yaml::Sequence{host});
        proxy.Set("h2-opts", std::move(opts));
    } else if (network == "grpc") {
        proxy.Set("grpc-opts", yaml::Mapping{{"grpc-service-name", Get(query, "serviceName")}});
    } else if (network == "http") {
        yaml::Mapping opts{{"path", yaml::Sequence{path.empty() ? "/" : path}}};
        if (std::string method = Get(query, "method"); !method.empty()) opts.Set("method", method);
        opts.Set("headers", host.empty() ? yaml::Mapping{} : yaml::Mapping{{"Host", yaml::Sequence{host}}});
        proxy.Set("http-opts", std::move(opts));
    } else if (network == "xhttp") {
        yaml::Mapping opts;
        if (!path.empty()) opts.Set("path", path);
        if (!host.empty()) opts.Set("host", host);
        if (std::string mode = Get(query, "mode"); !mode.empty()) opts.Set("mode", mode);
        if (std::string extra = Get(query, "extra"); !extra.empty()) {
            json parsed = json::parse(extra, nullptr, false);
            if (parsed.is_object()) parseXHTTPExtra(parsed, opts);
        }
        proxy.Set("xhttp-opts", std::move(opts));
    } else if (network == "ws" || network == "httpupgrade") {
        yaml::Mapping opts{{"headers", yaml::Mapping{{"User-Agent", RandUserAgent()}, {"Host", host}}},
                           {"path", path}};
        if (std::string ed = Get(query, "ed"); !ed.empty()) {
            auto n = gofmt::ParseInt(ed, 10, 64);
            if (!n) return errors::New("bad WebSocket max early data size: " + n.Err().Message());
            if (network == "ws") {
                opts.Set("max-early-data", *n);
                opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
            } else {
                opts.Set("v2ray-http-upgrade-fast-open", true);
            }
        }
        if (std::string eh = Get(query, "eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
        proxy.Set("ws-opts", std::move(opts));
    }
    return Error();
}

}  // namespace core::convert
