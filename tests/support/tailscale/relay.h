#pragma once

// A relay of the tailnet node's wire (core/engine/transport/tailscale/relay.h) for its tests, on
// 127.0.0.1 with a thread of its own: it challenges each connection, checks the node's proof, and
// passes datagrams between the nodes that proved their keys. A bad proof or a malformed frame
// ends the connection. Its UDP port of the same number answers address queries.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "core/engine/transport/tailscale/relay.h"

namespace tests::tailscale {

class RelayServer {
  public:
    RelayServer();
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string PublicKeyBase64() const;
    // Datagrams passed from one node to another, counted before the write: one a node got is in.
    uint64_t Forwarded() const { return forwarded_.load(); }
    // Connections that proved their node's key.
    uint64_t Authenticated() const { return authenticated_.load(); }
    // Connections ended for a bad proof or a malformed frame.
    uint64_t Refused() const { return refused_.load(); }

  private:
    void loop();
    core::tailscale::relay::Key priv_{}, pub_{};
    int listen_ = -1, udp_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<uint64_t> forwarded_{0}, authenticated_{0}, refused_{0};
    std::thread thread_;
};

}  // namespace tests::tailscale
