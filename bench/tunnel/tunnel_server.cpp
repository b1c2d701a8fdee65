// Listens on 127.0.0.1:<listen-port> and hands every accepted connection to the tunnel, as a tunnel
// inbound with a fixed destination would: host "bench.test" (in the hosts table as 127.0.0.1) and
// 127.0.0.1:<target-port>. The tunnel matches it, dials DIRECT, tracks and relays it, until killed.
//
//   tunnel_bench_server LISTEN-PORT TARGET-PORT [none|rules]
//
// none (the default): no rules, so every connection falls through to DIRECT. rules: 1,000 rules that
// all miss (DOMAIN-SUFFIX, IP-CIDR and a RULE-SET of 3,000 domains) before MATCH,DIRECT, so each
// connection walks the whole list.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/resolver/hosts_table.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/log/log.h"
#include "core/engine/rules/common/base.h"
#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/rule_provider.h"
#include "core/engine/tunnel/tunnel.h"

using namespace core;

namespace {

constexpr const char* kHost = "bench.test";

Result<constant::RulePtr> parseLine(const std::string& line) {
    auto p = rules::common::ParseRulePayload(line, true);
    return rules::ParseRule(p.RuleType, p.Payload, p.Target, p.Params, nullptr);
}

// 500 DOMAIN-SUFFIX, 498 IP-CIDR, one RULE-SET, MATCH: none of them takes the bench's connections.
Error installRules() {
    std::vector<std::string> payload;
    for (int i = 0; i < 3000; ++i) payload.push_back("+.set" + std::to_string(i) + ".example");
    auto set = rules::provider::NewInlineProvider("bench-set", constant::provider::RuleBehavior::Domain,
                                                  std::move(payload), rules::ParseRule);
    auto providers = std::make_shared<std::map<std::string, constant::provider::RuleProviderPtr>>();
    (*providers)["bench-set"] = set;

    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i)
        lines.push_back("DOMAIN-SUFFIX,suffix" + std::to_string(i) + ".example,REJECT");
    for (int i = 0; i < 498; ++i)
        lines.push_back("IP-CIDR,10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                        ".0/24,REJECT,no-resolve");
    lines.push_back("RULE-SET,bench-set,REJECT");
    lines.push_back("MATCH,DIRECT");
    std::vector<constant::RulePtr> list;
    for (const std::string& l : lines) {
        Result<constant::RulePtr> r = parseLine(l);
        if (!r) return errors::New(l + ": " + r.Err().Message());
        list.push_back(*r);
    }
    tunnel::UpdateRules(std::move(list), nullptr, providers);
    return Error();
}

Error installHosts() {
    Result<resolver::HostValue> v = resolver::NewHostValue({"127.0.0.1"});
    if (!v) return v.Err();
    auto hosts = std::make_shared<resolver::Hosts>();
    if (Error err = hosts->Insert(kHost, std::move(*v))) return err;
    resolver::SetDefaultHosts(hosts);
    return Error();
}

tunnel::ProxyMap builtinProxies() {
    auto m = std::make_shared<std::map<std::string, constant::ProxyPtr>>();
    auto add = [&](constant::ProxyAdapterPtr a) {
        std::string name = a->Name();
        (*m)[name] = adapter::NewProxy(std::move(a));
    };
    add(adapter::outbound::NewDirect());
    add(adapter::outbound::NewReject());
    return m;
}

// What a tunnel inbound with this fixed destination hands over.
runtime::Task<void> handle(net::ConnPtr c, netip::Addr lo, uint16_t target, uint16_t listenPort) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::Tunnel;
    m->Host = kHost;
    m->DstIP = lo;
    m->DstPort = target;
    if (net::AddrPtr remote = c->RemoteAddr()) {
        if (auto ap = remote->AddrPort()) {
            m->SrcIP = ap->Address();
            m->SrcPort = ap->Port();
        }
    }
    m->InIP = lo;
    m->InPort = listenPort;
    m->InName = "bench";
    co_await tunnel::DefaultTunnel()->HandleTCPConn(std::move(c), std::move(m));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LISTEN-PORT TARGET-PORT [none|rules]\n", argv[0]);
        return 2;
    }
    const bool withRules = argc > 3 && std::string(argv[3]) == "rules";
    // A line per connection would measure the log's sink, not the tunnel.
    log::SetLevel(log::LogLevel::kWarning);
    tunnel::Install();
    tunnel::UpdateProxies(builtinProxies(), nullptr);
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    for (Error err : {installHosts(), withRules ? installRules() : Error()}) {
        if (err) {
            std::fprintf(stderr, "%s\n", err.Message().c_str());
            return 1;
        }
    }
    tunnel::OnRunning();

    auto lo = *netip::ParseAddr("127.0.0.1");
    auto ln = net::ListenTCP(netip::AddrPort(lo, static_cast<uint16_t>(std::atoi(argv[1]))));
    if (!ln) {
        std::fprintf(stderr, "%s\n", ln.Err().Message().c_str());
        return 1;
    }
    const auto target = static_cast<uint16_t>(std::atoi(argv[2]));
    const uint16_t listenPort = (*ln)->Addr()->AddrPort()->Port();
    net::ConnHandler handler = [lo, target, listenPort](net::ConnPtr c) {
        return handle(std::move(c), lo, target, listenPort);
    };
    runtime::RunSync([&]() -> runtime::Task<void> {
        Error err = co_await net::Serve(*ln, handler);
        std::fprintf(stderr, "%s\n", err.Message().c_str());
    });
    return 0;
}
