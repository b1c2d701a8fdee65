#pragma once

// HTTP/3 on nghttp3 over the core's QUIC connections: a client that sends requests on one connection
// and a server that answers the requests of one accepted connection through a handler. A server may
// claim a bidirectional stream by its first frame type before HTTP/3 sees it (protocols that carry
// their own streams beside HTTP/3 on one connection). Messages are whole in memory, bounded by
// Limits, except a client's streamed request, whose bodies flow both ways while it lasts. A session
// touches nghttp3 only on the loop it was started on (a request's operations hop there);
// the library header stays in http3.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::http3 {

using runtime::ContextPtr;
using runtime::Task;

struct Header {
    std::string Name;  // lower case on the wire
    std::string Value;
};
using Headers = std::vector<Header>;

// The first value of name (compared without case); null when absent.
const std::string* FindHeader(const Headers& headers, std::string_view name);

struct Request {
    std::string Method = "GET";
    std::string Scheme = "https";
    std::string Authority;
    std::string Path = "/";
    Headers Header;
    std::string Body;
};

struct Response {
    int StatusCode = 0;
    Headers Header;
    std::string Body;
};

struct Limits {
    size_t maxHeaderBytes = 64 * 1024;
    size_t maxBodyBytes = 64 * 1024 * 1024;
    // Server: requests of one connection in progress at once; streams past it are refused.
    size_t maxConcurrentRequests = 100;
};

extern const Error ErrHeaderTooLarge;   // "http3: header section too large"
extern const Error ErrBodyTooLarge;     // "http3: message body too large"
extern const Error ErrInvalidHeader;    // "http3: invalid header field"
extern const Error ErrSessionClosed;    // "http3: session closed"
extern const Error ErrIncompleteReply;  // "http3: stream ended before the response was complete"

// A request in flight whose bodies stream: Write and CloseWrite send the request body while Read
// gives the response body. Close abandons what is not over. Deadlines bound Read and Write.
class RequestStream : public net::Conn {
  public:
    // The response head (Body stays empty); fails when the stream ends or is reset first.
    virtual Task<Result<Response>> WaitResponse(ContextPtr ctx) = 0;
};
using RequestStreamPtr = std::shared_ptr<RequestStream>;

class ClientConn {
  public:
    virtual ~ClientConn() = default;
    // Sends req on a new stream and returns the whole response (from any loop: the exchange runs on
    // the connection's).
    virtual Task<Result<Response>> RoundTrip(ContextPtr ctx, Request req) = 0;
    // Sends req's head (and req.Body) on a new stream and returns at once. With body the request
    // body goes on with the stream's writes until CloseWrite; without, it ends with req.Body. Safe
    // from any loop.
    virtual Task<Result<RequestStreamPtr>> OpenRequest(ContextPtr ctx, Request req, bool body) = 0;
    // Ends HTTP/3 on the connection (from any loop); the QUIC connection itself stays open.
    virtual void Close() = 0;
    virtual const quic::ConnectionPtr& Connection() const = 0;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// Opens the control and QPACK streams on conn. The session lives on the loop it was made on.
Task<Result<ClientConnPtr>> NewClientConn(quic::ConnectionPtr conn, Limits limits = {});

struct RequestInfo {
    net::AddrPtr RemoteAddr;
    quic::ConnectionPtr Conn;
};
using Handler = std::function<Task<Response>(Request req, RequestInfo info)>;
// Offered each bidirectional stream with the type of its first frame; true when it takes the stream
// (which replays the bytes read to learn the type).
using StreamHijacker = std::function<bool(uint64_t frameType, quic::StreamPtr stream)>;

// A request whose bodies stream, on the server: Read gives the request body, Respond sends the
// head and Write the response body after it. Close ends the response (a 500 when none was sent) and
// lets the rest of the request body go. Safe from any loop.
class ServerStream : public net::Conn {
  public:
    // The head; its Body stays empty.
    virtual const Request& Req() const = 0;
    virtual const RequestInfo& Info() const = 0;
    virtual Error Respond(int status, Headers headers) = 0;
};
using ServerStreamPtr = std::shared_ptr<ServerStream>;
// Runs while the request lasts; the stream is closed when it returns.
using StreamHandler = std::function<Task<void>(ServerStreamPtr)>;

struct ServerOptions {
    Handler handler;
    // When set, every request goes to it as soon as its head is in, instead of to handler.
    StreamHandler streamHandler;
    StreamHijacker hijacker;
    Limits limits;
};

// Serves HTTP/3 on conn until the connection ends.
Task<void> ServeConn(quic::ConnectionPtr conn, ServerOptions options);

// QUIC variable-length integers (RFC 9000 section 16).
void AppendVarint(std::vector<uint8_t>& out, uint64_t v);
size_t VarintLen(uint64_t v);
// The value and its length in bytes; none when b is too short.
std::optional<std::pair<uint64_t, size_t>> ParseVarint(std::span<const uint8_t> b);
// Reads one varint from c; ErrEOF/ErrUnexpectedEOF as the stream ends.
Task<Result<uint64_t>> ReadVarint(net::Conn& c);

// A stream that first gives back bytes already read from it.
quic::StreamPtr NewReplayStream(quic::StreamPtr s, std::vector<uint8_t> prefix);

}  // namespace core::http3
