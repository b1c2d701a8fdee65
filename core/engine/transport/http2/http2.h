#pragma once

// HTTP/2 connections whose streams are byte streams: a request body one way and its response body
// the other, each a net::Conn. The transports that disguise a proxied stream as HTTP/2 traffic
// (the PUT stream, the gRPC tunnel) sit on it, client and server side. A connection and all its
// streams live on the loop of the connection below; a call from another loop runs there. Framing
// and protocol errors end that connection only (its streams fail with the error).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::http2 {

using runtime::Task;

struct Field {
    std::string name, value;  // names in lower case, as HTTP/2 sends them
};
using Fields = std::vector<Field>;

// The value of the first field named name, or "".
std::string_view Get(const Fields& fields, std::string_view name);

struct Request {
    std::string method, scheme, authority, path;
    Fields headers;
};

struct Response {
    int status = 0;
    Fields headers;
};

// One HTTP/2 stream. Read gives the peer's body (the response's on the client, the request's on
// the server), Write sends ours as DATA frames, CloseWrite ends it, Close resets the stream when
// it is not complete yet.
class Stream : public net::Conn {
  public:
    // Client: waits for the response head.
    virtual Task<Result<Response>> WaitResponse() = 0;
    // Server: the request as received.
    virtual const Request& Req() const = 0;
    // Server: sends the response head; the body follows with Write. Trailers, when set before the
    // body ends, go out after it.
    virtual Error Respond(int status, Fields headers) = 0;
    virtual void SetTrailers(Fields trailers) = 0;
    // Client: the trailers that followed the response body; read them once Read gave the end.
    virtual const Fields& ResponseTrailers() const {
        static const Fields none;
        return none;
    }
};
using StreamPtr = std::shared_ptr<Stream>;

struct ClientOptions {
    // A PING when nothing came for this long (zero: never); no answer within as long again ends
    // the connection.
    std::chrono::steady_clock::duration pingInterval{};
};

class ClientConn {
  public:
    virtual ~ClientConn() = default;
    // Sends the request head; the body is what the stream's writes send.
    virtual Task<Result<StreamPtr>> Open(Request request) = 0;
    // False once the connection ended or the server sent GOAWAY.
    virtual bool Usable() const = 0;
    virtual void Close() = 0;
    virtual net::AddrPtr LocalAddr() const = 0;
    virtual net::AddrPtr RemoteAddr() const = 0;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// Starts the client side on conn: the connection preface and settings go out at once.
ClientConnPtr NewClientConn(net::ConnPtr conn, ClientOptions options = {});

// Called on the connection's loop for each request, with the stream; the stream is closed when
// the call returns (its response ended cleanly if it was answered, else reset).
using Handler = std::function<Task<void>(StreamPtr)>;

// Serves conn as an HTTP/2 server (its preface expected first) until it ends; the error that
// ended it (ErrEOF for a clean end).
Task<Error> ServeConn(net::ConnPtr conn, Handler handler);

// Feeds bytes to a server session without I/O (the fuzz target).
void ServerFeedForFuzzing(std::span<const uint8_t> clientBytes);

}  // namespace core::http2
