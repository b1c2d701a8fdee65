#pragma once

// The HTTP side of DNS over HTTPS, private to the package: the request and response of one query,
// the HTTP/1.1 response reader, the HTTP/2 session (http2.cpp, the only user of nghttp2) and the
// transport that keeps their connections for reuse. Nothing here includes Asio or nghttp2.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/dns/dialer.h"

namespace core::dns {

using runtime::ContextPtr;
using runtime::Task;

// A DNS message never exceeds 65535 bytes, so neither may a reply's body; header blocks beyond
// 64 KiB are refused rather than buffered.
inline constexpr size_t kMaxResponseBody = 65535;
inline constexpr size_t kMaxResponseHeader = 64 * 1024;

struct dohURL {
    std::string scheme, host, port, path, rawQuery;

    // host[:port], with brackets around an IPv6 host.
    std::string Host() const;
    std::string DialAddress() const;  // the port filled in from the scheme when absent
    std::string String() const;
    // The request target: the path ("/" when empty) and the query.
    std::string RequestURI() const;
};
Result<dohURL> parseDoHURL(std::string_view raw);

struct httpRequest {
    std::string method;  // "GET"
    dohURL url;
};

struct httpResponse {
    int status = 0;
    std::vector<uint8_t> body;
};

// A failure while the body of a response was read, its header having come: the client reports it
// as a read, not as a failed request.
class bodyError final : public errors::ErrorNode {
  public:
    explicit bodyError(Error cause) : cause_(std::move(cause)) {}
    std::string Message() const override { return cause_.Message(); }
    std::span<const Error> Unwrap() const override { return {&cause_, 1}; }
    const Error& Cause() const { return cause_; }

  private:
    Error cause_;
};

// What one try on one connection gave; retry is set when the server cannot have acted on the
// request (the connection was gone before an answer began, or the server refused the stream), so
// the request may go again on a new connection.
struct roundTripResult {
    Result<httpResponse> response;
    bool retry = false;
};

// Reads one HTTP/1.1 response from bytes as they arrive: status line, header fields, then a body
// delimited by Content-Length, chunked coding or the end of the connection. Informational (1xx)
// responses are skipped. Every size is bounded by the limits above.
class http1ResponseReader {
  public:
    // Consumes bytes of p; the count consumed, less than p.size() only once the response is
    // complete (what follows belongs to no request).
    Result<size_t> Feed(std::span<const uint8_t> p);
    // The connection ended: completes a body read to the end, fails anything else.
    Error Eof();
    bool Done() const { return state_ == State::kDone; }
    bool Started() const { return started_; }
    // The final response's header is in.
    bool HeaderDone() const { return state_ != State::kHeader; }
    int Status() const { return status_; }
    // Whether the connection may carry another request after this response.
    bool KeepAlive() const { return keepAlive_; }
    std::vector<uint8_t>& Body() { return body_; }

  private:
    enum class State { kHeader, kBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kToEof, kDone };
    Error parseHeader();
    Error appendBody(std::span<const uint8_t> p);

