#include "app/profile/node_profile.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/common/strings.h"
#include "app/enum/errors.h"
#include "app/profile/values.h"
#include "app/profile/yaml.h"

namespace app::profile {
namespace {

using enums::FormatError;
using values::AsText;

constexpr std::string_view kSchemes[] = {
    "vmess",     "vless", "trojan",          "ss",        "ssr",   "tuic",   "anytls", "mierus", "hysteria",
    "hysteria2", "hy2",   "hysteria2+realm", "hy2+realm", "socks", "socks5", "socks5h"};

std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Equality of values, mappings whatever the order of their keys; `skipName` leaves the top-level
// "name" out.
bool DeepEqual(const Json& a, const Json& b, bool skipName = false) {
    if (a.is_object() && b.is_object()) {
        std::size_t na = 0;
        for (auto it = a.begin(); it != a.end(); ++it) {
            if (skipName && it.key() == "name") continue;
            ++na;
            auto w = b.find(it.key());
            if (w == b.end() || !DeepEqual(it.value(), *w)) return false;
        }
        std::size_t nb = b.size() - (skipName && b.contains("name") ? 1 : 0);
        return na == nb;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!DeepEqual(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// Agrees with DeepEqual: mappings hash their entries order-free.
std::size_t DeepHash(const Json& v, bool skipName = false) {
    if (v.is_object()) {
        std::size_t h = 0x9e3779b9;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (skipName && it.key() == "name") continue;
            h += std::hash<std::string>{}(it.key()) * 31 + DeepHash(it.value());
        }
        return h;
    }
    if (v.is_array()) {
        std::size_t h = 7;
        for (const Json& e : v) h = h * 1000003 ^ DeepHash(e);
        return h;
    }
    // Numbers of different kinds compare equal, so they hash by value.
    if (v.is_number()) return std::hash<double>{}(v.get<double>());
    return std::hash<std::string>{}(v.dump());
}

Json& ListAt(Json& group, const char* key) {
    Json& v = group[key];
    if (!v.is_array())
        throw FormatError(std::string("type error: \"") + key + "\" of a proxy group is not a list");
    return v;
}

Json FillGroup(const Json& tmpl, const std::vector<std::string>& nodeNames,
               const std::vector<std::string>& providerNames) {
    Json group = tmpl;
    const bool includeAll = values::IsTrueAt(group, "include-all");
    const bool allProxies = includeAll || values::IsTrueAt(group, "include-all-proxies");
    const bool allProviders = includeAll || values::IsTrueAt(group, "include-all-providers");
    std::vector<std::string> use;
    if (group.contains("use") && !group["use"].is_null()) {
        for (const Json& u : ListAt(group, "use")) use.push_back(AsText(u));
    }
    Json proxies = Json::array();
    if (group.contains("proxies") && !group["proxies"].is_null()) {
        for (const Json& p : ListAt(group, "proxies")) {
            const std::string text = AsText(p);
            if (text == "__PROXY_NODES__") {
                if (!allProxies)
                    for (const auto& n : nodeNames) proxies.push_back(n);
            } else if (text == "__PROXY_PROVIDERS__") {
                if (!allProviders)
                    for (const auto& n : providerNames)
                        if (std::find(use.begin(), use.end(), n) == use.end()) use.push_back(n);
            } else {
                proxies.push_back(text);
            }
        }
    }
    const bool providersPulled = values::IsTrueAt(group, "include-all-providers") && !providerNames.empty();
    if (proxies.empty() && use.empty() && !allProxies && !providersPulled) proxies.push_back("DIRECT");
    group["proxies"] = std::move(proxies);
    if (!use.empty()) group["use"] = use;
    return group;
}

}  // namespace

bool isShareLinkText(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        const auto at = line.find("://");
        if (at != std::string_view::npos && at >= 1) {
            const std::string scheme = LowerAscii(common::trim(line.substr(0, at)));
            if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) != std::end(kSchemes))
                return true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

std::vector<Node> nodesOfProfile(std::string_view yamlText) {
    Json doc = parseYaml(yamlText);
    std::vector<Node> nodes;
    if (!doc.is_object()) return nodes;
    auto proxies = doc.find("proxies");
    if (proxies == doc.end() || !proxies->is_array()) return nodes;
    for (Json& p : *proxies)
        if (p.is_object()) nodes.push_back(std::move(p));
    return nodes;
}

std::string uniqueNodeName(const std::string& name, const std::set<std::string>& taken) {
    if (!taken.count(name)) return name;
    for (std::int64_t i = 2;; ++i) {
        std::string candidate = name + " " + std::to_string(i);
        if (!taken.count(candidate)) return candidate;
    }
}

MergeResult mergeNodes(const std::vector<Node>& existing, const std::vector<Node>& incoming,
                       const std::set<std::string>& takenNames) {
    MergeResult result;
    result.nodes = existing;
    std::set<std::string> taken = takenNames;
    // Endpoints by hash, so each incoming node is compared only with its likely equals.
    std::unordered_multimap<std::size_t, std::size_t> endpoints;
    for (std::size_t i = 0; i < existing.size(); ++i) {
        taken.insert(ProxyNodeExt::nodeName(existing[i]));
        endpoints.emplace(DeepHash(existing[i], true), i);
    }
    for (const Node& node : incoming) {
        const std::size_t h = DeepHash(node, true);
        auto [from, to] = endpoints.equal_range(h);
        const bool seen = std::any_of(
            from, to, [&](const auto& e) { return DeepEqual(result.nodes[e.second], node, true); });
        if (seen) {
            ++result.skipped;
            continue;
        }
        std::string name = common::trim(ProxyNodeExt::nodeName(node));
        if (name.empty()) name = ProxyNodeExt::nodeAddress(node);
        name = uniqueNodeName(name, taken);
        taken.insert(name);
        Node copy = node;
        copy["name"] = name;
        endpoints.emplace(h, result.nodes.size());
        result.nodes.push_back(std::move(copy));
    }
    result.added = static_cast<std::int64_t>(result.nodes.size() - existing.size());
    return result;
}

namespace ProxyNodeExt {
std::string nodeName(const Node& node) {
    auto it = node.find("name");
    return it == node.end() || it->is_null() ? std::string() : AsText(*it);
}
std::string nodeType(const Node& node) {
    auto it = node.find("type");
    return it == node.end() || it->is_null() ? std::string() : AsText(*it);
}
std::string nodeAddress(const Node& node) {
    auto server = node.find("server");
    std::string host = server == node.end() || server->is_null() ? std::string() : AsText(*server);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    auto port = node.find("port");
    return host + ":" + (port == node.end() || port->is_null() ? std::string() : AsText(*port));
}
}  // namespace ProxyNodeExt

NodeProfileTemplate::NodeProfileTemplate(Json document) : document_(std::move(document)) {
    if (!document_.is_object()) throw FormatError("the node profile template is not a mapping");
}

NodeProfileTemplate NodeProfileTemplate::fromYaml(std::string_view text) {
    return NodeProfileTemplate(parseYaml(text));
}

std::set<std::string> NodeProfileTemplate::reservedNames() const {
    std::set<std::string> names = {"DIRECT",    "REJECT",     "REJECT-DROP", "PASS",
                                   "PASS-RULE", "COMPATIBLE", "GLOBAL"};
    if (auto groups = document_.find("proxy-groups"); groups != document_.end() && groups->is_array()) {
        for (const Json& g : *groups)
            if (g.is_object() && g.contains("name")) names.insert(AsText(g["name"]));
    }
    return names;
}

std::string NodeProfileTemplate::render(const std::vector<Node>& nodes) const {
    Json doc = document_;
    std::vector<std::string> nodeNames;
    nodeNames.reserve(nodes.size());
    for (const Node& n : nodes) nodeNames.push_back(ProxyNodeExt::nodeName(n));
    std::vector<std::string> providerNames;
    if (auto providers = document_.find("proxy-providers");
        providers != document_.end() && providers->is_object()) {
        for (auto it = providers->begin(); it != providers->end(); ++it) providerNames.push_back(it.key());
    }
    doc["proxies"] = Json(nodes);
    Json groups = Json::array();
    if (auto tmpl = document_.find("proxy-groups"); tmpl != document_.end() && tmpl->is_array()) {
        for (const Json& g : *tmpl)
            if (g.is_object()) groups.push_back(FillGroup(g, nodeNames, providerNames));
    }
    doc["proxy-groups"] = std::move(groups);
    return yaml().encode(doc);
}

}  // namespace app::profile
