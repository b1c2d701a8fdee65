#pragma once

// The core's QUIC connections, on ngtcp2 with GnuTLS: a client over any packet connection, a server
// that hands out connections before their handshake ends, bidirectional and unidirectional streams
// (stream connections with deadlines), unreliable datagrams, close with a code and a reason, and the
// TLS exporter. A connection lives on the loop it was made on; its operations awaited from another
// loop hop there and back. The library headers stay in quic.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::quic {

using runtime::ContextPtr;
using runtime::Task;

// The QUIC library's congestion controllers; a connection's is fixed when it is made.
enum class Congestion : uint8_t { Default, Reno, Cubic, Bbr };

struct Config {
    std::chrono::nanoseconds handshakeIdleTimeout = std::chrono::seconds(10);
    std::chrono::nanoseconds maxIdleTimeout = std::chrono::seconds(30);
    std::chrono::nanoseconds keepAlivePeriod{0};  // 0: none
    uint64_t initialStreamReceiveWindow = 512 * 1024;
    uint64_t maxStreamReceiveWindow = 6 * 1024 * 1024;
    uint64_t initialConnectionReceiveWindow = 768 * 1024;
    uint64_t maxConnectionReceiveWindow = 15 * 1024 * 1024;
    int64_t maxIncomingStreams = 100;
    int64_t maxIncomingUniStreams = 100;
    bool enableDatagrams = false;
    uint64_t maxDatagramFrameSize = 65535;  // the largest DATAGRAM frame this side takes
    uint16_t initialPacketSize = 1252;      // also the largest UDP payload sent until the path allows more
    uint16_t maxPacketSize = 0;             // the most path MTU discovery may grow to; 0: initialPacketSize
    bool disablePathMTUDiscovery = false;
    Congestion congestion = Congestion::Default;
    bool allow0RTT = false;  // server: accept early data
};

// Resumption tickets and the server's transport parameters by server name, for 0-RTT dials. Safe for
// any task.
class SessionCache {
  public:
    struct Entry {
        std::vector<uint8_t> ticket;
        std::vector<uint8_t> transportParams;
    };
    void Put(const std::string& key, Entry e);
    bool Get(const std::string& key, Entry& out) const;

  private:
    mutable std::mutex mu_;  // guards entries_
    std::unordered_map<std::string, Entry> entries_;
};

// The encryption levels that carry TLS handshake messages (RFC 9001 section 4); Early is the 0-RTT
// secret's (client write, server read), which carries none.
enum class CryptoLevel : uint8_t { Initial, Handshake, Application, Early };

// What a connection offers a TLS backend of the caller's own: the backend hands over its handshake
// messages by level, each traffic secret as it is made, and the transport parameters. On the
// connection's loop only; the calls fail once the connection is gone.
class TlsBackendHost {
  public:
    virtual ~TlsBackendHost() = default;
    virtual Error WriteHandshake(CryptoLevel level, std::span<const uint8_t> data) = 0;
    // A traffic secret for reading (or writing) at the level, under a TLS 1.3 cipher suite.
    virtual Error SetReadSecret(CryptoLevel level, uint16_t cipherSuite, std::span<const uint8_t> secret) = 0;
    virtual Error SetWriteSecret(CryptoLevel level, uint16_t cipherSuite, std::span<const uint8_t> secret) = 0;
    // This side's quic_transport_parameters extension body, and the peer's when it arrives (a
    // server hands over the client's before it answers the hello).
    virtual std::vector<uint8_t> LocalTransportParams() = 0;
    virtual Error SetPeerTransportParams(std::span<const uint8_t> params) = 0;
    // Client: whether the dial asked for 0-RTT; the server's transport parameters kept with the
    // ticket, for the early streams, before the Early write secret; that the server refused the
    // early data (the streams opened in 0-RTT fail with ErrEarlyDataRejected).
    virtual bool EarlyDataWanted() const = 0;
    virtual Error SetEarlyTransportParams(std::span<const uint8_t> params) = 0;
    virtual void EarlyDataRejected() = 0;
    // The handshake ended: nil, or its error with the alert to send (0: none). refused: a server
    // that failed the client's hello before it wrote anything (the client may be handed on).
    virtual void HandshakeDone(Error err, uint8_t alert, bool refused) = 0;
};

