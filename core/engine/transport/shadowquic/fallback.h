#pragma once

// The clients that failed the JLS check, relayed to the real site (the upstream) datagram by
// datagram: each client address gets a socket of its own towards the site, and the site's answers
// go back from the listener's socket, at most the rate limit (bits per second, 0: none) towards
// each client. A client silent for IdleTimeout is let go.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/engine/common/quic/quic.h"

namespace core::shadowquic {

using runtime::Task;

class FallbackRelay : public std::enable_shared_from_this<FallbackRelay> {
  public:
    // A socket towards the site, and the site's address to write to.
    using OpenFunc = std::function<Result<std::pair<net::PacketConnPtr, net::AddrPtr>>()>;
    static constexpr size_t MaxClients = 1024;
    static constexpr size_t MaxQueued = 64;  // datagrams waiting for the site's socket, per client
    static constexpr auto IdleTimeout = std::chrono::seconds(60);

    static std::shared_ptr<FallbackRelay> New(OpenFunc open, uint64_t rateBps);
    // For quic::TlsConfig::refusedClient.
    quic::RefusedClientFunc Handler();
    // Ends every relay; later datagrams are refused.
    void Close();
    size_t Clients() const;

  private:
    struct Client;
    FallbackRelay(OpenFunc open, uint64_t rateBps) : open_(std::move(open)), rateBps_(rateBps) {}
    bool take(std::span<const uint8_t> datagram, const net::AddrPtr& from, const net::PacketConnPtr& socket,
              bool refused);
    Task<void> toSite(std::shared_ptr<Client> c);
    Task<void> toClient(std::shared_ptr<Client> c);
    void end(const std::shared_ptr<Client>& c);

    OpenFunc open_;
    uint64_t rateBps_;
    mutable std::mutex mu_;  // guards clients_, closed_
    std::unordered_map<std::string, std::shared_ptr<Client>> clients_;
    bool closed_ = false;
};

}  // namespace core::shadowquic
