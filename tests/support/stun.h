#pragma once

// coturn answering STUN only, on a UDP port of the loopback, for the realm client's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/engine/transport/hysteria2/realm.h"
#include "tests/support/datagrams.h"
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
        if (!WaitForUdpPort(s->port_) || !Answers(s->port_)) return nullptr;
        return s;
    }
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    StunPeer() = default;

    // Whether a binding request to the port gets coturn's answer, asked each second for as long as
    // a peer may take to come up: the port is bound well before a loaded machine's coturn answers.
    static bool Answers(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return false;
        sockaddr_in to = LoopbackSockaddr(port);
        const core::hysteria2::StunTxID tx{'z', 'v', 's', 't', 'u', 'n', 'p', 'r', 'o', 'b', 'e', '!'};
        const auto request = core::hysteria2::StunBindingRequest(tx);
        bool answered = false;
        StrayDatagrams strays;
        for (auto until = std::chrono::steady_clock::now() + kPeerStartLimit;
             !answered && std::chrono::steady_clock::now() < until;) {
            (void)::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            char answer[512];
            const ssize_t n = ReceiveFromPeer(fd, reinterpret_cast<sockaddr*>(&to), answer,
                                              std::chrono::seconds(1), strays);
            answered = n > 0 && core::hysteria2::ParseStunBindingResponse(
                                    std::span(reinterpret_cast<const uint8_t*>(answer), size_t(n)), tx)
                                    .has_value();
        }
        ::close(fd);
        return answered;
    }

    TempDir dir_;
    uint16_t port_ = FreeUDPPort();
    Process process_;
};

}  // namespace tests::support
