#pragma once

// What the package's tests share: message helpers, a resolv.conf of their own, and a system
// resolver that never leaves the machine (installed for every test binary of the package).

#include <fstream>
#include <string>
#include <vector>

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
