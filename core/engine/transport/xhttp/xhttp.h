#pragma once

// XHTTP: one proxied byte stream carried by ordinary HTTP requests, so that it looks like a web
// application talking to its server. Three modes: "stream-one" (one request carries both
// directions), "stream-up" (a GET carries the download, one streamed request the upload) and
// "packet-up" (a GET carries the download, numbered requests the upload). This header holds what
// client and server share (settings, ranges, request decoration and metadata, padding, browser
// headers), the HTTP round-tripper the client runs on (HTTP/1.1, HTTP/2 and HTTP/3), the reuse manager,
// the client and the server handler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/runtime/signal.h"

namespace core::quic {
class Connection;
struct Config;
}  // namespace core::quic

namespace core::xhttp {

using runtime::Task;

// ---- ranges -----------------------------------------------------------------------------------

struct Range {
    int64_t Min = 0, Max = 0;
    // Uniform in [Min, Max] from the process-wide non-cryptographic generator.
    int64_t Rand() const;
    friend bool operator==(const Range&, const Range&) = default;
};

// "a" or "a-b" (blanks allowed around the numbers); an empty text parses defaultText. Fails with
// "invalid range: %s" (also for a span the generator cannot draw from) or the number parser's error.
Result<Range> ParseRange(std::string_view text, std::string_view defaultText);

// ---- headers ----------------------------------------------------------------------------------

// A header set in send order; names compare without regard to case.
class Header {
  public:
    using Entry = std::pair<std::string, std::string>;
    // The first value, or "".
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every value of name with one; Add appends one more.
    void Set(std::string name, std::string value);
    void Add(std::string name, std::string value);
    void Del(std::string_view name);
    const std::vector<Entry>& Entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

// "content-type" -> "Content-Type"; a name with characters outside a token stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The first value of the query parameter key in a raw query ("a=1&b=2"), percent-decoded; "".
std::string QueryGet(std::string_view rawQuery, std::string_view key);
// The value of the first cookie named name in the Cookie headers, or none.
std::optional<std::string> CookieGet(const Header& h, std::string_view name);

// ---- settings ---------------------------------------------------------------------------------

struct ReuseConfig {
    std::string MaxConcurrency{}, MaxConnections{}, CMaxReuseTimes{}, HMaxRequestTimes{}, HMaxReusableSecs{};
};

struct Config {
    std::string Host;
    std::string Path;
    std::string Mode;
    std::vector<std::pair<std::string, std::string>> Headers;
    bool NoGRPCHeader = false;
    std::string XPaddingBytes;
    bool XPaddingObfsMode = false;
    std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod;
    std::string UplinkHTTPMethod;
    std::string SessionPlacement, SessionKey, SessionTable, SessionLength;
    std::string SeqPlacement, SeqKey;
    std::string UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
    bool NoSSEHeader = false;
    std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes, ScMinPostsIntervalMs;
    std::shared_ptr<const xhttp::ReuseConfig> ReuseConfig;  // null: every connection has its own transports
    std::shared_ptr<const Config> DownloadConfig;           // null: the download uses the main endpoint

    std::string NormalizedMode() const;
    std::string EffectiveMode(bool reality) const;
    std::string NormalizedPath() const;
    std::string GetNormalizedUplinkHTTPMethod() const;
    std::string GetNormalizedSessionPlacement() const;
    std::string GetNormalizedSeqPlacement() const;
    std::string GetNormalizedUplinkDataPlacement() const;
    std::string GetNormalizedSessionKey() const;
    std::string GetNormalizedSeqKey() const;
    Result<Range> GetNormalizedXPaddingBytes() const;
    Result<Range> GetNormalizedScStreamUpServerSecs() const;
    Result<Range> GetNormalizedScMaxBufferedPosts() const;
    Result<Range> GetNormalizedScMaxEachPostBytes() const;
    Result<Range> GetNormalizedScMinPostsIntervalMs() const;
    Result<Range> GetNormalizedUplinkChunkSize() const;
};

struct ManagerRanges {
    Range MaxConcurrency, MaxConnections;
};
struct EntryRanges {
    Range CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
};
Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* c);
Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* c);

