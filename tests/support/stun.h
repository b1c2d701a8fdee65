#pragma once

// coturn answering STUN only, on a UDP port of the loopback, for the realm client's tests.

#include <memory>
#include <string>

#include "tests/support/peer.h"

namespace tests::support {

class StunPeer {
  public:
    // Null when turnserver is not installed or does not come up.
    static std::unique_ptr<StunPeer> Start() {
        std::string turn = FindProgram("turnserver");
        if (turn.empty()) return nullptr;
        auto s = std::unique_ptr<StunPeer>(new StunPeer());
        auto p = Process::Start({turn, "-n", "--no-cli", "--stun-only", "--no-tls", "--no-dtls",
                                 "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(s->port_),
                                 "--log-file=stdout", "--simple-log",
                                 "--pidfile=" + (s->dir_.Path() / "turn.pid").string(),
                                 "--userdb=" + (s->dir_.Path() / "turndb").string()},
                                (s->dir_.Path() / "turn.log").string());
        if (!p) return nullptr;
        s->process_ = std::move(*p);
        if (!WaitForUdpPort(s->port_)) return nullptr;
        return s;
    }
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    StunPeer() = default;
    TempDir dir_;
    uint16_t port_ = FreeUDPPort();
    Process process_;
};

}  // namespace tests::support
