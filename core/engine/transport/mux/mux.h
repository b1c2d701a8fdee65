#pragma once

// Stream multiplexing: many streams over one connection, framed as smux (v1/v2), yamux or h2mux (an
// HTTP/2 framing). A session connection starts with a short request naming the framing and whether
// the session is padded; each stream starts with a request naming its destination, answered by a
// status. The client picks or opens sessions; the server side accepts them and hands out streams.
//
// A session and its streams live on the loop of the session's connection; their reads and writes
// complete there. Close, CloseWrite and the deadlines may come from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::mux {

using runtime::Task;

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2Mux = 2 };

// "" selects h2mux; any other unknown name fails with "unknown protocol: " and the name.
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol p);

// "stream reset": the peer (or this side) abandoned the stream.
extern const Error ErrStreamReset;
// "session closed": the stream's session ended.
extern const Error ErrSessionClosed;
// "mux protocol error": the peer broke the framing.
extern const Error ErrProtocol;

// One multiplexed connection. Open and Accept are for the two ends of the framing; the stream
// requests above it are the client's and server's business.
class Session {
  public:
    virtual ~Session() = default;
    virtual Task<Result<net::ConnPtr>> Open() = 0;
    // The next stream the peer opened; the session's error once it has ended.
    virtual Task<Result<net::ConnPtr>> Accept() = 0;
    virtual size_t NumStreams() const = 0;
    virtual bool IsClosed() const = 0;
    // Ends every stream and closes the connection.
    virtual Error Close() = 0;
    // Resolves once the session has ended.
    virtual Task<void> Wait() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// The framing over conn; client says which end this is (it picks the stream ids). The session
// starts reading at once.
SessionPtr NewSession(net::ConnPtr conn, Protocol protocol, bool client);

// smux of version 1 or 2 (the server end answers in the client's), sending a no-op frame every
// keepAlive when it is above zero, as peers with a keep-alive time-out expect.
SessionPtr NewSmuxSession(net::ConnPtr conn, bool client, uint8_t version, std::chrono::seconds keepAlive);

// The v2ray-plugin's multiplex framing (Mux.Cool frames, streams only) over conn; the server end
// accepts the sessions the client opens, each as one stream. It has no session request and no
// windows.
SessionPtr NewMuxCoolSession(net::ConnPtr conn, bool client);

// Pads the first frames each way so that the session's start has no telling sizes.
net::ConnPtr NewPaddingConn(net::ConnPtr conn);

struct BrutalOptions {
    bool enabled = false;
    uint64_t sendBps = 0, receiveBps = 0;
};
// The destination of the stream over which a new session's two ends exchange their Brutal
// receive rates (8 bytes big-endian from the client; a success byte, then the server's rate or a
// refusal's text, back).
inline constexpr std::string_view kBrutalExchangeHost = "_BrutalBwExchange";
// Sends at most bps bytes per second on the socket under conn: TCP Brutal where the kernel has it,
// else a pacing cap at that rate.
Error SetBrutal(net::Conn& conn, uint64_t bps);

using SessionDialer = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr ctx)>;

struct ClientOptions {
    SessionDialer dialer;  // makes each session's connection
    std::string protocol;
    int maxConnections = 0;
    int minStreams = 0;
    int maxStreams = 0;
    bool padding = false;
    std::chrono::milliseconds tcpTimeout{5000};  // bounds each session's set-up
    BrutalOptions brutal;
};

// The destination the session connection is dialled to; the server behind the wrapped outbound
// recognises it and serves the session instead of connecting anywhere.
inline constexpr std::string_view kSessionDestination = "sp.mux.arpa";
inline constexpr uint16_t kSessionDestinationPort = 444;

class Client {
  public:
    virtual ~Client() = default;
    // A stream to destination ("host:port"), over an existing session when the limits allow.
    virtual Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx, std::string destination) = 0;
    // A packet stream to destination: each datagram carries its address.
    virtual Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx,
                                                          std::string destination) = 0;
    // Closes every session.
    virtual void Reset() = 0;
    virtual size_t NumSessions() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The client, or the protocol's error.
Result<ClientPtr> NewClient(ClientOptions options);

// A stream the server accepted: its destination and whether it carries datagrams. A datagram
// stream is given as packet connection; stream is then null.
struct ServerStream {
    net::ConnPtr stream;
    net::PacketConnPtr packets;
    std::string destination;
};
using StreamHandler = std::function<Task<void>(ServerStream)>;

// Serves one VMess multiplexing (Mux.Cool) connection until it ends: each session the client opens
// is handed to handler with its destination, on the connection's loop: a TCP session as a stream,
// a UDP session as a packet connection whose datagrams (one per frame) all go to and come from that
// destination. Returns the session's end (nil for a clean close). A frame that breaks the framing
// ends this session only.
Task<Error> ServeMuxCool(net::ConnPtr conn, StreamHandler handler);
struct ServeOptions {
    bool padding = false;  // sessions that are not padded are refused
    BrutalOptions brutal;  // answers the client's rate exchange; off: refused with a text
};
// Serves one session connection until it ends: reads the session request, then accepts streams and
// runs handler for each on the connection's loop. Returns the session's end (nil for a clean close).
Task<Error> ServeConn(net::ConnPtr conn, StreamHandler handler, ServeOptions options = {});

namespace detail {
// The sessions of every framing alive in the process, client and server side: a session lives on
// until its connection has ended and its streams are let go, which a test waits for before it
// stops the loops.
size_t LiveSessions();
}  // namespace detail

}  // namespace core::mux
