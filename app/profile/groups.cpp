#include "app/profile/groups.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/common/strings.h"
#include "app/common/tasks.h"

namespace app::profile {
namespace {

using models::DelayState;
using models::Proxy;
using models::SelectedProxyState;

bool IsGroupType(const common::Json& type) {
    if (!type.is_string()) return false;
    const auto& t = type.get_ref<const std::string&>();
    for (auto g : enums::ValuesOf<enums::GroupType>())
        if (enums::NameOf(g) == t) return true;
    return false;
}

// Texts compared by their UTF-16 code units: byte order of UTF-8 agrees except where one side is
// a supplementary character and the other lies in U+E000..U+FFFF.
bool Utf16Less(const std::string& a, const std::string& b) {
    auto units = [](const std::string& s) {
        std::u16string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size();) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            char32_t cp;
            int n;
            if (c < 0x80) {
                cp = c, n = 1;
            } else if ((c >> 5) == 6) {
                cp = c & 0x1f, n = 2;
            } else if ((c >> 4) == 14) {
                cp = c & 0x0f, n = 3;
            } else {
                cp = c & 0x07, n = 4;
            }
            for (int k = 1; k < n && i + k < s.size(); ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
            i += n;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
                out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
            } else {
                out.push_back(static_cast<char16_t>(cp));
            }
        }
        return out;
    };
    const bool ascii =
        std::all_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
        std::all_of(b.begin(), b.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return a < b;
    return units(a) < units(b);
}

}  // namespace

ProxySelectionResolver::ProxySelectionResolver(const models::List<Group>& groups, models::StrMap selectedMap)
    : held_(groups), selectedMap_(std::move(selectedMap)) {
    for (const Group& g : held_) groups_[g.name] = &g;
}

const SelectedProxyState& ProxySelectionResolver::resolve(const std::string& name) {
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    std::string current = name;
    std::optional<std::string> testUrl;
    std::unordered_set<std::string> visited;
    while (!current.empty()) {
        auto g = groups_.find(current);
        if (g == groups_.end()) break;
        if (!visited.insert(current).second) break;
        const std::string* stored = selectedMap_.find(current);
        std::string selected = g->second->getCurrentSelectedName(stored ? *stored : std::string());
        if (selected.empty()) break;
        testUrl = g->second->testUrl;
        current = std::move(selected);
    }
    return cache_
        .emplace(name, SelectedProxyState{.proxyName = current, .group = !name.empty(), .testUrl = testUrl})
        .first->second;
}

models::List<Group> computeSort(const std::string& defaultTestUrl, const models::DelayMap& delayMap,
                                const models::List<Group>& groups, const models::StrMap& selectedMap,
                                models::ProxiesSortType sortType) {
    if (sortType == models::ProxiesSortType::none) return groups;
    std::unique_ptr<ProxySelectionResolver> resolver;
    std::unordered_map<std::string, std::unordered_map<std::string, DelayState>> cache;
    std::vector<Group> out;
    out.reserve(groups.size());
    for (const Group& group : groups) {
        std::vector<Proxy> members = group.all.items();
        if (sortType == models::ProxiesSortType::name) {
            std::stable_sort(members.begin(), members.end(),
                             [](const Proxy& a, const Proxy& b) { return Utf16Less(a.name, b.name); });
        } else {
            const std::string url = common::takeFirstValid(group.testUrl, {defaultTestUrl});
            if (!resolver) resolver = std::make_unique<ProxySelectionResolver>(groups, selectedMap);
            auto& states = cache[url];
            std::vector<std::pair<DelayState, Proxy>> keyed;
            keyed.reserve(members.size());
            for (Proxy& m : members) {
                auto it = states.find(m.name);
                if (it == states.end()) {
                    const SelectedProxyState& r = resolver->resolve(m.name);
                    const std::string delayUrl = r.testUrl && !common::isBlank(*r.testUrl) ? *r.testUrl : url;
                    std::int64_t delay = 0;
                    if (const auto* byName = delayMap.find(delayUrl)) {
                        if (const auto* d = byName->find(r.proxyName); d && *d) delay = **d;
                    }
                    it = states.emplace(m.name, DelayState{.delay = delay, .group = r.group}).first;
                }
                keyed.emplace_back(it->second, std::move(m));
            }
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first.compareTo(b.first) < 0; });
            members.clear();
            for (auto& [state, proxy] : keyed) members.push_back(std::move(proxy));
        }
        out.push_back(group.copyWith({.all = models::List<Proxy>(std::move(members))}));
    }
    return models::List<Group>(std::move(out));
}

models::List<Group> buildGroups(const models::ComputeGroupsState& state) {
    const auto& proxies = state.proxiesData.proxies;
    if (proxies.empty()) return {};
    std::unordered_map<std::string, std::optional<Proxy>> parsed;
    auto member = [&](const std::string& name) -> const std::optional<Proxy>& {
        auto it = parsed.find(name);
        if (it != parsed.end()) return it->second;
        std::optional<Proxy> p;
        if (const auto* v = proxies.find(name); v && v->json().is_object()) p = Proxy::fromJson(v->json());
        return parsed.emplace(name, std::move(p)).first->second;
    };
    std::vector<Group> groups;
    for (const std::string& name : state.proxiesData.all) {
        const auto* v = proxies.find(name);
        if (!v || !v->json().is_object()) continue;
        const common::Json& object = v->json();
        auto type = object.find("type");
        if (type == object.end() || !IsGroupType(*type)) continue;
        common::Json shell = object;
        shell["all"] = common::Json::array();
        Group group = Group::fromJson(shell);
        std::vector<Proxy> all;
        if (auto list = object.find("all"); list != object.end() && list->is_array()) {
            for (const common::Json& entry : *list) {
                if (!entry.is_string()) continue;
                if (const auto& p = member(entry.get<std::string>())) all.push_back(*p);
            }
        }
        std::optional<std::string> now = group.now;
        if (group.type == enums::GroupType::Selector && (!now || now->empty())) {
            now = all.empty() ? std::nullopt : std::optional<std::string>(all.front().name);
        }
        groups.push_back(group.copyWith({.all = models::List<Proxy>(std::move(all)), .now = now}));
    }
    return computeSort(state.defaultTestUrl, state.delayMap, models::List<Group>(std::move(groups)),
                       state.selectedMap, state.sortType);
}

QFuture<models::List<Group>> toGroupsTask(models::ComputeGroupsState state) {
    return common::runInBackground([](const models::ComputeGroupsState& s) { return buildGroups(s); },
                                   std::move(state));
}

std::string resolveDelayTestUrl(const std::optional<std::string>& defaultUrl,
                                const std::optional<std::string>& groupUrl,
                                const std::optional<std::string>& explicitUrl) {
    return common::takeFirstValid(explicitUrl, {groupUrl, defaultUrl});
}

std::string delayTestKey(std::string_view testUrl, std::string_view proxyName) {
    std::string key(testUrl);
    key += '\0';
    key += proxyName;
    return key;
}

}  // namespace app::profile
