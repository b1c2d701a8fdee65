#pragma once

// The Hysteria 2 client: one QUIC connection, authenticated over HTTP/3, dialled on first use and
// again after it ends; TCP streams each on a bidirectional stream, UDP sessions over datagrams
// (fragmented past the UDP MTU, reassembled per session).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/engine/common/http3/http3.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/transport/hysteria2/protocol.h"

namespace core::hysteria2 {

using runtime::ContextPtr;

// What authentication decided about the connection's sending rate.
struct CongestionInfo {
    bool Brutal = false;  // Brutal at Tx bytes per second; otherwise BBR
    uint64_t Tx = 0;
};

struct ClientConfig {
    // Makes the QUIC connection to the server: socket, obfuscation, TLS and QUIC settings.
    std::function<Task<Result<quic::ConnectionPtr>>(ContextPtr)> Dial;
    std::string Auth;
    uint64_t MaxTx = 0;  // bytes per second; 0: unknown
    uint64_t MaxRx = 0;
    size_t UDPMTU = 1197;
    // Called once a connection is authenticated, with the rate it may send at.
    std::function<void(quic::Connection&, const CongestionInfo&)> Congestion;
};

extern const Error ErrUDPDisabled;  // "UDP not enabled"

class clientSession;

class Client : public std::enable_shared_from_this<Client> {
  public:
    static std::shared_ptr<Client> New(ClientConfig config);
    ~Client();
    // A proxied stream to address ("host:port").
    Task<Result<net::ConnPtr>> DialConn(ContextPtr ctx, std::string address);
    // A UDP session; WriteTo's address is the target, ReadFrom's the answer's source.
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx);
    void Close(Error reason);
    // The last authentication's verdict (for tests and logs).
    CongestionInfo LastCongestion() const;

  private:
    explicit Client(ClientConfig config) : config_(std::move(config)) {}
    Task<Result<std::shared_ptr<clientSession>>> session(ContextPtr ctx);

    ClientConfig config_;
    runtime::AsyncMutex dialMu_;  // one dial at a time
    mutable std::mutex mu_;       // guards current_, closed_, last_
    std::shared_ptr<clientSession> current_;
    bool closed_ = false;
    CongestionInfo last_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace core::hysteria2