// The TLS 1.3 handshake of one connection, run by the caller's own stack in place of GnuTLS.
class TlsBackend {
  public:
    virtual ~TlsBackend() = default;
    // Starts the handshake (a client writes its first flight); host outlives the backend's use of it.
    virtual Error Start(std::shared_ptr<TlsBackendHost> host) = 0;
    // Handshake bytes the peer sent at the level.
    virtual Error Receive(CryptoLevel level, std::span<const uint8_t> data) = 0;
    virtual std::string NegotiatedProtocol() const = 0;
    virtual Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const = 0;
    // The connection has ended: a handshake still waiting for bytes ends too.
    virtual void Abort() = 0;
};
using TlsBackendPtr = std::shared_ptr<TlsBackend>;
// Makes the backend of each new connection; remote is the peer's address.
using TlsBackendFactory = std::function<Result<TlsBackendPtr>(const net::AddrPtr& remote)>;

// Server: takes each datagram of a client whose hello the backend refused before answering, with the
// listener's socket to answer it from: the ones it had sent until then (refused true), then every
// later one from its address. False lets that address go (its next datagram is a new client's).
using RefusedClientFunc = std::function<bool(std::span<const uint8_t> datagram, const net::AddrPtr& from,
                                             const net::PacketConnPtr& socket, bool refused)>;

struct TlsConfig {
    // The caller's own TLS stack for the connections of this dial or listener; GnuTLS and the
    // fields below that configure it are not used then.
    TlsBackendFactory backend;
    RefusedClientFunc refusedClient;  // server, with backend
    std::string serverName;   // client: the name sent and checked
    bool disableSni = false;  // client: the ClientHello carries no name (it is still checked)
    std::vector<std::string> alpn;
    bool insecureSkipVerify = false;
    // Client: the check of the server's chain (DER, leaf first) that replaces the system pool and
    // name check when set; it runs with insecureSkipVerify too, as the caller's own checks. Server:
    // the check of a client's chain whenever the client sends one.
    std::function<Error(const std::vector<std::vector<uint8_t>>& chain)> verifyPeer;
    // Server: whether clients are asked for a certificate, and whether they must send one.
    enum class ClientAuth : uint8_t { None, Request, Require };
    ClientAuth clientAuth = ClientAuth::None;
    std::string caPem;  // client: trusted roots instead of the system's
    // Server: the certificate chain and key (PEM); client: an optional client certificate.
    std::string certificatePem, privateKeyPem;
    std::shared_ptr<SessionCache> sessionCache;  // client: tickets for resumption and 0-RTT
};

// "DATAGRAM frame too large (maximum: %d bytes)".
class DatagramTooLargeError final : public errors::ErrorNode {
  public:
    explicit DatagramTooLargeError(int64_t max) : MaxDatagramPayloadSize(max) {}
    std::string Message() const override;
    int64_t MaxDatagramPayloadSize;
};

// A connection closed with an application error code (by either side).
class ApplicationError final : public errors::ErrorNode {
  public:
    ApplicationError(uint64_t code, std::string reason, bool remote)
        : ErrorCode(code), ErrorMessage(std::move(reason)), Remote(remote) {}
    std::string Message() const override;
    uint64_t ErrorCode;
    std::string ErrorMessage;
    bool Remote;
};

// A connection closed with a transport error code, by the peer or by this side.
class TransportError final : public errors::ErrorNode {
  public:
    TransportError(uint64_t code, std::string reason, bool remote)
        : ErrorCode(code), ErrorMessage(std::move(reason)), Remote(remote) {}
    std::string Message() const override;
    uint64_t ErrorCode;
    std::string ErrorMessage;
    bool Remote;
};

// A stream reset or stopped by the peer (or cancelled here) with an application code.
class StreamError final : public errors::ErrorNode {
  public:
    StreamError(int64_t id, uint64_t code, bool remote) : StreamID(id), ErrorCode(code), Remote(remote) {}
    std::string Message() const override;
    int64_t StreamID;
    uint64_t ErrorCode;
    bool Remote;
};

extern const Error ErrIdleTimeout;       // "timeout: no recent network activity"
extern const Error ErrHandshakeTimeout;  // "timeout: handshake did not complete in time"
extern const Error ErrTooManyStreams;    // "too many open streams"
extern const Error ErrDatagramsOff;      // "datagram support disabled"
// What streams opened in 0-RTT fail with when the server refuses the early data.
extern const Error ErrEarlyDataRejected;  // "0-RTT rejected"

class Stream : public net::Conn {
  public:
    virtual int64_t StreamID() const = 0;
    // Stops reading with a code (STOP_SENDING); a pending and every later Read fails.
    virtual void CancelRead(uint64_t code) = 0;
    // Abandons sending with a code (RESET_STREAM).
    virtual void CancelWrite(uint64_t code) = 0;
    // Writes p and closes the sending side, the end in the packet that carries the last bytes (a
    // Write and then a CloseWrite send it in a packet of its own).
    virtual Task<net::IoResult> WriteAndCloseWrite(std::span<const uint8_t> p);
};
using StreamPtr = std::shared_ptr<Stream>;

