#pragma once

// coturn answering STUN only, on a UDP port of the loopback, for the realm client's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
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
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // Binding request, no attributes, the magic cookie, a transaction id of our own.
        const uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 'z', 'v',
                                     's',  't',  'u',  'n',  'p',  'r',  'o',  'b',  'e', '!'};
        bool answered = false;
        for (auto until = std::chrono::steady_clock::now() + kPeerStartLimit;
             !answered && std::chrono::steady_clock::now() < until;) {
            (void)::sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, 1000) <= 0) continue;
            uint8_t answer[512];
            const ssize_t n = ::recv(fd, answer, sizeof(answer), 0);
            answered = n >= 20 && answer[0] == 0x01 && answer[1] == 0x01 &&
                       std::memcmp(answer + 8, request + 8, 12) == 0;
        }
        ::close(fd);
        return answered;
    }

    TempDir dir_;
    uint16_t port_ = FreeUDPPort();
    Process process_;
};

}  // namespace tests::support
