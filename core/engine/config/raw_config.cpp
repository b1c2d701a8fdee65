#include "core/engine/config/raw_config.h"

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/component/age/age.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/config/identities.h"
#include "core/engine/config/record_json.h"

namespace core::config {

Error UnmarshalText(FindProcessMode& mode, std::string_view text) { return process::Set(mode, text); }

RawConfig DefaultRawConfig() {
    RawConfig c;
    c.Authentication.emplace();
    c.LanAllowedIPs =
        std::vector<netip::Prefix>{*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")};
    c.ExternalControllerCors.AllowOrigins = std::vector<std::string>{"*"};
    c.ExternalUIURL = "https://github.com/zelk-varnel/dashboard/archive/refs/heads/gh-pages.zip";
    c.GeodataMode = geodata::GeodataMode();
    c.GlobalUA = "halvect/" + std::string(kCoreVersion);
    c.Proxy.emplace();
    c.ProxyGroup.emplace();
    c.Rule.emplace();
    c.Hosts.emplace();

    c.NTP.Server = "time.apple.com";
    c.TuicServer.ALPN = std::vector<std::string>{"h3"};
    c.IPTables.Bypass.emplace();

    const std::string geo = "https://github.com/zelk-varnel/geodata/releases/download/latest/";
    c.GeoXUrl = {geo + "geoip.dat", geo + "geoip.halvectdb", geo + "GeoLite2-ASN.mmdb", geo + "geosite.dat"};

    RawDNS& d = c.DNS;
    d.NameServer = std::vector<std::string>{"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
    d.FallbackFilter.IPCIDR.emplace();
    d.FallbackFilter.GeoSite.emplace();
    // The probes Windows sends to tell whether it is online must see real addresses.
    d.FakeIPFilter =
        std::vector<std::string>{"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
    d.DefaultNameserver = std::vector<std::string>{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};

    c.Tun.DNSHijack = std::vector<std::string>{"0.0.0.0:53"};
    c.Tun.Inet6Address = std::vector<netip::Prefix>{*netip::ParsePrefix("fdfe:dcba:9876::1/126")};

    c.Sniffer.ForceDomain.emplace();
    c.Sniffer.SkipDomain.emplace();
    c.Sniffer.Ports.emplace();
    c.Sniffer.Sniff.emplace();
    return c;
}

using namespace detail;

namespace {

// ---- decoding ----------------------------------------------------------------------------------

std::string sourceTag(const yaml::Value& v) {
    static constexpr const char* kTags[] = {"!!null",  "!!bool", "!!int", "!!int",
                                            "!!float", "!!str",  "!!seq", "!!map"};
    std::string what = kTags[static_cast<int>(v.GetKind())];
    if (v.IsScalar()) {
        const std::string& t = v.Text();
        what += t.size() > 10 ? " `" + t.substr(0, 7) + "...`" : " `" + t + "`";
    }
    return what;
}

template <class T>
std::string targetName() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_integral_v<T>) {
        return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    } else if constexpr (IsVector<T>::value) {
        return "[]" + targetName<typename T::value_type>();
    } else if constexpr (IsMap<T>::value) {
        return "map[string]" + targetName<typename T::mapped_type>();
    } else if constexpr (std::is_same_v<T, yaml::Mapping>) {
        return "map[string]interface {}";
    } else if constexpr (std::is_same_v<T, netip::Prefix>) {
        return "netip.Prefix";
    } else if constexpr (std::is_same_v<T, netip::Addr>) {
        return "netip.Addr";
    } else {
        return "struct";
    }
}

Error typeError(const yaml::Value& v, const std::string& into, const std::string& path) {
    return gofmt::Errorf("yaml: line %d: key %s: cannot unmarshal %s into %s", v.GetMark().line, path,
                         sourceTag(v), into);
}

Error textError(const yaml::Value& v, const std::string& path, const Error& cause) {
    return gofmt::Errorf("yaml: line %d: key %s: %w", v.GetMark().line, path, cause);
}

bool yaml11Bool(const yaml::Value& v, bool* out) {
    if (!v.IsString() || v.Quoted()) return false;
    static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    for (auto w : kTrue) {
        if (v.AsString() == w) return *out = true, true;
    }
    for (auto w : kFalse) {
        if (v.AsString() == w) return (*out = false), true;
    }
    return false;
}

template <class T>
Error decodeValue(const yaml::Value& v, T& out, const std::string& path);

// An element of a list or map, whose path is only written out when it fails: a leaf (no nested
// list, map, record or optional) is decoded again under its path, which gives the same error.
template <class E, class PathOf>
Error decodeElement(const yaml::Value& v, E& out, const std::string& parent, PathOf pathOf) {
    if constexpr (!IsOptional<E>::value && !IsVector<E>::value && !IsMap<E>::value && !Visitable<E>) {
        if (!decodeValue(v, out, parent)) return {};
    }
    return decodeValue(v, out, pathOf());
}

template <class T>
Error decodeInteger(const yaml::Value& v, T& out, const std::string& path) {
    using L = std::numeric_limits<T>;
    if (v.IsInt()) {
        const int64_t i = v.AsInt();
        if constexpr (std::is_signed_v<T>) {
            if (i >= static_cast<int64_t>(L::min()) && i <= static_cast<int64_t>(L::max())) {
                out = static_cast<T>(i);
                return {};
            }
        } else if (i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(L::max())) {
            out = static_cast<T>(i);
            return {};
        }
    } else if (v.IsUint()) {
        if constexpr (!std::is_signed_v<T>) {
            if (v.AsUint() <= static_cast<uint64_t>(L::max())) {
                out = static_cast<T>(v.AsUint());
                return {};
            }
        }
    } else if (v.IsFloat()) {
        const double f = v.AsFloat();
        if (std::isfinite(f) && f == std::trunc(f) && f >= static_cast<double>(L::min()) &&
            f < static_cast<double>(L::max())) {
            out = static_cast<T>(f);
            return {};
        }
    }
    return typeError(v, targetName<T>(), path);
}

struct decodeVisitor {
    const yaml::Mapping& m;
    const std::string& prefix;
    Error err;

    template <class T>
    void operator()(std::string_view key, T& field, bool = false) {
        if (err) return;
        const yaml::Value* v = m.Find(key);
        if (!v) return;
        err = decodeValue(*v, field, prefix.empty() ? std::string(key) : prefix + "." + std::string(key));
    }
};

template <class T>
Error decodeRecord(const yaml::Value& v, T& out, const std::string& path) {
    if (v.IsNull()) return {};
    if (!v.IsMapping()) return typeError(v, "a mapping", path);
    decodeVisitor visitor{v.AsMapping(), path, {}};
    out.Visit(visitor);
    return visitor.err;
}

template <class T>
Error decodeValue(const yaml::Value& v, T& out, const std::string& path) {
    if constexpr (IsOptional<T>::value) {
        using E = typename T::value_type;
        if (v.IsNull()) {
            out.reset();
            return {};
        }
        if constexpr (std::is_same_v<E, orderedmap::OrderedMap>) {
            orderedmap::OrderedMap fresh;
            if (Error e = fresh.UnmarshalYAML(v)) return textError(v, path, e);
            out = std::move(fresh);
            return {};
        } else if constexpr (IsVector<E>::value || IsMap<E>::value) {
            E fresh;
            if (Error e = decodeValue(v, fresh, path)) return e;
            out = std::move(fresh);
            return {};
        } else {
            if (!out) out.emplace();
            return decodeValue(v, *out, path);
        }
    } else if constexpr (IsVector<T>::value) {
        using E = typename T::value_type;
        if (v.IsNull()) {
            out.clear();
            return {};
        }
        if (!v.IsSequence()) return typeError(v, targetName<T>(), path);
        T fresh;
        fresh.reserve(v.Size());
        std::size_t i = 0;
        for (const yaml::Value& item : v.AsSequence()) {
            E elem{};
            if (Error e =
                    decodeElement(item, elem, path, [&] { return path + "[" + std::to_string(i) + "]"; }))
                return e;
            ++i;
            fresh.push_back(std::move(elem));
        }
        out = std::move(fresh);
        return {};
    } else if constexpr (IsMap<T>::value) {
        using E = typename T::mapped_type;
        if (v.IsNull()) {
            out.clear();
            return {};
        }
        if (!v.IsMapping()) return typeError(v, targetName<T>(), path);
        T fresh;
        for (const yaml::Mapping::Entry& e : v.AsMapping()) {
            std::string_view key;
            if (!yaml::KeyText(e.key, &key)) return typeError(e.key, "string", path);
            E elem{};
            if (Error err = decodeElement(e.value, elem, path, [&] { return path + "." + std::string(key); }))
                return err;
            fresh.insert_or_assign(std::string(key), std::move(elem));
        }
        out = std::move(fresh);
        return {};
    } else if constexpr (std::is_same_v<T, yaml::Value>) {
        out = v;
        return {};
    } else if constexpr (std::is_same_v<T, yaml::Mapping>) {
        if (v.IsNull()) {
            out = yaml::Mapping();
            return {};
        }
        if (!v.IsMapping()) return typeError(v, targetName<T>(), path);
        out = v.AsMapping();
        return {};
    } else if constexpr (Visitable<T>) {
        return decodeRecord(v, out, path);
    } else {
        if (v.IsNull()) return {};
        if constexpr (std::is_same_v<T, bool>) {
            if (v.IsBool()) {
                out = v.AsBool();
                return {};
            }
            bool b = false;
            if (yaml11Bool(v, &b)) {
                out = b;
                return {};
            }
            return typeError(v, "bool", path);
        } else if constexpr (std::is_integral_v<T>) {
            return decodeInteger(v, out, path);
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!v.IsScalar()) return typeError(v, "string", path);
            out = v.Text();
            return {};
        } else if constexpr (std::is_same_v<T, netip::Prefix> || std::is_same_v<T, netip::Addr>) {
            if (!v.IsScalar()) return typeError(v, targetName<T>(), path);
            auto parsed = [&] {
                if constexpr (std::is_same_v<T, netip::Prefix>) {
                    return netip::ParsePrefix(v.Text());
                } else {
                    return netip::ParseAddr(v.Text());
                }
            }();
            if (!parsed) return textError(v, path, parsed.Err());
            out = *parsed;
            return {};
        } else {
            static_assert(std::is_enum_v<T>);
            if (!v.IsScalar()) return typeError(v, "string", path);
            if (Error e = UnmarshalText(out, v.Text())) return textError(v, path, e);
            return {};
        }
    }
}

// The DNS policies keep repeated keys (first place, last value); every other mapping refuses them,
// as a strict YAML decoder does. Only the first two levels' paths are needed to tell the policies.
Error checkDuplicateKeys(const yaml::Value& v, const std::string& path, int depth) {
    if (v.IsSequence()) {
        for (const yaml::Value& item : v.AsSequence()) {
            if (item.IsScalar()) continue;
            if (Error e = checkDuplicateKeys(item, path, depth + 1)) return e;
        }
        return {};
    }
    if (!v.IsMapping()) return {};
    const yaml::Mapping& m = v.AsMapping();
    // Small mappings (a proxy's, a group's) are compared pairwise, their key texts read once,
    // without a table.
    constexpr std::size_t kPairwise = 16;
    std::array<std::string_view, kPairwise> texts;
    std::array<bool, kPairwise> hasText{};
    std::unordered_map<std::string_view, int> seen;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const yaml::Mapping::Entry& e = m[i];
        std::string_view key;
        if (yaml::KeyText(e.key, &key)) {
            int earlier = -1;
            if (m.size() <= kPairwise) {
                texts[i] = key;
                hasText[i] = true;
                for (std::size_t j = 0; j < i && earlier < 0; ++j) {
                    if (hasText[j] && texts[j] == key) earlier = m[j].key.GetMark().line;
                }
            } else if (auto [it, fresh] = seen.emplace(key, e.key.GetMark().line); !fresh) {
                earlier = it->second;
            }
            if (earlier >= 0) {
                return gofmt::Errorf("yaml: line %d: mapping key %q already defined at line %d",
                                     e.key.GetMark().line, std::string(key), earlier);
            }
        }
        if (e.value.IsScalar()) continue;
        if (depth >= 2) {
            if (Error err = checkDuplicateKeys(e.value, path, depth + 1)) return err;
            continue;
        }
        const std::string child = path.empty() ? std::string(key) : path + "." + std::string(key);
        if (child == "dns.nameserver-policy" || child == "dns.proxy-server-nameserver-policy") continue;
        if (Error err = checkDuplicateKeys(e.value, child, depth + 1)) return err;
    }
    return {};
}

}  // namespace

