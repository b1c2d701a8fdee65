#include "app/profile/real_profile.h"

#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/strings.h"
#include "app/common/tasks.h"
#include "app/enum/errors.h"
#include "app/models/varnel_config.h"
#include "app/profile/values.h"
#include "app/profile/yaml.h"

namespace app::profile {
namespace {

namespace fs = std::filesystem;
using enums::FormatError;
using models::MakeRealProfileState;
using models::PatchVarnelConfig;
using values::AsText;

// The mapping under `key`, created empty when missing or null; any other value fails the build.
Json& MappingAt(Json& parent, const char* key) {
    Json& v = parent[key];
    if (v.is_null()) v = Json::object();
    if (!v.is_object()) throw FormatError(std::string("\"") + key + "\" is not a mapping");
    return v;
}

// Parts of a hosts or policy entry split at every run of commas, blanks and semicolons: a list for
// two or more parts, else the text unsplit.
Json SplitEntry(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == ';') {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    if (parts.size() >= 2) return Json(parts);
    return Json(text);
}

Json StrListJson(const models::StrList& list) {
    Json out = Json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

void SetGeneral(Json& doc, const MakeRealProfileState& state) {
    const PatchVarnelConfig& p = state.realPatchConfig;
    doc["external-controller"] = std::string(WireOf(p.externalController));
    doc["external-ui"] = "";
    switch (p.interfaceNameMode) {
        case enums::InterfaceNameMode::clear:
            doc["interface-name"] = "";
            break;
        case enums::InterfaceNameMode::custom:
            doc["interface-name"] = p.interfaceName;
            break;
        default:
            break;
    }
    doc["external-ui-url"] = "";
    doc["tcp-concurrent"] = p.tcpConcurrent;
    doc["unified-delay"] = p.unifiedDelay;
    doc["ipv6"] = p.ipv6;
    doc["log-level"] = std::string(NameOf(p.logLevel));
    doc["port"] = p.port;
    doc["socks-port"] = p.socksPort;
    doc["keep-alive-interval"] = p.keepAliveInterval;
    doc["mixed-port"] = p.mixedPort;
    doc["redir-port"] = p.redirPort;
    doc["tproxy-port"] = p.tproxyPort;
    doc["find-process-mode"] = std::string(NameOf(p.findProcessMode));
    doc["allow-lan"] = p.allowLan;
    doc["authentication"] = StrListJson(state.authentication);
    // No source address is exempt from authentication.
    doc["skip-auth-prefixes"] = Json::array();
    doc["mode"] = std::string(NameOf(p.mode));
}

void SetTun(Json& doc, const MakeRealProfileState& state) {
    const models::Tun& t = state.realPatchConfig.tun;
    Json& tun = MappingAt(doc, "tun");
    tun["enable"] = t.enable;
    tun["device"] = t.device;
    tun["dns-hijack"] = StrListJson(t.dnsHijack);
    tun["stack"] = std::string(NameOf(t.stack));
    tun["route-address"] = StrListJson(t.routeAddress);
    tun["auto-route"] = t.autoRoute;
    if (state.directCidrs.empty()) return;
    std::vector<std::string> union_;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string s) {
        if (seen.insert(s).second) union_.push_back(std::move(s));
    };
    if (auto it = tun.find("route-exclude-address"); it != tun.end() && it->is_array()) {
        for (const Json& e : *it) add(AsText(e));
    }
    for (const auto& cidr : state.directCidrs) add(cidr);
    tun["route-exclude-address"] = union_;
}

void SetSniffer(Json& doc) {
    auto sniffer = doc.find("sniffer");
    if (sniffer == doc.end() || !sniffer->is_object()) return;
    auto sniff = sniffer->find("sniff");
    if (sniff == sniffer->end() || sniff->is_null()) return;
    if (!sniff->is_object()) throw FormatError("\"sniff\" is not a mapping");
    for (auto& [name, protocol] : sniff->items()) {
        if (!protocol.is_object()) continue;
        auto ports = protocol.find("ports");
        if (ports == protocol.end() || !ports->is_array()) continue;
        Json texts = Json::array();
        for (const Json& port : *ports) texts.push_back(AsText(port));
        *ports = std::move(texts);
    }
}

void SetHosts(Json& doc, const PatchVarnelConfig& p) {
    Json& hosts = MappingAt(doc, "hosts");
    for (const auto& [name, text] : p.hosts) hosts[name] = SplitEntry(text);
}

// The app's DNS listener on every interface answers the whole network; unless the user allowed
// the LAN, it listens on loopback only, at the same port.
std::string DnsListenOf(const std::string& listen, bool allowLan) {
    if (allowLan) return listen;
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) return listen;
    const std::string host = listen.substr(0, colon);
    const std::string port = listen.substr(colon + 1);
    if (host.empty() || host == "0.0.0.0") return "127.0.0.1:" + port;
    if (host == "[::]") return "[::1]:" + port;
    return listen;
}

void SetDns(Json& doc, const MakeRealProfileState& state) {
    const PatchVarnelConfig& p = state.realPatchConfig;
    Json dns = Json::object();
    if (auto it = doc.find("dns"); it != doc.end() && it->is_object()) dns = *it;
    const bool ownDns = values::IsTrueAt(dns, "enable");
    if (state.overrideDns || !ownDns) {
        const Json appDns = p.dns.toJson();
        for (auto it = appDns.begin(); it != appDns.end(); ++it) dns[it.key()] = it.value();
        dns["listen"] = DnsListenOf(p.dns.listen, p.allowLan);
        Json policy = Json::object();
        for (const auto& [name, text] : p.dns.nameserverPolicy) policy[name] = SplitEntry(text);
        dns["nameserver-policy"] = std::move(policy);
    }
    if (state.appendSystemDns) {
        Json& ns = dns["nameserver"];
        if (ns.is_null()) ns = Json::array();
        if (!ns.is_array()) throw FormatError("\"nameserver\" in \"dns\" is not a list");
        bool has = false;
        for (const Json& e : ns)
            has = has || (e.is_string() && e.get_ref<const std::string&>() == "system://");
        if (!has) ns.push_back("system://");
    }
    doc["dns"] = std::move(dns);
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool TargetsMatch(const models::Rule& r) { return r.ruleTarget && Upper(*r.ruleTarget) == "MATCH"; }

std::vector<std::string> BuildRules(const Json& doc, const MakeRealProfileState& state) {
    std::vector<std::string> rules;
    if (!state.rules.empty()) {
        for (const auto& r : state.rules) rules.push_back(r.rawValue());
        return rules;
    }
    std::vector<std::string> own;
    if (auto it = doc.find("rules"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) throw FormatError("\"rules\" is not a list");
        for (const Json& r : *it) {
            if (!r.is_string()) throw FormatError("\"rules\" holds a rule that is not a text");
            own.push_back(r.get<std::string>());
        }
    }
    if (state.addedRules.empty()) return own;
    std::optional<std::string> target;
    if (state.matchTarget) {
        std::string t = common::trim(*state.matchTarget);
        if (!t.empty()) target = std::move(t);
    }
    const bool wantsMatch = std::any_of(state.addedRules.begin(), state.addedRules.end(), TargetsMatch);
    if (wantsMatch && !target) {
        for (auto it = own.rbegin(); it != own.rend(); ++it) {
            models::Rule r = models::Rule::parse(*it);
            if (r.ruleAction == enums::RuleAction::MATCH && r.ruleTarget && !r.ruleTarget->empty()) {
                target = *r.ruleTarget;
                break;
            }
        }
    }
    for (const auto& r : state.addedRules) {
        rules.push_back(target && TargetsMatch(r) ? r.copyWith({.ruleTarget = *target}).rawValue()
                                                  : r.rawValue());
    }
    rules.insert(rules.end(), own.begin(), own.end());
    return rules;
}

}  // namespace

fs::path getProvidersFilePathInner(const fs::path& profilesPath, std::int64_t profileId,
                                   std::string_view kind, std::string_view key) {
    return profilesPath / "providers" / std::to_string(profileId) / std::string(kind) / common::toMd5(key);
}

void _migrateLegacyProviderFile(const fs::path& oldPath, const fs::path& newPath) {
    std::error_code ec;
    if (oldPath == newPath || fs::exists(newPath, ec) || ec) return;
    if (!fs::is_regular_file(oldPath, ec)) return;
    fs::create_directories(newPath.parent_path(), ec);
    if (ec) return;
    // A rename fails when a racing move took the file first; that is fine.
    fs::rename(oldPath, newPath, ec);
}

void confineProviders(Json& document, std::string_view section, std::string_view kind,
                      const fs::path& profilesPath, std::int64_t profileId) {
    auto it = document.find(std::string(section));
    if (it == document.end() || !it->is_object()) return;
    for (auto& [name, entry] : it->items()) {
        if (!entry.is_object()) continue;
        if (auto type = entry.find("type"); type != entry.end() && type->is_string() && *type == "inline")
            continue;
        const auto url = entry.find("url");
        const bool hasUrl =
            url != entry.end() && url->is_string() && !url->get_ref<const std::string&>().empty();
        const std::string key =
            hasUrl ? name + "@" + url->get<std::string>() : std::string(section) + "/" + name;
        const fs::path path = getProvidersFilePathInner(profilesPath, profileId, kind, key);
        if (hasUrl) {
            _migrateLegacyProviderFile(path.parent_path() / common::toMd5(url->get<std::string>()), path);
        }
        entry["path"] = path.string();
    }
}

RealProfile _makeRealProfileTask(const MakeRealProfileState& state) {
    const PatchVarnelConfig& p = state.realPatchConfig;
    Json doc = state.rawConfig.json();
    if (doc.is_null()) doc = Json::object();
    if (!doc.is_object()) throw FormatError("the profile's document is not a mapping");

    SetGeneral(doc, state);
    SetTun(doc, state);
    doc["geodata-loader"] = std::string(NameOf(p.geodataLoader));
    doc["geo-auto-update"] = p.geoAutoUpdate;
    doc["geo-update-interval"] = p.geoUpdateInterval;
    SetSniffer(doc);

    Json& profile = MappingAt(doc, "profile");
    (void)profile;
    confineProviders(doc, "proxy-providers", "proxies", state.profilesPath, state.profileId);
    confineProviders(doc, "rule-providers", "rules", state.profilesPath, state.profileId);
    // The core stores no selections of its own; the app sends them with every setup.
    doc["profile"]["store-selected"] = false;

    Json geox = Json::object();
    for (const auto& [key, url] : models::raw(p.geoXUrl)) geox[key] = url;
    doc["geox-url"] = std::move(geox);
    doc["global-ua"] = p.globalUa.value_or(state.defaultUA);
    SetHosts(doc, p);
    SetDns(doc, state);

    std::vector<std::string> rules = BuildRules(doc, state);
    if (!state.proxyGroups.empty()) {
        Json groups = Json::array();
        for (const auto& g : state.proxyGroups) groups.push_back(g.toJson());
        doc["proxy-groups"] = std::move(groups);
    }
    Json allRules = Json::array();
    for (const auto& cidr : state.directCidrs) allRules.push_back("IP-CIDR," + cidr + ",DIRECT,no-resolve");
    for (auto& r : rules) allRules.push_back(std::move(r));
    doc["rules"] = std::move(allRules);

    std::string text = yaml().encode(doc);
    return RealProfile{common::toMd5(text), std::move(text)};
}

QFuture<RealProfile> makeRealProfileTask(MakeRealProfileState state) {
    return common::runInBackground([](const MakeRealProfileState& s) { return _makeRealProfileTask(s); },
                                   std::move(state));
}

}  // namespace app::profile
