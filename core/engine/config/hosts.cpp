/*
 * Turns the `hosts` section into the resolver's lookup table. parseHosts puts in localhost first,
 * so that a document entry of the same name can replace it, then converts each entry's value,
 * inserts it and follows aliases through the table built so far. Errors in a value or an alias
 * loop end the parse, while trouble with the built-in localhost or with reading the interfaces is
 * only logged.
 */
#include "core/engine/config/hosts.h"

#include <set>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/config/values.h"
#include "core/engine/log/log.h"

namespace core::config {

namespace {

// The addresses of the machine's interfaces that are neither loopback nor link-local.
Result<std::vector<std::string>> lanAddresses() {
    auto ifaces = iface::ReadSystemInterfaces();
    if (!ifaces) return ifaces.Err();
    std::vector<std::string> out;
    for (const iface::Interface& i : *ifaces) {
        for (const netip::Prefix& p : i.Addresses) {
            const netip::Addr& ip = p.Address();
            if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
            out.push_back(ip.String());
        }
    }
    return out;
}

}  // namespace

Result<HostsPtr> parseHosts(const RawConfig& cfg) {
    auto tree = std::make_shared<resolver::Hosts>();
    if (Error err =
            tree->Insert("localhost", resolver::HostValue{false, {*netip::ParseAddr("127.0.0.1")}, {}})) {
        log::Errorln("insert localhost to host error: %s", err.Message());
    }
    if (cfg.Hosts) {
        for (const auto& [domain, anyValue] : *cfg.Hosts) {
            auto texts = toStringSlice(anyValue);
            if (!texts) return texts.Err();
            std::vector<std::string> values = std::move(*texts);
            // The word counts only when it stands alone; in a longer list it is passed on as
            // ordinary text. If the interfaces can't be read, values keeps the word and goes on to
            // NewHostValue.
            if (values.size() == 1 && values[0] == "lan") {
                if (auto lan = lanAddresses()) {
                    values = std::move(*lan);
                } else {
                    log::Errorln("insert lan to host error: %s", lan.Err().Message());
                }
            }
            auto value = resolver::NewHostValue(values);
            if (!value) return gofmt::Errorf("%s is not a valid value", defaultText(anyValue));
            // Both are copied out first because the insert below moves the value away.
            const bool alias = value->IsDomain;
            const std::string target = value->Domain;
            if (tree->Insert(domain, std::move(*value))) continue;  // not a domain pattern
            if (alias) {
                // The table now holds this entry, so a chain that reaches it comes round again.
                std::set<std::string> visited{domain};
                std::string cur = target;
                while (true) {
                    // With a -> b inserted first, b is not yet in the table and the walk stops.
                    // Inserting b -> a then goes from a back to b, which is already in visited, so
                    // the error names b.
                    if (!visited.insert(cur).second) {
                        return gofmt::Errorf("%s, there is a cycle in domain name mapping", domain);
                    }
                    auto [found, isAlias] = tree->Search(cur, true);
                    if (!found || !isAlias) break;
                    cur = found->Domain;
                }
            }
        }
    }
    tree->Optimize();
    return tree;
}

}  // namespace core::config
