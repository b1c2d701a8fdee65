/*
 * Prepares a connection's metadata for rule matching and starts the match. Literal addresses are
 * normalised and names restored first; resolveMetadata then handles the cases that need no rules
 * and hands the rest to match. Rule callbacks are synchronous and can't wait for DNS or a process
 * search, so they only record a request in Lookups, which runLookups later carries out as a
 * coroutine. The metadata object is changed in place throughout.
 */
#include <filesystem>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/internal.h"

namespace core::tunnel {

void fixMetadata(constant::Metadata& metadata) {
    if (metadata.DstIP.IsValid() && metadata.DstIP.Is4In6()) metadata.DstIP = metadata.DstIP.Unmap();
    Result<netip::Addr> ip = netip::ParseAddr(metadata.Host);
    if (!ip) return;
    metadata.DstIP = ip->Unmap();
    metadata.Host.clear();
}

// Only a connection known by address alone qualifies. A true result also guarantees that a default
// enhancer was set at that moment.
bool needLookupIP(const constant::Metadata& metadata) {
    resolver::EnhancerPtr e = resolver::DefaultEnhancer();
    return e && e->MappingEnabled() && metadata.Host.empty() && metadata.DstIP.IsValid();
}

// Returns an error only for a fake address without a record. A fake address is exchanged for its
// name; a real one keeps its address unless the hosts table supplies another.
Error preHandleMetadata(constant::Metadata& metadata) {
    std::shared_ptr<const resolver::Hosts> hosts = resolver::DefaultHosts();
    if (needLookupIP(metadata)) {
        resolver::EnhancerPtr e = resolver::DefaultEnhancer();
        auto [host, found] = e->FindHostByIP(metadata.DstIP);
        if (found) {
            metadata.Host = host;
            metadata.DNSMode = constant::DNSMode::RedirHost;
            if (e->IsFakeIP(metadata.DstIP)) {
                // Clearing the address forces later steps to work from the name, since nothing can
                // be dialled at a fake address.
                metadata.DstIP = netip::Addr();
                metadata.DNSMode = constant::DNSMode::FakeIP;
            } else if (hosts) {
                auto [value, ok] = hosts->Search(metadata.Host, false);
                if (ok && value) {
                    if (Result<netip::Addr> ip = value->RandIP()) metadata.DstIP = *ip;
                } else if (value && value->IsDomain) {
                    metadata.Host = value->Domain;
                }
            }
        } else if (e->IsFakeIP(metadata.DstIP)) {
            return errors::New("fake DNS record " + metadata.DstIP.String() + " missing");
        }
    } else if (hosts && !metadata.Host.empty()) {
        auto [value, ok] = hosts->Search(metadata.Host, true);
        if (ok && value && value->IsDomain) metadata.Host = value->Domain;
    }
    return Error();
}

// Must refuse under the same condition and with the same message as preHandleMetadata, but it
// leaves the metadata unchanged, so callers need no copy. Keep the two in step.
Error preHandleRefusal(const constant::Metadata& metadata) {
    if (!needLookupIP(metadata)) return Error();
    resolver::EnhancerPtr e = resolver::DefaultEnhancer();
    if (!e->FindHostByIP(metadata.DstIP).second && e->IsFakeIP(metadata.DstIP))
        return errors::New("fake DNS record " + metadata.DstIP.String() + " missing");
    return Error();
}

// Follows the chain of selected outbounds from the named one, testing each before unwrapping it.
// The limit of 64 steps ends the walk even if groups refer back to each other.
bool checkPassRule(const ProxyMap& proxies, const constant::Metadata& metadata, std::string_view name) {
    auto it = proxies->find(std::string(name));
    if (it == proxies->end()) return false;
    constant::ProxyAdapterPtr adapter = it->second;
    for (int depth = 0; adapter && depth < 64; ++depth) {
        if (adapter->Type() == constant::AdapterType::PassRule) return true;
        adapter = adapter->Unwrap(metadata, false);
    }
    return false;
}

// Failure is only logged and leaves the process fields as they were, so process rules then see no
// match.
Task<void> findProcess(constant::Metadata& metadata) {
    std::string network;
    switch (metadata.NetWork) {
        case constant::NetWork::TCP:
            network = "tcp";
            break;
        case constant::NetWork::UDP:
            network = "udp";
            break;
        case constant::NetWork::All:
            network = "all";
            break;
        default:
            network = "invalid";
    }
    netip::Addr src = metadata.SrcIP;
    uint16_t port = metadata.SrcPort;
    // The source socket is connected to the inbound's address: another one on the same local port
    // (such as the core's own dial out of it) is not this connection.
    netip::AddrPort peer = metadata.InIP.IsValid() && metadata.InPort != 0
                               ? netip::AddrPort(metadata.InIP, metadata.InPort)
                               : netip::AddrPort();
    // Captures copies, so the search holds no reference to the metadata while it runs.
    auto lookup = [network, src, port, peer] { return process::FindProcessName(network, src, port, peer); };
    Result<process::ProcessInfo> info = co_await runtime::Blocking(lookup);
    if (!info) {
        std::string who = !metadata.Host.empty()     ? metadata.Host
                          : metadata.DstIP.IsValid() ? metadata.DstIP.String()
                                                     : std::string("<nil>");
        log::Debugln("[Process] find process error for %s: %v", who, info.Err().Message());
        co_return;
    }
    metadata.Process = std::filesystem::path(info->path).filename().string();
    metadata.ProcessPath = info->path;
    metadata.Uid = info->uid;
    // A package name, where one is found, replaces the executable's file name, but ProcessPath
    // keeps the full path.
    if (Result<std::string> pkg = process::FindPackageName(metadata)) metadata.Process = *pkg;
}

// Carries out what the rule callbacks asked for. Each request flag is cleared before its lookup is
// awaited, so one request leads to one lookup.
Task<void> runLookups(constant::Metadata& metadata, Lookups& lookups) {
    lookups.deferred = false;
    if (lookups.wantResolve) {
        lookups.wantResolve = false;
        // Set before the result is known: a name that fails to resolve is not asked for again by
        // later rules.
        lookups.resolved = true;
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), resolver::DNSTimeout);
        Result<netip::Addr> ip =
            co_await resolver::ResolveIPWithResolver(ctx, metadata.Host, resolver::DefaultResolver());
        cancel();
        if (!ip) {
            log::Debugln("[DNS] resolve %s error: %s", metadata.Host, ip.Err().Message());
        } else {
            log::Debugln("[DNS] %s --> %s", metadata.Host, ip->String());
            metadata.DstIP = *ip;
        }
    }
    if (lookups.wantProcess) {
        lookups.wantProcess = false;
        co_await findProcess(metadata);
    }
}