    State state_ = State::kHeader;
    bool started_ = false;
    std::string line_;      // the header block (or chunk line, trailer) read so far
    size_t lineStart_ = 0;  // where the header block's current line begins
    int status_ = 0;
    bool keepAlive_ = true;
    uint64_t remaining_ = 0;  // of the body or the current chunk
    size_t trailerBytes_ = 0;
    int informational_ = 0;
    static constexpr int kMaxInformational = 8;
    std::vector<uint8_t> body_;
};

// One HTTP/2 client connection: streams of many queries at once over one net::Conn. It lives on
// the loop of the connection below; calls from other loops hop there.
class http2Conn {
  public:
    virtual ~http2Conn() = default;
    virtual Task<roundTripResult> RoundTrip(ContextPtr ctx, const httpRequest& req) = 0;
    // Whether a new request may start here (alive, no GOAWAY from the server).
    virtual bool Usable() const = 0;
    virtual size_t ActiveStreams() const = 0;
    // From any thread: ends every stream and the connection.
    virtual void Close() = 0;
};
using http2ConnPtr = std::shared_ptr<http2Conn>;

// Starts the session over conn (TLS with "h2" negotiated): the client preface goes out at once.
// Without frames from the server for pingAfter a ping goes out, and without any answer for 15 s
// more the connection ends; idle (no streams) for idleTimeout, it ends too.
http2ConnPtr newHTTP2Conn(net::ConnPtr conn, std::chrono::steady_clock::duration pingAfter,
                          std::chrono::steady_clock::duration idleTimeout);

// Feeds server bytes to a fresh client session with one request outstanding, as a fuzz target
// drives the frame reader.
void http2FeedForFuzzing(std::span<const uint8_t> serverBytes);

// How one DoH client sends its requests: over HTTP/1.1 and HTTP/2, or over HTTP/3.
class roundTripper {
  public:
    virtual ~roundTripper() = default;
    virtual Task<Result<httpResponse>> RoundTrip(ContextPtr ctx, const httpRequest& req) = 0;
    // Closes the connections that carry no request now.
    virtual void CloseIdleConnections() = 0;
    // Closes every connection; later requests fail.
    virtual void Close() = 0;
    // Whether requests go over HTTP/3 (where they may ride in 0-RTT).
    virtual bool HTTP3() const { return false; }
};
using roundTripperPtr = std::shared_ptr<roundTripper>;

// The HTTP/1.1 and HTTP/2 transport of one DoH client: connections through the DNS dialer, TLS
// with the given settings (none for an "http" URL), HTTP/2 where ALPN picks "h2", idle
// connections kept for reuse.
class httpTransport final : public roundTripper, public std::enable_shared_from_this<httpTransport> {
  public:
    httpTransport(std::shared_ptr<DNSDialer> dialer, dohURL url, std::shared_ptr<const stdtls::Config> tls);
    ~httpTransport() override;

    Task<Result<httpResponse>> RoundTrip(ContextPtr ctx, const httpRequest& req) override;
    // Busy connections close once their request ends if the transport has been closed.
    void CloseIdleConnections() override;
    void Close() override;

  private:
    struct idleConn {
        net::ConnPtr conn;
        std::chrono::steady_clock::time_point since;
    };
    struct picked;
    picked pick();
    Task<Result<std::pair<net::ConnPtr, std::string>>> dial(ContextPtr ctx);
    Task<roundTripResult> roundTrip1(ContextPtr ctx, net::ConnPtr conn, const httpRequest& req, bool reused);
    void putIdle(net::ConnPtr conn);
    static Task<void> janitor(std::weak_ptr<httpTransport> weak, ContextPtr life);

    const std::shared_ptr<DNSDialer> dialer_;
    const dohURL url_;
    const std::shared_ptr<const stdtls::Config> tls_;

    mutable std::mutex mu_;  // guards h2_, idle_, closed_, janitorRunning_
    http2ConnPtr h2_;
    std::vector<idleConn> idle_;
    bool closed_ = false;
    bool janitorRunning_ = false;
    ContextPtr life_;  // ends with Close: stops the janitor
    runtime::CancelFunc endLife_;
};
using httpTransportPtr = std::shared_ptr<httpTransport>;

// The HTTP/3 side (doh3.cpp). Every QUIC connection goes to resolved ("ip:port", the server as the
// race found it) over a socket of the DNS dialer, with the TLS settings' server name and checks and
// ALPN "h3". Its first requests ride in 0-RTT when sessions holds a ticket for the server.
struct http3Settings {
    std::shared_ptr<DNSDialer> dialer;
    std::string resolved;
    std::shared_ptr<const stdtls::Config> tls;
    std::chrono::steady_clock::duration keepAlive = std::chrono::seconds(20);
    std::shared_ptr<quic::SessionCache> sessions;
};
Result<roundTripperPtr> newHTTP3Transport(http3Settings settings);

// The race between a QUIC and a TLS handshake to the server of url that decides whether HTTP/3 is
// used: the resolved "ip:port" when it is (QUIC was faster, the TLS handshake failed, or h3 is the
// only version), else why not. tls: the settings of the TLS transport; h3Only: no HTTP/1.1 or
// HTTP/2 to fall back on.
Task<Result<std::string>> probeH3(ContextPtr ctx, const std::shared_ptr<DNSDialer>& dialer, const dohURL& url,
                                  std::shared_ptr<const stdtls::Config> tls, bool h3Only);

}  // namespace core::dns
