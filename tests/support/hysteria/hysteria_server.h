#pragma once

// A Hysteria v1 server for tests only, written from the protocol's layouts (there is no Debian
// Hysteria): QUIC with ALPN "hysteria" on 127.0.0.1, the hello with one auth text and a rate cap,
// TCP requests dialled and relayed, UDP sessions relayed with fragments both ways. Its packet layer
// is plain, XPlus, wechat-video or several ports read as one (for clients that hop). It runs on the
// runtime's loops of the test process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "tests/support/tls_peers.h"

namespace tests::hysteria {

struct ServerOptions {
    std::string auth;
    std::string obfs;       // XPlus key; empty: none
    bool wechat = false;    // the wechat-video disguise (with obfs when set)
    size_t ports = 1;       // how many ports serve the one listener
    uint64_t maxRecvBPS = 0;  // the most the server lets a client send; 0: what the client offers
    bool silent = false;      // reads the hello and never answers it
};

struct Stats {
    std::atomic<uint64_t> hellos{0}, refused{0}, tcp{0}, udpSessions{0}, datagramsIn{0}, fragmentsIn{0};
    // The rates of the last hello and what the server granted.
    std::atomic<uint64_t> clientSendBPS{0}, clientRecvBPS{0}, granted{0};
    // How many ports have carried client packets.
    std::atomic<uint64_t> portsUsed{0};
};

class Server {
  public:
    static core::Result<std::unique_ptr<Server>> Start(const support::TestPki& pki, ServerOptions options);
    ~Server();
    const std::vector<uint16_t>& Ports() const { return ports_; }
    uint16_t Port() const { return ports_.front(); }
    const Stats& Seen() const;

    struct State;

  private:
    Server() = default;
    std::shared_ptr<State> s_;
    std::vector<uint16_t> ports_;
};

}  // namespace tests::hysteria
