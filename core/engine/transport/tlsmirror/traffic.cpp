// The carrier traffic generator: a walk over the configured steps, one request each, through an
// HTTP/1.1 or HTTP/2 client over the carrier's TLS stream.

#include "core/engine/transport/tlsmirror/traffic.h"

#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/http2/http2.h"

namespace core::tlsmirror {

namespace {

std::string hostWithoutPort(const std::string& host) {
    if (!host.empty() && host[0] == '[') {
        const size_t end = host.find(']');
        return end == std::string::npos ? host : host.substr(1, end - 1);
    }
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(':') == colon) return host.substr(0, colon);
    return host;
}

// HTTP/1.1 straight on the stream; responses through a 4096-byte read buffer.
class http1Transport final : public trafficHTTPTransport {
  public:
    explicit http1Transport(net::ConnPtr conn) : conn_(std::move(conn)) {}

    Task<Result<trafficResponse>> RoundTrip(trafficRequest req, bool keepBody, bool) override {
        std::string head = (req.method.empty() ? "GET" : req.method) + " " +
                           (req.path.empty() ? "/" : req.path) +
                           " HTTP/1.1\r\nHost: " + hostWithoutPort(req.host) + "\r\n";
        for (const auto& [name, value] : req.headers) head += name + ": " + value + "\r\n";
        if (!req.body.empty()) head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
        head += "\r\n";
        Bytes out(head.begin(), head.end());
        out.insert(out.end(), req.body.begin(), req.body.end());
        auto w = co_await conn_->Write(out);
        if (w.err) co_return w.err;
        std::string line;
        trafficResponse resp;
        if (Error err = co_await readLine(line)) co_return err;
        if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0)
            co_return errors::New("malformed HTTP response");
        resp.status = std::atoi(line.c_str() + 9);
        int64_t length = -1;
        bool chunked = false, close = false;
        for (;;) {
            if (Error err = co_await readLine(line)) co_return err;
            if (line.empty()) break;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = canonicalHeaderKey(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "Content-Length") length = std::atoll(value.c_str());
            if (name == "Transfer-Encoding" && value.find("chunked") != std::string::npos) chunked = true;
            if (name == "Connection" && value.find("close") != std::string::npos) close = true;
        }
        const bool noBody =
            req.method == "HEAD" || resp.status == 204 || resp.status == 304 || resp.status / 100 == 1;
        if (noBody) co_return resp;
        Bytes* keep = keepBody ? &resp.body : nullptr;
        if (chunked) {
            for (;;) {
                if (Error err = co_await readLine(line)) co_return err;
                const int64_t n = std::strtoll(line.c_str(), nullptr, 16);
                if (n < 0) co_return errors::New("malformed chunked encoding");
                if (n == 0) {
                    // Trailers up to the empty line.
                    do {
                        if (Error err = co_await readLine(line)) co_return err;
                    } while (!line.empty());
                    break;
                }
                if (Error err = co_await readBody(n, keep)) co_return err;
                if (Error err = co_await readLine(line)) co_return err;
            }
        } else if (length >= 0) {
            if (Error err = co_await readBody(length, keep)) co_return err;
        } else {
            close = true;
            if (Error err = co_await readBody(-1, keep)) co_return err;
        }
        (void)close;
        co_return resp;
    }

  private:
    Task<Error> fill() {
        if (buf_.size() < 4096) buf_.resize(4096);
        auto r = co_await conn_->Read(buf_);
        off_ = 0;
        len_ = r.n;
        if (r.n == 0) co_return r.err ? r.err : errors::ErrEOF;
        co_return Error();
    }
    Task<Error> readLine(std::string& line) {
        line.clear();
        for (;;) {
            if (off_ == len_) {
                if (Error err = co_await fill())
                    co_return errors::Is(err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : err;
            }
            const uint8_t c = buf_[off_++];
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                co_return Error();
            }
            if (line.size() > 16384) co_return errors::New("HTTP header line too long");
            line.push_back(static_cast<char>(c));
        }
    }
    // n < 0: up to the end of the stream.
    Task<Error> readBody(int64_t n, Bytes* keep) {
        while (n != 0) {
            if (off_ == len_) {
                Error err = co_await fill();
                if (err) co_return n < 0 && errors::Is(err, errors::ErrEOF) ? Error() : err;
            }
            size_t take = len_ - off_;
            if (n > 0) take = std::min<size_t>(take, size_t(n));
            if (keep) keep->insert(keep->end(), buf_.begin() + off_, buf_.begin() + off_ + take);
            off_ += take;
            if (n > 0) n -= int64_t(take);
        }
        co_return Error();
    }

    net::ConnPtr conn_;
    Bytes buf_;
    size_t off_ = 0, len_ = 0;
};

Task<Error> drainStream(http2::StreamPtr stream, Bytes* keep) {
    Bytes chunk(16384);
    for (;;) {
        auto r = co_await stream->Read(chunk);
        if (keep) keep->insert(keep->end(), chunk.begin(), chunk.begin() + r.n);
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? Error() : r.err;
    }
}

Task<void> drainLater(http2::StreamPtr stream) {
    (void)co_await drainStream(stream, nullptr);
    (void)stream->Close();
}

class http2Transport final : public trafficHTTPTransport {
  public:
    explicit http2Transport(http2::ClientConnPtr conn) : conn_(std::move(conn)) {}
    ~http2Transport() override { conn_->Close(); }

