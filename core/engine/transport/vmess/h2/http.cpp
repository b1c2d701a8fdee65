#include <mutex>
#include <random>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vmess/h2/h2.h"

namespace core::vmess {

namespace {

// The answer's head is the peer's to size; past this it is no camouflage server.
constexpr size_t kMaxAnswerHead = 64 * 1024;
const Error errAnswerHeadTooLarge = errors::Sentinel("http: response head larger than 65536 bytes");
constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

size_t pickOne(size_t n) {
    thread_local std::minstd_rand rng(std::random_device{}());
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// "x-forwarded-for" -> "X-Forwarded-For"
std::string canonicalName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

// A configured text never breaks the request's lines.
std::string oneLine(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

class httpConn final : public net::Conn {
  public:
    httpConn(net::ConnPtr conn, HTTPConfig cfg)
        : conn_(std::move(conn)), reader_(net::NewBufferedConn(conn_)), cfg_(std::move(cfg)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (!headRead_) {
            Error err = co_await skipHead();
            if (err) co_return net::IoResult{0, err};
            headRead_ = true;
        }
        co_return co_await reader_->Read(p);
    }

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (requestSent_) co_return co_await conn_->Write(p);
        std::string req = head(p.size());
        req.append(reinterpret_cast<const char*>(p.data()), p.size());
        net::IoResult r = co_await conn_->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        if (r.err) co_return net::IoResult{0, r.err};
        requestSent_ = true;
        co_return net::IoResult{p.size(), Error()};
    }

    Error Close() override { return conn_->Close(); }
    Error CloseWrite() override { return conn_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    runtime::Loop* Home() const override { return conn_->Home(); }

  private:
    std::string head(size_t bodyLen) const {
        const std::string path = cfg_.Path.empty() ? "/" : oneLine(cfg_.Path[pickOne(cfg_.Path.size())]);
        std::string host = cfg_.Host;
        std::string out;
        std::string fields;
        bool userAgent = false;
        for (const auto& [name, values] : cfg_.Headers) {
            if (values.empty()) continue;
            const std::string key = oneLine(canonicalName(name));
            const std::string& value = values[pickOne(values.size())];
            if (key == "Host") {
                host = value;
                continue;
            }
            if (key == "Content-Length") continue;
            if (key == "User-Agent") userAgent = true;
            fields += key + ": " + oneLine(value) + "\r\n";
        }
        out =
            (cfg_.Method.empty() ? std::string("GET") : oneLine(cfg_.Method)) + " " + path + " HTTP/1.1\r\n";
        out += "Host: " + oneLine(host) + "\r\n";
        if (!userAgent) out += "User-Agent: " + std::string(kDefaultUserAgent) + "\r\n";
        out += fields;
        out += "Content-Length: " + std::to_string(bodyLen) + "\r\n\r\n";
        return out;
    }

    // The status line and the header lines up to the empty one, whatever the status says.
    Task<Error> skipHead() {
        size_t n = 0;
        int newlines = 0;  // consecutive line ends, a CR before the LF not counted
        for (;;) {
            Result<uint8_t> b = co_await reader_->ReadByte();
            if (!b) co_return b.Err();
            if (++n > kMaxAnswerHead) co_return errAnswerHeadTooLarge;
            if (*b == '\n') {
                if (++newlines == 2) co_return Error();
            } else if (*b != '\r') {
                newlines = 0;
            }
        }
    }

    net::ConnPtr conn_;
    net::BufferedConnPtr reader_;
    const HTTPConfig cfg_;
    bool requestSent_ = false;  // touched by the one writer
    bool headRead_ = false;     // touched by the one reader
};

}  // namespace

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg) {
    return std::make_shared<httpConn>(std::move(conn), std::move(cfg));
}

}  // namespace core::vmess
