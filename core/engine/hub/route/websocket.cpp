// The server side of websockets (handshake check, switch, frame writer: the server only sends) and
// the endless traffic, memory and log streams.

#include <openssl/sha.h>

#include <ctime>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/observable/async.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/hub/route/internal.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::route {

namespace {

constexpr size_t kLogQueue = 1024;
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

Task<void> handshakeFailure(ResponseWriter& w, int status, std::string_view text) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)co_await w.Reply(status, text);
}

// Ticks every period on the task's executor; the first tick one period after the start.
class Ticker {
  public:
    Ticker(const runtime::Executor& ex, std::chrono::milliseconds period)
        : timer_(ex), period_(period), next_(std::chrono::steady_clock::now() + period) {}
    Task<void> Wait() {
        timer_.expires_at(next_);
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        next_ += period_;
        auto now = std::chrono::steady_clock::now();
        if (next_ < now) next_ = now + period_;  // a missed tick is dropped, as a ticker does
    }

  private:
    boost::asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point next_;
};

Task<void> traffic(Request& r, ResponseWriter& w) {
    auto sink = co_await startStream(r, w);
    if (!sink) co_return;
    Ticker ticker(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    statistic::Manager& m = statistic::DefaultManager();
    std::string buf;
    for (;;) {
        co_await ticker.Wait();
        auto [up, down] = m.Now();
        auto [upTotal, downTotal] = m.Total();
        if (encodeLine(buf, json{{"up", up}, {"down", down}, {"upTotal", upTotal}, {"downTotal", downTotal}}))
            co_return;
        Error serr = co_await sink->Send(buf);
        if (serr) co_return;
    }
}

Task<void> memory(Request& r, ResponseWriter& w) {
    auto sink = co_await startStream(r, w);
    if (!sink) co_return;
    Ticker ticker(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    statistic::Manager& m = statistic::DefaultManager();
    std::string buf;
    bool first = true;
    for (;;) {
        co_await ticker.Wait();
        uint64_t inuse = 0;
        if (!first) {
            auto read = [&m] { return m.Memory(); };
            inuse = co_await runtime::Blocking(std::move(read));
        }
        first = false;
        if (encodeLine(buf, json{{"inuse", inuse}, {"oslimit", 0}})) co_return;
        Error serr = co_await sink->Send(buf);
        if (serr) co_return;
    }
}

std::string clockText() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char out[16];
    std::snprintf(out, sizeof(out), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

using EventQueue = observable::Queue<log::Event>;

// Copies the log stream's events into the stream's own queue without waiting: an event that finds
// it full is dropped, so a slow client never holds up the log.
Task<void> forwardLogs(observable::Subscription<log::Event> sub, std::shared_ptr<EventQueue> out) {
    for (;;) {
        std::optional<log::Event> ev = co_await observable::AsyncRecv(sub);
        if (!ev) break;
        (void)out->TrySend(std::move(*ev));
    }
    out->Close();
}

Task<void> getLogs(Request& r, ResponseWriter& w) {
    std::string levelText = r.QueryValue("level");
    if (levelText.empty()) levelText = "info";
    static const std::pair<const char*, log::LogLevel> kLevels[] = {
        {"debug", log::LogLevel::kDebug},     {"info", log::LogLevel::kInfo},   {"warning", log::LogLevel::kWarning},
        {"error", log::LogLevel::kError},     {"silent", log::LogLevel::kSilent}};
    std::optional<log::LogLevel> level;
    for (const auto& [name, l] : kLevels) {
        if (levelText == name) level = l;
    }
    if (!level) {
        co_await renderError(w, 400, ErrBodyInvalid);
        co_return;
    }
    bool structured = r.QueryValue("format") == "structured";
    auto sink = co_await startStream(r, w);
    if (!sink) co_return;
    observable::Subscription<log::Event> sub = log::Subscribe();
    if (!sub) co_return;
    auto queue = std::make_shared<EventQueue>(kLogQueue);
    runtime::Spawn(co_await boost::asio::this_coro::executor, forwardLogs(sub, queue));
    std::string buf;
    for (;;) {
        std::optional<log::Event> ev = co_await observable::AsyncRecv(queue);
        if (!ev) break;
        if (static_cast<int>(ev->LogLevel) < static_cast<int>(*level)) continue;
        json msg;
        if (structured) {
            std::string name = ev->Type();
            if (name == "warning") name = "warn";
            msg = json{{"time", clockText()}, {"level", name}, {"message", ev->Payload}, {"fields", json::array()}};
        } else {
            msg = json{{"type", ev->Type()}, {"payload", ev->Payload}};
        }
        if (encodeLine(buf, msg)) break;
        Error serr = co_await sink->Send(buf);
        if (serr) break;
    }
    log::UnSubscribe(sub);
}

}  // namespace

std::string wsAcceptKey(std::string_view key) {
    std::string input(key);
    input += kGUID;
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return base64::Encode(base64::Encoding::kStd,
                          std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

size_t wsFrameHeader(uint8_t* hdr, uint8_t opcode, uint64_t length) {
    hdr[0] = static_cast<uint8_t>(0x80 | opcode);
    if (length <= 125) {
        hdr[1] = static_cast<uint8_t>(length);
        return 2;
    }
    if (length <= 65535) {
        hdr[1] = 126;
        hdr[2] = static_cast<uint8_t>(length >> 8);
        hdr[3] = static_cast<uint8_t>(length);
        return 4;
    }
    hdr[1] = 127;
    for (int i = 0; i < 8; ++i) hdr[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    return 10;
}

Task<Error> wsWriteServerMessage(net::Conn& conn, uint8_t opcode, std::span<const uint8_t> payload) {
    uint8_t hdr[14];
    size_t n = wsFrameHeader(hdr, opcode, payload.size());
    (void)conn.SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    net::IoResult res = co_await conn.Write({hdr, n});
    if (res.err) co_return res.err;
    if (payload.empty()) co_return Error();
    res = co_await conn.Write(payload);
    co_return res.err;
}

Task<Result<net::ConnPtr>> wsUpgrade(Request& r, ResponseWriter& w) {
    auto fail = [&](int status, std::string_view text) -> Task<Result<net::ConnPtr>> {
        co_await handshakeFailure(w, status, text);
        co_return errors::New(std::string(text));
    };
    if (r.method != "GET") co_return co_await fail(405, "handshake error: bad HTTP request method");
    if (r.version < 11) co_return co_await fail(505, "handshake error: bad HTTP protocol version");
    if (r.Header("Host").empty()) co_return co_await fail(400, "handshake error: bad Host header");
    if (asciiLower(r.Header("Upgrade")) != "websocket")
        co_return co_await fail(400, "handshake error: bad Upgrade header");
    std::string connection = r.Header("Connection");
    if (connection != "Upgrade" && asciiLower(connection).find("upgrade") == std::string::npos)
        co_return co_await fail(400, "handshake error: bad Connection header");
    std::string key = r.Header("Sec-WebSocket-Key");
    if (key.size() != 24) co_return co_await fail(400, "handshake error: bad Sec-WebSocket-Key header");
    if (r.Header("Sec-WebSocket-Version") != "13") {
        if (r.HasHeader("Sec-WebSocket-Version")) {
            w.SetHeader("Sec-WebSocket-Version", "13");
            co_return co_await fail(426, "handshake error: bad Sec-WebSocket-Version header");
        }
        co_return co_await fail(400, "handshake error: bad Sec-WebSocket-Version header");
    }
    net::ConnPtr conn = w.Hijack();
    if (!conn) co_return co_await fail(500, "websocket: connection cannot be taken over");
    (void)conn->SetDeadline({});
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: " +
                      wsAcceptKey(key) + "\r\nUpgrade: websocket\r\n\r\n";
    Error err = co_await w.WriteRaw({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    if (err) co_return err;
    co_return conn;
}

Task<Error> StreamSink::Send(std::string_view line) {
    std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(line.data()), line.size()};
    if (ws_) co_return co_await wsWriteServerMessage(*ws_, 1, bytes);
    co_return co_await w_.Write(bytes);
}

Task<std::optional<StreamSink>> startStream(Request& r, ResponseWriter& w) {
    if (r.Header("Upgrade") == "websocket") {
        Result<net::ConnPtr> conn = co_await wsUpgrade(r, w);
        if (!conn) co_return std::nullopt;
        co_return StreamSink(w, *conn);
    }
    w.SetHeader("Content-Type", "application/json");
    Error serr = co_await w.StartStream(200);
    if (serr) co_return std::nullopt;
    co_return StreamSink(w, nullptr);
}

void addStreamRoutes(Router& r) {
    r.Handle("GET", "/traffic", true, traffic);
    r.Handle("GET", "/memory", true, memory);
    r.Handle("GET", "/logs", true, getLogs);
}

}  // namespace core::route