// What a connection has sent and measured so far.
struct ConnectionStats {
    uint64_t packetsSent = 0;
    // Packets whose stream data was declared lost (one that carried two streams' data counts for
    // each); the library counts no other losses.
    uint64_t packetsLost = 0;
    std::chrono::nanoseconds smoothedRTT{0}, latestRTT{0};
    size_t pathMTU = 0;  // the largest UDP payload the path takes now
};

class Connection {
  public:
    virtual ~Connection() = default;
    // Fails at once (ErrTooManyStreams) when the peer gives no credit for another stream.
    virtual Task<Result<StreamPtr>> OpenStream() = 0;
    // Waits for credit, until ctx ends.
    virtual Task<Result<StreamPtr>> OpenStreamSync(ContextPtr ctx) = 0;
    virtual Task<Result<StreamPtr>> OpenUniStream() = 0;
    virtual Task<Result<StreamPtr>> AcceptStream(ContextPtr ctx) = 0;
    virtual Task<Result<StreamPtr>> AcceptUniStream(ContextPtr ctx) = 0;
    // Queues one datagram; DatagramTooLargeError (with the current limit) when it cannot fit.
    virtual Task<Error> SendDatagram(std::span<const uint8_t> p) = 0;
    // The next datagram, into p (cut to its size); its length.
    virtual Task<Result<size_t>> ReceiveDatagram(ContextPtr ctx, std::span<uint8_t> p) = 0;
    // The largest datagram payload the connection can send now; 0 without datagram support.
    virtual int64_t MaxDatagramPayloadSize() const = 0;
    // Closes with an application error code and reason; later calls do nothing.
    virtual Error CloseWithError(uint64_t code, std::string reason) = 0;
    // Nil once the handshake has completed; the connection's error when it ends first.
    virtual Task<Error> HandshakeComplete(ContextPtr ctx) = 0;
    // Ends when the connection ends; its error then says why.
    virtual Task<Error> Done() = 0;
    virtual Error CloseError() const = 0;
    virtual bool Used0RTT() const = 0;
    virtual std::string NegotiatedProtocol() const = 0;
    // RFC 5705 / RFC 8446 section 7.5 keying material of the TLS session.
    virtual Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const = 0;
    virtual net::AddrPtr LocalAddr() const = 0;
    virtual net::AddrPtr RemoteAddr() const = 0;
    virtual const Config& GetConfig() const = 0;
    // Nothing counted, where the connection does not count.
    virtual Task<ConnectionStats> Stats();
    // The loop the connection lives on: its streams' operations run there, so a caller with several
    // to do goes there once. Null for a connection that is not bound to one.
    virtual runtime::Loop* Home() const { return nullptr; }
    // The TLS backend of the caller's own that runs the connection's TLS; null with GnuTLS.
    virtual TlsBackendPtr TlsBackendOf() const { return nullptr; }
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Dials server over pc, which the connection then owns (it closes pc when it ends). early: send
// 0-RTT data with a cached ticket when there is one. cidLength: the length of the connection IDs this
// side issues (0: the library's usual).
Task<Result<ConnectionPtr>> Dial(ContextPtr ctx, net::PacketConnPtr pc, net::AddrPtr server,
                                 const TlsConfig& tls, const Config& config, bool early = false,
                                 size_t cidLength = 0);

class Listener {
  public:
    virtual ~Listener() = default;
    // The next connection, as soon as its first packet is taken (before its handshake completes).
    virtual Task<Result<ConnectionPtr>> Accept(ContextPtr ctx) = 0;
    // Stops accepting; connections already handed out go on until they end.
    virtual Error Close() = 0;
    // Stops accepting, closes every connection (code 0) and the socket, and returns once they are.
    virtual Task<void> Shutdown() = 0;
    // The same from outside a task: the socket is closed when it returns (for a caller that binds
    // its address again at once). Blocks while the listener's loop does it, when that is another.
    virtual void CloseAll() = 0;
    virtual net::AddrPtr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Serves QUIC on pc (owned from now on) with the server's certificate from tls.
Result<ListenerPtr> Listen(net::PacketConnPtr pc, const TlsConfig& tls, const Config& config);

// Runs fn on a loop: a socket and the QUIC listener over it then share one, so that closing the
// listener closes the socket before it returns. Blocks only a thread that is no loop.
template <class F>
auto OnOneLoop(F fn) -> decltype(fn()) {
    if (runtime::CurrentLoop()) return fn();
    std::promise<decltype(fn())> done;
    boost::asio::post(runtime::LoopExecutor(runtime::NextLoop()), [&] { done.set_value(fn()); });
    return done.get_future().get();
}

}  // namespace core::quic
