/*
 * Builds the outbound side of a configuration: proxies, providers and groups, joined by name in
 * one table. parseProxies drives it: built-ins first, then the listed proxies, then the groups,
 * sorted so that a group comes after the groups it lists, and last the default provider, the
 * GLOBAL selector and the dialer-proxy check. Later steps look names up in what earlier ones
 * stored, so their order matters. The list of proxy names is process-wide: an immutable vector
 * behind a lock, replaced only when parseProxies succeeds.
 */
#include "core/engine/config/proxies.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <shared_mutex>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/parser.h"
#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/adapter/provider/parser.h"
#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/parallel.h"
#include "core/engine/common/structure/structure.h"

namespace core::config {

namespace {

std::shared_mutex nameListMu;  // guards nameList
std::shared_ptr<const std::vector<std::string>> nameList = std::make_shared<const std::vector<std::string>>();

// A group in the graph of proxyGroupsDagSort. indegree counts how often other groups list it and
// drives the sort; outdegree and from are filled only when the sort gets stuck, to find the loop.
struct graphNode {
    int64_t indegree = 0;
    int64_t topo = -1;
    std::optional<std::size_t> data;  // index into the groups as written
    int64_t outdegree = 0;
    std::optional<adapter::outboundgroup::GroupCommonOption> option;
    std::vector<std::string> from;
};

// The proxies that may be built out of order, built on every processor: a large profile's share
// of the parse. The rest stay empty for the walk in document order, and so does every entry after
// one that failed, which that walk never reaches.
std::vector<std::optional<Result<constant::ProxyPtr>>> parseProxiesAhead(
    const std::vector<yaml::Mapping>& entries, const std::vector<adapter::ProxyOption>& options) {
    // One slot per entry, so workers write to different elements and need no lock.
    std::vector<std::optional<Result<constant::ProxyPtr>>> out(entries.size());
    // The lowest index known to have failed; the entry count stands for no failure yet.
    std::atomic<std::size_t> firstFailed{entries.size()};
    runtime::ParallelFor(entries.size(), [&](std::size_t idx) {
        // A stale value here does no harm: it is never lower than the true one, so at worst an
        // entry is built for nothing.
        if (idx > firstFailed.load(std::memory_order_relaxed) || !adapter::CanParseAhead(entries[idx]))
            return;
        out[idx] = adapter::ParseProxy(entries[idx], options);
        if (*out[idx]) return;
        std::size_t seen = firstFailed.load(std::memory_order_relaxed);
        // Lowers the mark and never raises it. If 7 failed first and 3 fails now, it becomes 3; a
        // later failure at 5 leaves it alone. A lost exchange reloads seen, and the test runs
        // again.
        while (idx < seen && !firstFailed.compare_exchange_weak(seen, idx, std::memory_order_relaxed)) {
        }
    });
    return out;
}

}  // namespace

std::shared_ptr<const std::vector<std::string>> GetProxyNameList() {
    // Only the pointer is copied under the lock. A caller keeps its list intact even after a newer
    // one is set.
    std::shared_lock lock(nameListMu);
    return nameList;
}

void SetProxyNameList(std::vector<std::string> names) {
    // The new vector is built before locking, which keeps readers from waiting on the allocation.
    auto fresh = std::make_shared<const std::vector<std::string>>(std::move(names));
    std::unique_lock lock(nameListMu);
    nameList = std::move(fresh);
}

// Reorders the groups so that those listed by others come first, by repeatedly taking a group that
// no remaining group lists. On an error the vector is left as it was, since entries are moved only
// after the whole order is known.
Error proxyGroupsDagSort(std::vector<yaml::Mapping>& groupsConfig) {
    const structure::Decoder decoder({.TagKey = "group", .WeakTyping = true});
    // Only groups take part: a plain proxy leads nowhere, so it cannot change the order or a loop.
    std::map<std::string, graphNode> graph;
    for (std::size_t i = 0; i < groupsConfig.size(); ++i) {
        adapter::outboundgroup::GroupCommonOption option;
        option.Lazy = true;
        if (Error err = decoder.Decode(groupsConfig[i], &option)) {
            return gofmt::Errorf("ProxyGroup %s: %s", option.Name, err.Message());
        }
        graphNode node;
        node.data = i;
        const std::string groupName = option.Name;
        node.option = std::move(option);
        // Names are the graph's keys, so a second group of the same name could not be told apart.
        if (!graph.emplace(groupName, std::move(node)).second) {
            return gofmt::Errorf("ProxyGroup %s: duplicate group name", groupName);
        }
    }
    for (auto& [name, node] : graph) {
        for (const std::string& proxy : node.option->Proxies) {
            // A member listed twice is counted twice here and taken off twice below, so the counts
            // still meet at zero. A group that lists itself never gets there and is reported as a
            // loop.
            if (auto member = graph.find(proxy); member != graph.end()) member->second.indegree++;
        }
    }

    std::deque<std::string> queue;
    // The map is walked in name order, so the same document gives the same result on every run.
    for (const auto& [name, node] : graph) {
        if (node.indegree == 0) queue.push_back(name);
    }
    const std::size_t total = groupsConfig.size();
    std::vector<std::size_t> order(total);
    std::size_t index = 0;
    while (!queue.empty()) {
        const std::string name = queue.front();
        queue.pop_front();
        graphNode& node = graph.at(name);
        if (node.option) {
            // Filled from the back, because the groups nobody lists are taken first. If A lists B,
            // A goes to slot 1 and B to slot 0, so B is built before A needs it.
            order[total - 1 - index] = *node.data;
            index++;
            for (const std::string& proxy : node.option->Proxies) {
                auto child = graph.find(proxy);
                if (child != graph.end() && --child->second.indegree == 0) queue.push_back(proxy);
            }
        }
        graph.erase(name);
    }
    // An empty graph means each group was taken once, so all slots of order are set and no entry
    // is moved twice.
    if (graph.empty()) {
        std::vector<yaml::Mapping> sorted;
        sorted.reserve(total);
        for (std::size_t i : order) sorted.push_back(std::move(groupsConfig[i]));
        groupsConfig = std::move(sorted);
        return {};
    }

    // What is left holds a loop: peel off the nodes that lead into none, so that only the groups
    // on a loop or between loops remain.
    for (auto& [name, node] : graph) {
        // Counts only links between groups still in the graph; those already sorted cannot be on a
        // loop.
        for (const std::string& proxy : node.option->Proxies) {
            auto member = graph.find(proxy);
            if (member == graph.end()) continue;
            node.outdegree++;
            member->second.from.push_back(name);
        }
    }
    for (const auto& [name, node] : graph) {
        if (node.outdegree == 0) queue.push_back(name);
    }
    while (!queue.empty()) {
        const std::string name = queue.front();
        queue.pop_front();
        // Removing a group takes one link off those that list it. Take A and B listing each other,
        // with B also listing C: C has no links out and is peeled, B drops from 2 to 1, and the
        // message names [A B].
        for (const std::string& f : graph.at(name).from) {
            if (--graph.at(f).outdegree == 0) queue.push_back(f);
        }
        graph.erase(name);
    }
    std::string names = "[";
    for (const auto& [name, node] : graph) names += (names.size() > 1 ? " " : "") + name;
    names += "]";
    return gofmt::Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %s", names);
}

bool validateDialerProxiesHasCycle(const std::string& name, const std::map<std::string, std::string>& chain,
                                   std::set<std::string>& visited, std::vector<std::string>& path) {
    std::string cur = name;
    while (true) {
        // This test must come before the one on visited. A name met again on this walk is in both,
        // and the other test alone would answer that there is no loop. From a, with a -> b and b
        // -> a, the path grows to a, b and then meets a again.
        if (std::find(path.begin(), path.end(), cur) != path.end()) return true;
        if (!visited.insert(cur).second) return false;
        path.push_back(cur);
        auto next = chain.find(cur);
        if (next == chain.end()) return false;
        cur = next->second;
    }
}

Error validateDialerProxies(const ProxyTable& proxies) {
    std::map<std::string, std::string> chain;
    for (const auto& [name, proxy] : proxies) {
        const std::string dialer = proxy->ProxyInfo().DialerProxy;
        if (dialer.empty()) continue;
        // Looked up in the full table, so a built-in, a group or GLOBAL will do as the dialer.
        if (!proxies.count(dialer))
            return gofmt::Errorf("proxy [%s] dialer-proxy [%s] not found", name, dialer);
        chain.emplace(name, dialer);
    }
    // A walk from each name that has a dialer. The error names the first one, in name order, whose
    // chain runs into a loop, even if that proxy only leads to it.
    for (const auto& [name, dialer] : chain) {
        std::set<std::string> visited;
        std::vector<std::string> path;
        if (validateDialerProxiesHasCycle(name, chain, visited, path)) {
            return gofmt::Errorf("proxy [%s] has circular dialer-proxy dependency", name);
        }
    }
    return {};
}

// Takes the configuration by mutable reference because sorting reorders its group section in
// place.
Result<ParsedProxies> parseProxies(RawConfig& cfg, constant::TunnelPtr tunnel) {
    ParsedProxies out;
    ProxyTable& proxies = out.Proxies;
    ProviderTable& providers = out.Providers;
    std::vector<std::string> proxyList;
    std::vector<std::string> allProxies;
    std::vector<std::string> allProviders;

    // Stored first so that groups can refer to them and so that a listed proxy with one of these
    // names is refused as a duplicate.
    proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
    proxies["REJECT-DROP"] = adapter::NewProxy(adapter::outbound::NewRejectDrop());
    proxies["COMPATIBLE"] = adapter::NewProxy(adapter::outbound::NewCompatible());
    proxies["PASS"] = adapter::NewProxy(adapter::outbound::NewPass());
    proxies["PASS-RULE"] = adapter::NewProxy(adapter::outbound::NewPassRule());
    // This list feeds the default provider and the published names; the other built-ins stay
    // reachable by name but are not offered there. allProxies holds the document's own proxies
    // only.
    proxyList = {"DIRECT", "REJECT"};

    if (cfg.Proxy) {
        const std::vector<adapter::ProxyOption> options = {adapter::WithTunnelForAPI(tunnel)};
        std::vector<std::optional<Result<constant::ProxyPtr>>> ahead = parseProxiesAhead(*cfg.Proxy, options);
        for (std::size_t idx = 0; idx < cfg.Proxy->size(); ++idx) {
            // Results are taken in document order, and entries not built ahead are built now. The
            // error reported is therefore that of the first bad entry, whichever worker finished
            // first.
            auto proxy =
                ahead[idx] ? std::move(*ahead[idx]) : adapter::ParseProxy((*cfg.Proxy)[idx], options);
            if (!proxy) {
                // The entry's name, when it has one, tells the user which proxy to mend.
                const yaml::Value* named = (*cfg.Proxy)[idx].Find("name");
                if (named && named->IsString() && !named->AsString().empty()) {
                    return gofmt::Errorf("proxy %d (%s): %w", idx, named->AsString(), proxy.Err());
                }
                return gofmt::Errorf("proxy %d: %w", idx, proxy.Err());
            }
            const std::string name = (*proxy)->Name();
            if (proxies.count(name)) return gofmt::Errorf("proxy %s is the duplicate name", name);
            proxies[name] = *proxy;
            proxyList.push_back(name);
            allProxies.push_back(name);
        }
    }

    std::vector<yaml::Mapping> noGroups;
    std::vector<yaml::Mapping>& groupsConfig = cfg.ProxyGroup ? *cfg.ProxyGroup : noGroups;
    bool globalDefined = false;
    for (std::size_t idx = 0; idx < groupsConfig.size(); ++idx) {
        const yaml::Value* name = groupsConfig[idx].Find("name");
        if (!name || !name->IsString()) return gofmt::Errorf("proxy group %d: missing name", idx);
        if (name->AsString() == "GLOBAL") globalDefined = true;
        // Collected before the sort, so the published names keep the document's order.
        proxyList.push_back(name->AsString());
    }

    if (Error err = proxyGroupsDagSort(groupsConfig)) return err;

    if (cfg.ProxyProvider) {
        for (const auto& [name, mapping] : *cfg.ProxyProvider) {
            // The name is reserved for the provider made below from the proxies and groups, which
            // would overwrite this one.
            if (name == "default") return gofmt::Errorf("can not defined a provider called `%s`", name);
            auto pd = adapter::provider::ParseProxyProvider(name, mapping, tunnel);
            if (!pd) return gofmt::Errorf("parse proxy provider %s error: %w", name, pd.Err());
            providers[name] = *pd;
            allProviders.push_back(name);
        }
    }

    std::sort(allProxies.begin(), allProxies.end());
    std::sort(allProviders.begin(), allProviders.end());

    // Follows the sorted order, so a group's member groups are already in proxies. The index in
    // the error is likewise the position after sorting.
    for (std::size_t idx = 0; idx < groupsConfig.size(); ++idx) {
        auto group = adapter::outboundgroup::ParseProxyGroup(groupsConfig[idx], proxies, providers,
                                                             allProxies, allProviders);
        if (!group) return gofmt::Errorf("proxy group[%d]: %w", idx, group.Err());
        const std::string groupName = (*group)->Name();
        if (proxies.count(groupName)) return gofmt::Errorf("proxy group %s: the duplicate name", groupName);
        proxies[groupName] = adapter::NewProxy(*group);
    }

    adapter::provider::ProxyList members;
    for (const std::string& name : proxyList) {
        // Needs the listed proxies and groups to be in the table already, so this loop has to
        // follow the group build.
        const constant::ProxyPtr& p = proxies.at(name);
        const auto kind = p->Type();
        if (kind == constant::AdapterType::Pass || kind == constant::AdapterType::PassRule) continue;
        members.push_back(p);
    }
    auto hc = adapter::provider::NewHealthCheck(members, "", 5000, 0, true, {});
    // Never empty: DIRECT and REJECT are always members.
    auto defaultProvider = adapter::provider::NewCompatibleProvider("default", members, hc);
    if (defaultProvider) providers["default"] = *defaultProvider;

    // Built after the default provider and choosing from its members, so this GLOBAL does not
    // contain itself. It is not added to proxyList either; a GLOBAL from the document is.
    if (!globalDefined) {
        adapter::outboundgroup::GroupCommonOption option;
        option.Name = "GLOBAL";
        option.Lazy = false;
        std::vector<constant::provider::ProxyProviderPtr> globalProviders;
        if (defaultProvider) globalProviders.push_back(*defaultProvider);
        auto global = adapter::outboundgroup::NewSelector("", proxies.at("COMPATIBLE"),
                                                          std::move(globalProviders), option);
        if (!global) return gofmt::Errorf("new GLOBAL proxy group error: %w", global.Err());
        proxies["GLOBAL"] = adapter::NewProxy(*global);
    }

    // Runs once the table is complete, since a dialer may be a group or GLOBAL.
    if (Error err = validateDialerProxies(proxies)) return err;
    // Last of all, when nothing here can fail any more: a refused configuration leaves the earlier
    // name list in place.
    SetProxyNameList(std::move(proxyList));
    return out;
}

}  // namespace core::config