Task<Choice> resolveMetadata(constant::MetadataPtr metadata) {
    std::shared_ptr<const Config> config = CurrentConfig();
    // Comes before any lookup, so a forced proxy costs neither a DNS query nor a process search.
    if (!metadata->SpecialProxy.empty()) {
        auto it = config->proxies->find(metadata->SpecialProxy);
        if (it == config->proxies->end()) {
            co_return Choice{nullptr, nullptr, errors::New("proxy " + metadata->SpecialProxy + " not found")};
        }
        co_return Choice{it->second, nullptr, Error()};
    }

    Lookups lookups;
    lookups.processPending = metadata->Type != constant::Type::Inner;
    std::shared_ptr<const resolver::Hosts> hosts = resolver::DefaultHosts();
    if (hosts && !metadata->Host.empty()) {
        auto [value, ok] = hosts->Search(metadata->Host, false);
        if (ok && value) {
            if (Result<netip::Addr> ip = value->RandIP()) {
                // An address from the hosts table counts as resolved, which keeps the callback
                // below from requesting DNS.
                metadata->DstIP = *ip;
                lookups.resolved = true;
            }
        }
    }

    // Raw pointers suffice because this coroutine keeps both objects alive until match has
    // finished.
    constant::Metadata* m = metadata.get();
    Lookups* l = &lookups;
    constant::RuleMatchHelper helper;
    helper.Deferred = &lookups.deferred;
    // Never resolves by itself: it records the wish and raises deferred. Without a name, with an
    // address present, or after an earlier attempt it does nothing.
    helper.ResolveIP = [m, l] {
        if (l->resolved || m->Host.empty() || m->DstIP.IsValid()) return;
        l->wantResolve = true;
        l->deferred = true;
    };
    ProxyMap proxies = config->proxies;
    helper.CheckPassRule = [proxies, m](std::string_view name) { return checkPassRule(proxies, *m, name); };

    switch (FindProcessMode()) {
        case process::FindProcessMode::always:
            if (lookups.processPending) {
                lookups.processPending = false;
                co_await findProcess(*metadata);
            }
            break;
        case process::FindProcessMode::off:
            break;
        // The search waits until a rule asks for the process, and processPending limits it to one
        // per connection.
        default:
            helper.FindProcess = [l] {
                if (!l->processPending) return;
                l->processPending = false;
                l->wantProcess = true;
                l->deferred = true;
            };
    }

    TunnelMode mode = Mode();
    // These modes pick a fixed outbound by name and skip the rules. An "always" process search has
    // already run by now, while a deferred one never starts.
    if (mode == TunnelMode::Global || mode == TunnelMode::Direct) {
        std::string name = mode == TunnelMode::Global ? "GLOBAL" : "DIRECT";
        auto it = config->proxies->find(name);
        if (it == config->proxies->end())
            co_return Choice{nullptr, nullptr, errors::New("proxy " + name + " not found")};
        co_return Choice{it->second, nullptr, Error()};
    }
    co_return co_await match(*config, metadata, std::move(helper), lookups);
}

}  // namespace core::tunnel