Result<RawConfig> UnmarshalRawConfig(std::string_view text) {
    RawConfig raw = DefaultRawConfig();
    auto plain = age::DecryptBytes(text, AgeIdentities());
    if (!plain) return gofmt::Errorf("decrypt config error: %w", plain.Err());
    yaml::ParseOptions options;
    options.allowDuplicateKeys = true;  // refused below, except inside the DNS policies
    auto doc = yaml::Parse(*plain, options);
    if (!doc) return doc.Err();
    if (doc->IsNull()) return raw;
    if (!doc->IsMapping()) {
        return gofmt::Errorf("yaml: line %d: cannot unmarshal %s into config.RawConfig", doc->GetMark().line,
                             sourceTag(*doc));
    }
    if (Error err = checkDuplicateKeys(*doc, "", 0)) return err;
    const std::string root;
    decodeVisitor visitor{doc->AsMapping(), root, {}};
    raw.Visit(visitor);
    if (visitor.err) return visitor.err;
    return raw;
}

std::string MarshalRawConfigJSON(const RawConfig& raw) {
    auto obj = nlohmann::ordered_json::object();
    jsonVisitor visitor{obj};
    const_cast<RawConfig&>(raw).Visit(visitor, "rule");
    auto text = gofmt::MarshalJSON(obj);
    return text ? *text : obj.dump();
}

}  // namespace core::config