// A new session id per call; the generator cannot fail once made.
using SessionIDGenerator = std::function<std::string()>;
// Fails with "invalid session-length: %w", "session-table or session-length is too small",
// "session-length must be greater than 0" or "session-table must contain only ASCII characters".
Result<SessionIDGenerator> GetGenerateSessionID(const Config& c);

// ---- requests ---------------------------------------------------------------------------------

// A request as the client builds it: the URL is "https://" + Host + Path (+ "?" + RawQuery).
struct Request {
    std::string Method = "GET";
    std::string Host;
    std::string Path;
    std::string RawQuery;
    xhttp::Header Header;
    bool HasBody = false;       // a streamed body follows the head (its length is not known)
    std::vector<uint8_t> Body;  // a fixed body (packets); sent with its length
    std::string URL() const;
};

Header GetRequestHeader(const Config& c);
// The payload as URL-safe Base64 without padding, cut into chunks drawn from chunk.
Header GetRequestHeaderWithPayload(const Config& c, std::span<const uint8_t> payload, const Range& chunk);
void AddRequestCookiesWithPayload(const Config& c, Header& h, std::span<const uint8_t> payload,
                                  const Range& chunk);
void ApplyMetaToRequest(const Config& c, Request& r, const std::string& sessionID, const std::string& seq);
// Fails only with "invalid x-padding-bytes: %w".
Error FillStreamRequest(const Config& c, Request& r, const std::string& sessionID);
Error FillDownloadRequest(const Config& c, Request& r, const std::string& sessionID);
// Fails with "invalid uplink-chunk-size: %w" or "invalid x-padding-bytes: %w".
Error FillPacketRequest(const Config& c, Request& r, const std::string& sessionID, const std::string& seq,
                        std::vector<uint8_t> payload);

// What the server sees of a request.
struct ServerRequest {
    std::string Method;
    std::string Host;  // the authority as sent
    std::string Path;  // without the query
    std::string RawQuery;
    xhttp::Header Header;
    int64_t ContentLength = -1;  // -1: unknown
};

struct Meta {
    std::string SessionID, Seq;
};
Meta ExtractMetaFromRequest(const Config& c, const ServerRequest& r, std::string_view normalizedPath);
// The cross-origin answer headers.
void WriteResponseHeader(const Config& c, Header& response, std::string_view method, const Header& request);

// ---- padding ----------------------------------------------------------------------------------

struct XPaddingPlacement {
    std::string Placement, Key, Header, RawURL;
};
struct XPaddingConfig {
    int64_t Length = 0;
    XPaddingPlacement Placement;
    std::string Method;  // "tokenish", anything else is "repeat-x"
};

// The HPACK static Huffman code length of each byte value, in bits.
extern const uint8_t kHuffmanCodeLengths[256];
// Huffman-encoded size in bytes.
size_t HuffmanEncodedLength(std::string_view s);
std::string GeneratePadding(std::string_view method, int64_t length);
void ApplyXPaddingToRequest(Request& r, const XPaddingConfig& c);
// Placements "header", "queryInHeader" and "cookie" (as Set-Cookie) on an answer's headers.
void ApplyXPaddingToResponse(Header& response, const XPaddingConfig& c);
std::string ExtractXPaddingFromRequest(const Config& c, const ServerRequest& r, bool obfsMode);
bool IsPaddingValid(const Config& c, std::string_view padding, int64_t min, int64_t max,
                    std::string_view method);

// ---- browser headers --------------------------------------------------------------------------

// The word that makes the plain profile: no User-Agent of our own and no other headers.
inline constexpr std::string_view kPlainProfile = "hidden";

// Whole days from the date (midnight UTC) to now, both as Unix seconds.
int64_t DaysSince(int64_t nowUnix, int y, int m, int d);
// The versions a profile claims on day now with the draw r in [0, 1).
int ChromeVersion(int64_t nowUnix, double r);
int FirefoxVersion(int64_t nowUnix, double r);
std::string CurlVersion(int64_t nowUnix, double r);
std::string SafariVersion(int64_t nowUnix, double r);
std::string getGreasedChUa(int version, std::string_view profile);

