#pragma once

// What the rest of the core sees of TUIC: the pool of clients of one outbound (the least loaded one
// serves each request; a new one is made when the chosen one has spent its stream budget) and the
// server that accepts QUIC connections on one UDP socket and hands their streams and datagrams to
// the handler of their protocol version.

#include <array>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/engine/common/quic/quic.h"
#include "core/engine/transport/tuic/types/client.h"
#include "core/engine/transport/tuic/types/types.h"
#include "core/engine/transport/tuic/v4/client.h"
#include "core/engine/transport/tuic/v5/client.h"

namespace core::tuic {

inline constexpr size_t PacketOverHeadV4 = 27;
inline constexpr size_t PacketOverHeadV5 = 29;
inline constexpr size_t MaxFragSizeV5 = 1168;

class PoolClient : public std::enable_shared_from_this<PoolClient> {
  public:
    static std::shared_ptr<PoolClient> NewPoolClientV4(tuic_v4::ClientOption option,
                                                       tuic_types::DialFunc dialFn);
    static std::shared_ptr<PoolClient> NewPoolClientV5(tuic_v5::ClientOption option,
                                                       tuic_types::DialFunc dialFn);

    runtime::Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx,
                                                    const constant::Metadata& metadata);
    runtime::Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx,
                                                           const constant::Metadata& metadata);
    // The clients in list order, front first (for tests).
    std::vector<tuic_types::ClientPtr> Clients(bool udp);
    // How long a client with no open stream may stay unused before a request retires it.
    static constexpr std::chrono::minutes kIdleRetire{30};
    // The clock of last visits and retirement (tests replace it).
    static std::function<std::chrono::steady_clock::time_point()> Now;

  private:
    // Makes a client of the pool's version for the TCP or the UDP list.
    using NewClientFn = std::function<tuic_types::ClientPtr(bool udp)>;
    explicit PoolClient(NewClientFn make) : make_(std::move(make)) {}
    tuic_types::ClientPtr getClient(bool udp);
    tuic_types::ClientPtr newClient(bool udp);

    NewClientFn make_;
    std::mutex tcpMu_;  // guards tcpClients_
    std::list<tuic_types::ClientPtr> tcpClients_;
    std::mutex udpMu_;  // guards udpClients_
    std::list<tuic_types::ClientPtr> udpClients_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

struct ServerOption {
    tuic_types::HandleTcpFn HandleTcpFn;
    tuic_types::HandleUdpFn HandleUdpFn;
    quic::TlsConfig TlsConfig;
    quic::Config QuicConfig;
    std::vector<std::array<uint8_t, 32>> Tokens;           // version 4
    std::map<std::array<uint8_t, 16>, std::string> Users;  // version 5
    std::string CongestionController;
    int CWND = 0;
    std::string BBRProfile;
    std::chrono::nanoseconds AuthenticationTimeout = std::chrono::seconds(3);
    int MaxUdpRelayPacketSize = 1500;
};

class Server {
  public:
    // Listens on pc (owned from now on); the congestion controller named in option applies to every
    // accepted connection.
    static Result<std::shared_ptr<Server>> NewServer(ServerOption option, net::PacketConnPtr pc);
    ~Server();
    // Accepts until accepting fails, and gives that error.
    runtime::Task<Error> Serve();
    Error Close();
    // Closes every connection and the socket before it returns.
    void CloseAll();
    // Closes every connection and the socket, and returns once they are.
    runtime::Task<void> Shutdown();
    net::AddrPtr Addr() const;
    // How many streams and datagrams a connection may have in progress before it authenticates;
    // more are dropped (a stream closed) until the judgement.
    static size_t MaxEarlyRequests;

  private:
    Server() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace core::tuic
