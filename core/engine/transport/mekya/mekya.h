#pragma once

// Mekya: mKCP packets carried in the bodies of ordinary HTTP POST requests, for paths where only
// HTTP(S) gets through. A body (request or response) is a run of bundles, each one packet behind
// its 2-byte big-endian length. The client sends a request whenever packets are collected or the
// polling interval passes, each one also fetching what the server has queued for its session
// (header X-Session-ID); the server feeds request bodies into an mKCP listener and streams what
// the sessions send back in the bodies of waiting responses.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/transport/mkcp/mkcp.h"

namespace core::xhttp {
class ServerHandler;
}

namespace core::mekya {

using runtime::Task;

class Client;
namespace internal {
// Tests: the HTTP session alone, as the datagram socket mKCP would get.
Result<net::ConnPtr> DialHTTPSession(Client& c);
}  // namespace internal

// Settings; the transport applies no defaults (a zero acts as zero). The client reads KCP, URL,
// H2PoolSize, MaxWriteDelay, MaxRequestSize and PollingIntervalInitial; the server KCP,
// MaxWriteSize, MaxWriteDurationMs, MaxSimultaneousWriteConnection and PacketWritingBuffer.
struct Config {
    mkcp::Config KCP;
    std::string URL;
    int H2PoolSize = 0;
    int MaxWriteDelay = 0;           // ms a request waits for more after its first packet
    int MaxRequestSize = 0;          // bytes of one body; 0 or less: unlimited
    int PollingIntervalInitial = 0;  // ms a request waits for a first packet before it goes empty
    int MaxWriteSize = 0;            // bytes after which a response ends; 0 or less: unlimited
    int MaxWriteDurationMs = 0;      // longest response
    int MaxSimultaneousWriteConnection = 0;  // responses streaming at once per session; 0 or less: any
    int PacketWritingBuffer = 0;             // a server session's outgoing queue
};

// "mekya: incorrect ALPN negotiated"
extern const Error ErrIncorrectALPN;
// "short buffer": a packet over 65535 bytes has no bundle.
extern const Error ErrShortBuffer;

// ---- bundles

// Appends packet as one bundle; ErrShortBuffer when it is too long.
Error AppendBundle(std::vector<uint8_t>& body, std::span<const uint8_t> packet);
// Calls fn for each whole bundle of body in order; stops early when fn returns false. The end of
// body after whole bundles is nil; a lone length byte or a cut packet is "unexpected EOF"; a
// length with nothing behind it is "EOF".
Error ReadBundles(std::span<const uint8_t> body, const std::function<bool(std::span<const uint8_t>)>& fn);

// ---- client

// "" fails with "mekya: empty url"; no scheme becomes https; another scheme fails with
// "mekya: unsupported url scheme %q"; no host fails with "mekya: empty url host".
Result<std::string> NormalizeURL(std::string_view url);

// A new connection to the server, TLS applied (offering h2 and http/1.1) where configured.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr)>;

class Client {
  public:
    ~Client();
    // One HTTP session and one mKCP session over it. Fails with the client's context error after
    // Close, or ctx's when it has ended.
    Task<Result<net::ConnPtr>> Dial(runtime::ContextPtr ctx);
    // Ends every session and closes the transports; once.
    Error Close();

    struct Impl;

  private:
    friend Result<std::shared_ptr<Client>> NewClient(runtime::ContextPtr, DialFunc, Config);
    friend Result<net::ConnPtr> internal::DialHTTPSession(Client& c);
    std::shared_ptr<Impl> impl_;
};
using ClientPtr = std::shared_ptr<Client>;

Result<ClientPtr> NewClient(runtime::ContextPtr ctx, DialFunc dial, Config config);

// ---- server

// Serves HTTP (HTTP/1.1, HTTP/2 over TLS by ALPN, cleartext HTTP/2 by its preface) on one accepted
// connection with the handler until it ends, then closes it.
using ServeFunc = std::function<Task<void>(net::ConnPtr, std::shared_ptr<xhttp::ServerHandler>)>;

// Bounds of a server that the settings leave open.
struct ServerLimits {
    size_t MaxSessions = 4096;         // live HTTP sessions; past it new ids get 500
    // Sessions of one source address on which the server above has not written yet: one address
    // that has proved nothing cannot take every session. Past it its new ids get 500.
    size_t MaxUnansweredPerSource = 256;
    size_t MaxBodyBytes = 4 << 20;     // of one request; past it 400
    runtime::Clock::duration Idle{};  // a session without requests this long ends; zero: 30 s
};

// The mKCP sessions carried by HTTP requests on outer (whose accepted connections already carry
// their TLS or camouflage). Fails only when the mKCP listener cannot be made.
Result<net::ListenerPtr> Listen(runtime::ContextPtr ctx, net::ListenerPtr outer, Config config, ServeFunc serve,
                                ServerLimits limits = {});

}  // namespace core::mekya