// Adds the headers of the profile the User-Agent names (chrome without one); kind is "fetch".
void TryDefaultHeadersWith(Header& h, std::string_view kind);

// ---- the HTTP round-tripper -------------------------------------------------------------------

struct Response {
    int Status = 0;
    std::string StatusText;  // "200 OK"
    xhttp::Header Header;
};

// One request in flight. Write sends the (streamed) request body, CloseWrite ends it; Read gives the
// response body once WaitResponse has the head. The addresses are those of the HTTP connection.
class Exchange : public net::Conn {
  public:
    virtual Task<Result<Response>> WaitResponse() = 0;
};
using ExchangePtr = std::shared_ptr<Exchange>;

// What the client needs of an HTTP transport: Open returns once the request has its connection
// (so its addresses are known) and its head is sent; the body streams while the answer is read.
class RoundTripper {
  public:
    virtual ~RoundTripper() = default;
    // Ending ctx aborts the request.
    virtual Task<Result<ExchangePtr>> Open(runtime::ContextPtr ctx, Request req) = 0;
    virtual void CloseIdleConnections() = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

using DialRawFunc = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr)>;
using WrapTLSFunc = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr, net::ConnPtr, bool h2)>;
// Opens a QUIC connection with TLS and ALPN "h3" to the server, with the transport's QUIC settings.
using DialQUICFunc =
    std::function<Task<Result<std::shared_ptr<quic::Connection>>>(runtime::ContextPtr, const quic::Config&)>;
using TransportMaker = std::function<RoundTripperPtr()>;

enum class TransportKind { HTTP1, HTTP2, HTTP3 };
TransportKind KindOfALPN(const std::vector<std::string>& alpn);
// The keep-alive a duration of 0 (defaults) or below 0 (off) gives: {QUIC, HTTP/2 ping}.
std::pair<std::chrono::seconds, std::chrono::seconds> KeepAlivePeriods(std::chrono::seconds keepAlive);

// A transport whose every request fails with err.
RoundTripperPtr NewRefusingTransport(Error err);
// HTTP/3 over dialQUIC's connections for ["h3"], HTTP/1.1 for ["http/1.1"], HTTP/2 with prior
// knowledge for every other list.
RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             std::vector<std::string> alpn, std::chrono::seconds keepAlive);

// ---- reuse ------------------------------------------------------------------------------------

class ReuseManager;
class reuseEntry;

class ReuseTransport final : public RoundTripper {
  public:
    ReuseTransport(std::shared_ptr<ReuseManager> m, std::shared_ptr<reuseEntry> e)
        : manager_(std::move(m)), entry_(std::move(e)) {}
    ~ReuseTransport() override { Close(); }
    Task<Result<ExchangePtr>> Open(runtime::ContextPtr ctx, Request req) override;
    // Hands the use back, once.
    void CloseIdleConnections() override { Close(); }
    void Close();
    const std::shared_ptr<reuseEntry>& Entry() const { return entry_; }

  private:
    std::shared_ptr<ReuseManager> manager_;
    std::shared_ptr<reuseEntry> entry_;
    std::atomic<bool> removed_{false};
};

class ReuseManager : public std::enable_shared_from_this<ReuseManager> {
  public:
    using Clock = std::chrono::steady_clock;
    RoundTripperPtr GetTransport();
    void Close();
    // Tests: entries in the list, and a clock of their own.
    size_t Entries() const;
    void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  private:
    friend Result<std::shared_ptr<ReuseManager>> NewReuseManager(const ReuseConfig*, TransportMaker);
    friend class ReuseTransport;
    void release(const std::shared_ptr<reuseEntry>& e);
    void cleanup(Clock::time_point now);

    int64_t maxConcurrency_ = 0, maxConnections_ = 0;
    EntryRanges ranges_;
    TransportMaker maker_;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    mutable std::mutex mu_;  // guards entries_ and every pick and release decision; never held across I/O
    std::vector<std::shared_ptr<reuseEntry>> entries_;
};

