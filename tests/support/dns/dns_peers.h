#pragma once

// DNS peers for tests: dnsmasq and unbound on 127.0.0.1 with a free port and local data, and the
// kdig and dig clients. Everything stops with its handle; nothing leaves the loopback.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer.h"

namespace tests::dns {

// Why the peers cannot run here (a program missing); empty when they can.
std::string Unsupported();

class Peer {
  public:
    uint16_t Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& Log() const { return log_; }

  protected:
    support::TempDir dir_;
    support::Process proc_;
    uint16_t port_ = 0;
    std::string log_;
};

// dnsmasq answering from its options ("--address=/a.example/10.0.0.1", "--server=127.0.0.1#5300",
// "--log-queries", ...); no system files are read. Elsewhere than on 127.0.0.1 (in a network
// namespace, through prefix "ip netns exec NAME") it is not waited for.
class Dnsmasq : public Peer {
  public:
    static std::unique_ptr<Dnsmasq> Start(const std::vector<std::string>& options,
                                          const std::string& listen = "127.0.0.1", uint16_t port = 0,
                                          const std::vector<std::string>& prefix = {});
};

// unbound serving local data (each entry one "local-data:" text such as "a.example. 60 IN A
// 10.0.0.1"); it asks nobody else.
class Unbound : public Peer {
  public:
    static std::unique_ptr<Unbound> Start(const std::vector<std::string>& localData);
};

// Runs kdig or dig with the arguments and gives what it printed (stdout and stderr).
std::string Kdig(const std::vector<std::string>& args);
std::string Dig(const std::vector<std::string>& args);

}  // namespace tests::dns
