#pragma once

// The ShadowQuic client: one QUIC connection, dialled on first use and again after it ends, whose
// server has proved itself through JLS (ClientTLS) before it carries anything; every TCP connection a bidirectional stream that opens
// with its request, every UDP association a stream of control records with its packets beside it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/transport/shadowquic/extension.h"
#include "core/engine/transport/shadowquic/udp.h"

namespace core::shadowquic {

using DialFunc = std::function<Task<Result<quic::ConnectionPtr>>(runtime::ContextPtr)>;

struct ClientOption {
    DialFunc Dial;  // over ClientTLS
    bool UDPOverStream = false;
    // Rates for the Brutal negotiation, bytes per second; both 0: none.
    uint64_t SendBPS = 0, ReceiveBPS = 0;
    // What a negotiation decided for a connection.
    std::function<void(quic::Connection&, const BrutalChoice&)> Congestion;
};

extern const Error ErrNilDial;  // "shadowquic: dial function is nil"

class Client {
  public:
    explicit Client(ClientOption option) : option_(std::move(option)) {}
    ~Client() { (void)Close(); }
    Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx, const constant::Metadata& metadata);
    Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx);
    // For good: later calls fail with the closed-connection error.
    Error Close();

  private:
    Task<Result<connStatePtr>> getConn(runtime::ContextPtr ctx);

    ClientOption option_;
    runtime::AsyncMutex dialMu_;  // one dial at a time
    std::mutex mu_;               // guards conn_, closed_
    connStatePtr conn_;
    bool closed_ = false;
};

// The client's side of the negotiation on conn: asks for rx, decides from the answer; none when it
// fails (the connection keeps what it has).
Task<std::optional<BrutalChoice>> NegotiateBrutal(quic::ConnectionPtr conn, uint64_t tx, uint64_t rx);

}  // namespace core::shadowquic