// No manager (and no error) for a null configuration.
Result<std::shared_ptr<ReuseManager>> NewReuseManager(const ReuseConfig* c, TransportMaker maker);

// ---- client -----------------------------------------------------------------------------------

class Client {
  public:
    ~Client();
    Task<Result<net::ConnPtr>> Dial(runtime::ContextPtr ctx);
    Error Close();
    const std::string& Mode() const { return mode_; }

    struct Impl;

  private:
    friend Result<std::shared_ptr<Client>> NewClient(Config, TransportMaker, TransportMaker, bool);
    std::shared_ptr<Impl> impl_;
    std::string mode_;
};

// Fails with "xhttp mode %s is not implemented yet", the settings' messages, or "xhttp: download
// manager requires download transport maker".
Result<std::shared_ptr<Client>> NewClient(Config config, TransportMaker makeTransport,
                                          TransportMaker makeDownloadTransport, bool reality);

// ---- server -----------------------------------------------------------------------------------

// One request on the server: its head, its body, and the answer written as a stream (every write
// flushed). Done ends when the client has gone.
class ServerExchange {
  public:
    virtual ~ServerExchange() = default;
    virtual const ServerRequest& Req() const = 0;
    virtual Task<net::IoResult> ReadBody(std::span<uint8_t> p) = 0;
    // As net::Conn's WaitReadable and TryRead for the body; unsupported unless the wire can tell.
    virtual Task<Error> WaitBodyReadable();
    virtual net::IoResult TryReadBody(std::span<uint8_t> p);
    virtual Error CloseBody() = 0;
    // Sends the head at once.
    virtual Error WriteHeader(int status, const Header& h) = 0;
    virtual Task<net::IoResult> Write(std::span<const uint8_t> p) = 0;
    virtual runtime::ContextPtr Done() const = 0;
    virtual net::AddrPtr LocalAddr() const = 0;
    virtual net::AddrPtr RemoteAddr() const = 0;
};

// Answers with the status, the headers and the text plus a line feed, as a plain-text error reply.
Task<void> WriteError(ServerExchange& x, Header h, int status, std::string_view text);

struct Packet {
    uint64_t Seq = 0;
    std::vector<uint8_t> Payload;
    std::shared_ptr<net::Conn> Reader;  // a whole streamed upload
};

// The packets of one session put back in order; at most maxPackets + 1 held.
class UploadQueue {
  public:
    // held counts the payload bytes of every queue that shares it; past cap a push fails. source,
    // until Unbind, counts them the same way for the queues of one peer, up to sourceCap.
    explicit UploadQueue(int64_t maxPackets, std::shared_ptr<std::atomic<int64_t>> held = nullptr,
                         int64_t cap = 0, std::shared_ptr<std::atomic<int64_t>> source = nullptr,
                         int64_t sourceCap = 0)
        : maxPackets_(maxPackets),
          held_(std::move(held)),
          cap_(cap),
          source_(std::move(source)),
          sourceCap_(sourceCap) {}
    ~UploadQueue() { (void)Close(); }
    // Waits while the queue is full; fails with "io: read/write on closed pipe" or
    // "uploadQueue.reader already exists".
    Task<Error> Push(Packet p);
    Task<net::IoResult> Read(std::span<uint8_t> p);
    // A reader waits here without a buffer: until a Read would not wait.
    Task<Error> WaitReadable();
    net::IoResult TryRead(std::span<uint8_t> p);
    Error Close();
    // Stops counting in source (what it counted there is given back).
    void Unbind();
    size_t Held() const;
    size_t WaitingPushes() const;

  private:
    struct Taken {
        size_t n = 0;
        bool ready = false;  // bytes are there (an empty read)
        std::shared_ptr<net::Conn> reader;
        Error err;
        std::optional<runtime::Signal> wait;
        std::vector<std::function<void()>> wakePushers;
    };
    void take(std::span<uint8_t> p, Taken& t, bool waiting);
    void wake(std::vector<std::function<void()>>& w);
    // n payload bytes leave the queue. Under mu_.
    void released(int64_t n);