    Task<Result<trafficResponse>> RoundTrip(trafficRequest req, bool keepBody, bool later) override {
        http2::Request r{req.method.empty() ? "GET" : req.method,
                         req.scheme,
                         req.host,
                         req.path.empty() ? "/" : req.path,
                         {}};
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers.push_back({lower, value});
        }
        if (!req.body.empty()) r.headers.push_back({"content-length", std::to_string(req.body.size())});
        Result<http2::StreamPtr> s = co_await conn_->Open(std::move(r));
        if (!s) co_return s.Err();
        http2::StreamPtr stream = *s;
        if (!req.body.empty()) {
            auto w = co_await stream->Write(req.body);
            if (w.err) co_return w.err;
        }
        (void)stream->CloseWrite();
        Result<http2::Response> head = co_await stream->WaitResponse();
        if (!head) co_return head.Err();
        trafficResponse resp;
        resp.status = head->status;
        if (later) {
            runtime::Spawn(drainLater(stream));
            co_return resp;
        }
        Error err = co_await drainStream(stream, keepBody ? &resp.body : nullptr);
        (void)stream->Close();
        if (err) co_return err;
        co_return resp;
    }

  private:
    http2::ClientConnPtr conn_;
};

Task<void> discardAll(net::ConnPtr conn) {
    Bytes chunk(16384);
    for (;;) {
        auto r = co_await conn->Read(chunk);
        if (r.err) co_return;
    }
}

}  // namespace

std::string canonicalHeaderKey(std::string name) {
    for (char c : name) {
        const bool token = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
        if (!token || c == 0) return name;
    }
    bool upper = true;
    for (char& c : name) {
        c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return name;
}

Result<std::unique_ptr<trafficHTTPTransport>> newTrafficHTTPTransport(net::ConnPtr conn,
                                                                      const std::string& alpn) {
    if (alpn == "h2")
        return std::unique_ptr<trafficHTTPTransport>(new http2Transport(http2::NewClientConn(conn)));
    if (alpn == "http/1.1" || alpn.empty())
        return std::unique_ptr<trafficHTTPTransport>(new http1Transport(std::move(conn)));
    return gofmt::Errorf("tlsmirror: unknown carrier ALPN %q", alpn);
}

Result<int> chooseNextTrafficStep(int index, const TrafficStep& step) {
    if (step.NextStep.empty()) return index + 1;
    int32_t total = 0;
    for (const auto& c : step.NextStep) total = static_cast<int32_t>(uint32_t(total) + uint32_t(c.Weight));
    if (total <= 0) return gofmt::Errorf("tlsmirror: invalid next-step weight total %d", total);
    uint64_t r;
    crypto::RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
    const uint64_t draw = r % uint64_t(total);  // 2^64 mod total is negligible next to 2^64
    int64_t sum = 0;
    for (const auto& c : step.NextStep) {
        sum += c.Weight;
        if (sum > int64_t(draw)) return c.GotoLocation;
    }
    return step.NextStep.back().GotoLocation;
}

Task<void> runTrafficGenerator(runtime::ContextPtr ctx, net::ConnPtr tlsConn, const TrafficGenerator* gen,
                               std::string alpn, std::shared_ptr<runtime::Event> ready,
                               std::shared_ptr<runtime::Event> recall) {
    if (!gen || gen->Steps.empty()) {
        co_await discardAll(tlsConn);
        co_return;
    }
    // The steps are copied: the caller's settings may go away while the carrier lives.
    const std::vector<TrafficStep> steps = gen->Steps;
    Result<std::unique_ptr<trafficHTTPTransport>> transport = newTrafficHTTPTransport(tlsConn, alpn);
    if (!transport) {
        log::Debugln("[TLSMirror] %s", transport.Err().Message());
        (void)tlsConn->Close();
        co_return;
    }
    int index = 0;
    while (!ctx->Done()) {
        if (index < 0 || size_t(index) >= steps.size()) {
            (void)tlsConn->Close();
            co_return;
        }
        const TrafficStep& step = steps[size_t(index)];
        trafficRequest req{step.Method, step.Host, step.Path, {}, {}};
        for (const auto& h : step.Headers) {
            if (h.Name.empty()) continue;
            const std::string name = canonicalHeaderKey(h.Name);
            if (!h.Value.empty()) req.headers.emplace_back(name, h.Value);
            for (const auto& v : h.Values) req.headers.emplace_back(name, v);
        }
        const auto started = std::chrono::steady_clock::now();
        Result<trafficResponse> resp =
            co_await (*transport)
                ->RoundTrip(std::move(req), false, step.H2DoNotWaitForDownloadFinish && alpn == "h2");
        if (!resp) {
            log::Debugln("[TLSMirror] carrier request failed: %s", resp.Err().Message());
            co_return;
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        Result<std::chrono::nanoseconds> wait = step.WaitTime.Duration();
        if (!wait) co_return;
        if (elapsed < *wait) {
            if (Error err = co_await runtime::Sleep(ctx, *wait - elapsed)) co_return;
        }
        if (step.ConnectionReady) ready->Fire();
        if (step.ConnectionRecallExit && (ctx->Done() || recall->Fired())) {
            (void)tlsConn->Close();
            co_return;
        }
        Result<int> next = chooseNextTrafficStep(index, step);
        if (!next) {
            log::Debugln("[TLSMirror] %s", next.Err().Message());
            co_return;
        }
        index = *next;
    }
}

}  // namespace core::tlsmirror
