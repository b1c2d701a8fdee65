#pragma once

// The Hysteria v1 client: one QUIC connection, opened on first use and again once it has died,
// authenticated by a hello on a control stream that also tells the rate this side may send at;
// TCP connections each on a stream of their own, UDP sessions as a stream (their lifeline) plus QUIC
// datagrams, fragmented past the datagram size.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/transport/hysteria/protocol.h"

namespace core::hysteria {

using runtime::ContextPtr;

struct ClientConfig {
    // Makes the QUIC connection: the packet layer (obfuscation, disguise, hopping), TLS, QUIC.
    std::function<Task<Result<quic::ConnectionPtr>>(ContextPtr)> Dial;
    uint64_t SendBPS = 0;
    uint64_t RecvBPS = 0;
    std::string Auth;
    bool FastOpen = false;
    // How long the control stream may take to open and the server's hello to come.
    std::chrono::nanoseconds HelloTimeout = std::chrono::seconds(10);
    // Called when the server accepts the hello, with the rate it grants this side's sending.
    std::function<void(quic::Connection&, uint64_t sendBPS)> Congestion;
};

class clientSession;

class Client : public std::enable_shared_from_this<Client> {
  public:
    static std::shared_ptr<Client> New(ClientConfig config);
    ~Client();
    // A stream to host:port through the server.
    Task<Result<net::ConnPtr>> DialTCP(ContextPtr ctx, std::string host, uint16_t port);
    // A UDP session: WriteTo's address is the target, ReadFrom's the answer's source.
    Task<Result<net::PacketConnPtr>> DialUDP(ContextPtr ctx);
    // Closes the connection with code 0; later dials fail with "closed".
    Error Close();

  private:
    explicit Client(ClientConfig config) : config_(std::move(config)) {}
    Task<Result<std::shared_ptr<clientSession>>> connect(ContextPtr ctx);
    struct opened {
        std::shared_ptr<clientSession> session;
        quic::StreamPtr stream;
    };
    Task<Result<opened>> openStream(ContextPtr ctx);

    ClientConfig config_;
    runtime::AsyncMutex reconnectMu_;  // one stream opening or reconnection at a time
    std::mutex mu_;                    // guards current_ and closed_
    std::shared_ptr<clientSession> current_;
    bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

extern const Error ErrClientClosed;  // "closed"

}  // namespace core::hysteria