    int64_t maxPackets_;
    std::shared_ptr<std::atomic<int64_t>> held_;
    int64_t cap_;
    std::shared_ptr<std::atomic<int64_t>> source_;  // under mu_
    int64_t sourceCap_;
    int64_t sourceCounted_ = 0;  // what this queue has counted in source_; under mu_
    mutable std::mutex mu_;  // guards everything below; never held across a wait or I/O
    std::map<uint64_t, std::vector<uint8_t>> packets_;
    uint64_t nextSeq_ = 0;
    std::vector<uint8_t> buf_;
    size_t bufOff_ = 0;
    bool closed_ = false;
    std::shared_ptr<net::Conn> reader_;
    std::vector<std::function<void()>> pushed_, popped_;  // waiters of a push and of a take
};

// Appends the packet payload that r carries in numbered headers and cookies (as c's placement
// asks) to payload; past about limit bytes of text the rest is not read. Fails with "invalid
// base64 in header's payload" or "invalid base64 in cookies' payload".
Error CollectMetaPayload(const Config& c, const ServerRequest& r, int64_t limit, std::vector<uint8_t>& payload);

// "io: read/write on closed pipe"
extern const Error ErrClosedPipe;
// "xhttp: upload queues are full": the bytes held by all sessions reached their cap.
extern const Error ErrQueuesFull;

class ServerHandler {
  public:
    virtual ~ServerHandler() = default;
    virtual Task<void> ServeHTTP(std::shared_ptr<ServerExchange> x) = 0;
    // Whether ServeHTTP answers the path itself (without a fallback, every path).
    virtual bool Serves(std::string_view path) const = 0;
    virtual const std::string& NormalizedPath() const = 0;
    // Live sessions, and pushes waiting for room in a queue (tests).
    virtual size_t Sessions() const = 0;
    virtual size_t WaitingPushes() const = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;
using ConnHandler = std::function<Task<void>(net::ConnPtr)>;

struct ServerLimits {
    size_t MaxSessions = 4096;  // past it a new session is answered 503
    // Sessions one source address may hold before the inner server has answered any of them (no
    // download yet, or nothing written on it): until then the peer has proved nothing, so one
    // address cannot take every session of the server. Past it the address's new ones get 503.
    size_t MaxUnansweredPerSource = 256;
    size_t MaxHeldBytes = size_t(512) << 20;  // of all upload queues together; past it 503
    // Of the upload queues of one address's sessions that nobody has answered; past it 503.
    size_t MaxUnansweredHeldPerSource = size_t(32) << 20;
    // Ends when a session that has no download yet expires; null: 30 s after the session was made.
    std::function<Task<void>()> SessionExpiry;
};

// Fails with the first message of the padding, packet limit, keep-alive pause and queue limit.
// fallback, when set, gets every request outside the path.
Result<ServerHandlerPtr> NewServerHandler(Config config, ConnHandler handler,
                                          std::function<Task<void>(std::shared_ptr<ServerExchange>)> fallback,
                                          ServerLimits limits = {});

}  // namespace core::xhttp

namespace core::http2 {
class Stream;
}
namespace core::vmess {
struct HTTPRequest;
}
namespace core::net {
class BufferedConn;
}

namespace core::xhttp {

using ExchangeHandler = std::function<Task<void>(std::shared_ptr<ServerExchange>)>;
// Takes over an HTTP/1.1 connection after its request head (a WebSocket upgrade); false leaves the
// request to the handler.
using Takeover = std::function<Task<bool>(const vmess::HTTPRequest&, std::shared_ptr<net::BufferedConn>)>;

// Serves HTTP/1.1 requests on conn one after another until it ends; closes it. Each request's head
// must arrive within headWait.
Task<void> ServeHTTP1(net::ConnPtr conn, ExchangeHandler handler, Takeover takeover = nullptr,
                      std::chrono::seconds headWait = std::chrono::seconds(120));
// The exchange of one HTTP/2 request; done ends with its connection.
std::shared_ptr<ServerExchange> NewHTTP2Exchange(std::shared_ptr<http2::Stream> s, runtime::ContextPtr done);

}  // namespace core::xhttp
