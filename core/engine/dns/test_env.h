#pragma once

// What the package's tests share: message helpers, a resolv.conf of their own, and a system
// resolver that never leaves the machine (installed for every test binary of the package).

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/resolver.h"
#include "tests/support/peer.h"

namespace core::dns::testenv {

inline ContextPtr Bg() { return runtime::Context::Background(); }

inline dnsmsg::RR A(const std::string& name, const char* ip, uint32_t ttl) {
    return dnsmsg::NewA({name, dnsmsg::TypeA, dnsmsg::ClassINET, ttl}, *netip::ParseAddr(ip));
}
inline dnsmsg::RR AAAA(const std::string& name, const char* ip, uint32_t ttl) {
    return dnsmsg::NewAAAA({name, dnsmsg::TypeAAAA, dnsmsg::ClassINET, ttl}, *netip::ParseAddr(ip));
}
inline Msg Query(const std::string& name, uint16_t qtype) {
    Msg m;
    m.SetQuestion(name, qtype);
    return m;
}
inline NameServer Server(const std::string& addr, const std::string& net = "") {
    NameServer ns;
    ns.Net = net;
    ns.Addr = addr;
    return ns;
}

// One A query with the given id; a timeout of 0 leaves the caller's context open.
inline Result<Msg> Ask(const dnsClientPtr& c, const std::string& name, uint16_t id,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    return runtime::RunSync([&]() -> Task<Result<Msg>> {
        Msg q = Query(name, dnsmsg::TypeA);
        q.Id = id;
        ContextPtr ctx = Bg();
        runtime::CancelFunc cancel;
        if (timeout.count() > 0) std::tie(ctx, cancel) = runtime::WithTimeout(Bg(), timeout);
        Result<Msg> r = co_await c->ExchangeContext(ctx, q);
        if (cancel) cancel();
        co_return r;
    });
}

// "id=N" and the addresses of the answer, or the error.
inline std::string Show(const Result<Msg>& r) {
    if (!r) return r.Err().Message();
    std::string out = "id=" + std::to_string(r->Id);
    for (const auto& ip : msgToIP(*r)) out += " " + ip.String();
    return out;
}

// Points the system client at a file listing the servers, on a port where nothing listens.
class ScopedResolvConf {
  public:
    explicit ScopedResolvConf(const std::vector<std::string>& servers)
        : port_(std::to_string(tests::support::FreePort())) {
        std::ofstream f(dir_.Path() / "resolv.conf");
        for (const auto& s : servers) f << "nameserver " << s << "\n";
        detail::SetResolvConf((dir_.Path() / "resolv.conf").string(), port_);
    }
    ~ScopedResolvConf() { detail::SetResolvConf((dir_.Path() / "none").string(), port_); }
    const std::string& Port() const { return port_; }

  private:
    tests::support::TempDir dir_;
    std::string port_;
};

}  // namespace core::dns::testenv
