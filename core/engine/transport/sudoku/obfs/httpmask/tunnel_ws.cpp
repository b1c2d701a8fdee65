// The WebSocket kind of the tunnel: the client's upgrade, the server's answer, and the byte stream
// over binary frames both sides use.

#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace core::sudoku::httpmask {

std::string wsAcceptKey(std::string_view key) {
    const std::string material = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const crypto::Bytes d = crypto::Digest(crypto::Hash::SHA1, bytesOf(material));
    return encodeStd(d);
}

bool looksLikeWebSocketUpgrade(const httpHead& h) {
    if (lowerText(trimText(h.get("upgrade"))) != "websocket") return false;
    const std::string connValue = h.get("connection");
    std::string_view conn = connValue;
    while (!conn.empty()) {
        const size_t comma = conn.find(',');
        if (lowerText(trimText(conn.substr(0, comma))) == "upgrade") return true;
        if (comma == std::string_view::npos) break;
        conn.remove_prefix(comma + 1);
    }
    return false;
}

// ---- frames ----

Task<Error> wsStreamConn::writeFrame(uint8_t opcode, ByteView payload) {
    Bytes f;
    f.reserve(payload.size() + 14);
    f.push_back(uint8_t(0x80 | opcode));
    const uint8_t maskBit = client_ ? 0x80 : 0;
    if (payload.size() < 126) {
        f.push_back(uint8_t(maskBit | payload.size()));
    } else if (payload.size() <= 0xffff) {
        f.push_back(uint8_t(maskBit | 126));
        f.push_back(uint8_t(payload.size() >> 8));
        f.push_back(uint8_t(payload.size()));
    } else {
        f.push_back(uint8_t(maskBit | 127));
        for (int i = 7; i >= 0; --i) f.push_back(uint8_t(uint64_t(payload.size()) >> (8 * i)));
    }
    const size_t at = f.size() + (client_ ? 4 : 0);
    if (client_) {
        uint8_t key[4];
        crypto::RandomBytes(key);
        f.insert(f.end(), key, key + 4);
        f.insert(f.end(), payload.begin(), payload.end());
        for (size_t i = 0; i < payload.size(); ++i) f[at + i] ^= key[i & 3];
    } else {
        f.insert(f.end(), payload.begin(), payload.end());
    }
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(writeMu_);
    net::IoResult w = co_await conn_->Write(f);
    co_return w.err;
}

Task<net::IoResult> wsStreamConn::Write(std::span<const uint8_t> p) {
    if (closed_) co_return net::IoResult{0, net::ErrClosed};
    if (p.empty()) co_return net::IoResult{};
    if (Error e = co_await writeFrame(2, p); e) co_return net::IoResult{0, e};
    co_return net::IoResult{p.size(), Error()};
}

Task<net::IoResult> wsStreamConn::Read(std::span<uint8_t> p) {
    auto wsErr = [](Error e) {
        if (errors::Is(e, errors::ErrEOF) || errors::Is(e, net::ErrClosed) || errors::Is(e, net::ErrDeadlineExceeded))
            return e;
        return gofmt::Errorf("websocket error: %v", e);
    };
    for (;;) {
        if (left_ > 0) {
            if (p.empty()) co_return net::IoResult{};
            const size_t want = size_t(std::min<uint64_t>(p.size(), left_));
            size_t n = 0;
            if (r_.Buffered() > 0) {
                n = std::min(want, r_.Buffered());
                std::memcpy(p.data(), r_.buf.data() + r_.off, n);
                r_.off += n;
            } else {
                net::IoResult rr = co_await conn_->Read(p.first(want));
                n = rr.n;
                if (rr.err && n == 0) {
                    co_return net::IoResult{
                        0, errors::Is(rr.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : wsErr(rr.err)};
                }
            }
            if (masked_) {
                for (size_t i = 0; i < n; ++i) p[i] ^= mask_[(maskPos_ + i) & 3];
                maskPos_ += n;
            }
            left_ -= n;
            co_return net::IoResult{n, Error()};
        }
        if (Error e = co_await r_.Fill(2); e) co_return net::IoResult{0, wsErr(e)};
        const uint8_t b0 = r_.buf[r_.off], b1 = r_.buf[r_.off + 1];
        const uint8_t opcode = b0 & 0x0f;
        const bool masked = b1 & 0x80;
        size_t headLen = 2;
        uint64_t len = b1 & 0x7f;
        if (len == 126) headLen += 2;
        if (len == 127) headLen += 8;
        if (masked) headLen += 4;
        if (Error e = co_await r_.Fill(headLen); e) co_return net::IoResult{0, wsErr(e)};
        const uint8_t* h = r_.buf.data() + r_.off;
        size_t at = 2;
        if (len == 126) {
            len = uint64_t(h[2]) << 8 | h[3];
            at = 4;
        } else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = len << 8 | h[2 + i];
            at = 10;
        }
        std::array<uint8_t, 4> key{};
        if (masked) std::memcpy(key.data(), h + at, 4);
        r_.off += headLen;
        if (opcode >= 8) {
            // Control frames are short and answered here, under the writer's lock.
            if (len > 125) co_return net::IoResult{0, errors::New("websocket error: control frame too long")};
            if (Error e = co_await r_.Fill(size_t(len)); e) co_return net::IoResult{0, wsErr(e)};
            Bytes payload(r_.buf.begin() + long(r_.off), r_.buf.begin() + long(r_.off + len));
            r_.off += size_t(len);
            if (masked) {
                for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i & 3];
            }
            if (opcode == 9) {
                (void)co_await writeFrame(10, payload);
            } else if (opcode == 8) {
                const Bytes code = payload.size() >= 2 ? Bytes(payload.begin(), payload.begin() + 2) : Bytes();
                if (!closed_.exchange(true)) (void)co_await writeFrame(8, code);
                co_return net::IoResult{0, errors::ErrEOF};
            }
            continue;
        }
        left_ = len;
        masked_ = masked;
        mask_ = key;
        maskPos_ = 0;
        if (opcode != 0 && opcode != 1 && opcode != 2) {
            // Neither text nor binary: its payload is skipped.
            while (left_ > 0) {
                uint8_t junk[512];
                net::IoResult rr = co_await Read(std::span<uint8_t>(junk, size_t(std::min<uint64_t>(left_, 512))));
                if (rr.err) co_return rr;
            }
        }
    }
}

Error wsStreamConn::Close() {
    if (closed_.exchange(true)) return conn_->Close();
    runtime::Spawn([](std::shared_ptr<net::Conn> c, bool client) -> Task<void> {
        // Status 1000, no reason, then the stream goes.
        uint8_t f[8] = {0x88, 0x02, 0x03, 0xE8};
        size_t n = 4;
        if (client) {
            uint8_t key[4];
            crypto::RandomBytes(key);
            f[1] = 0x82;
            f[2] = key[0];
            f[3] = key[1];
            f[4] = key[2];
            f[5] = key[3];
            f[6] = 0x03 ^ key[0];
            f[7] = 0xE8 ^ key[1];
            n = 8;
        }
        (void)c->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        (void)co_await c->Write(ByteView(f, n));
        (void)c->Close();
    }(conn_, client_));
    return Error();
}

// ---- the client ----

Task<Result<net::ConnPtr>> dialWS(runtime::ContextPtr ctx, std::string serverAddress,
                                  const TunnelDialOptions& opts) {
    if (!opts.DialContext) co_return errors::New("httpmask: DialContext is nil");
    Result<httpDialTarget> target = normalizeWSDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
    if (!target) co_return target.Err();
    const std::string hostHeader = canonicalHeaderHost(target->urlHost, target->scheme == "wss" ? "https" : "http");
    tunnelAuthPtr auth = newTunnelAuth(opts.AuthKey, std::chrono::seconds(0));
    const std::string path = joinPathRoot(opts.PathRoot, "/ws");
    std::string query;
    if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty())
        query = querySet(query, "ed", encodeRawURL(opts.EarlyHandshake->RequestPayload));
    std::vector<std::pair<std::string, std::string>> headers;
    applyTunnelHeaders(headers, hostHeader, "ws");
    uint8_t keyRaw[16];
    crypto::RandomBytes(keyRaw);
    const std::string key = encodeStd(keyRaw);
    setHeader(headers, "Connection", "Upgrade");
    setHeader(headers, "Upgrade", "websocket");
    setHeader(headers, "Sec-WebSocket-Key", key);
    setHeader(headers, "Sec-WebSocket-Version", "13");
    if (auth) {
        const std::string tok = auth->token("ws", "GET", "/ws", tunnelNow());
        headers.emplace_back("Authorization", "Bearer " + tok);
        query = querySet(query, "auth", tok);
    }
    Result<net::ConnPtr> raw = co_await dialTunnelConn(ctx, opts.DialContext, *target, target->scheme == "wss",
                                                       httpOnly());
    if (!raw) co_return raw.Err();
    net::ConnPtr c = *raw;
    net::ContextDoneFunc done;
    if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, c);
    auto fail = [&](Error e) -> Task<Result<net::ConnPtr>> {
        if (done) co_await done(&e);
        (void)c->Close();
        co_return e;
    };
    std::string head = "GET " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    for (auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (net::IoResult w = co_await c->Write(bytesOf(head)); w.err) co_return co_await fail(w.err);
    bufReader r;
    r.conn = c.get();
    r.size = 16384;
    httpHead answer;
    for (bool first = true;;) {
        Result<std::string> line = co_await readLine(r, 16384);
        if (!line) co_return co_await fail(line.Err());
        std::string t = *line;
        while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
        if (first) {
            answer.first = t;
            first = false;
            continue;
        }
        if (t.empty()) break;
        const size_t colon = t.find(':');
        if (colon == std::string::npos) continue;
        answer.header.emplace(lowerText(trimText(std::string_view(t).substr(0, colon))),
                              std::string(trimText(std::string_view(t).substr(colon + 1))));
    }
    if (!answer.first.starts_with("HTTP/1.1 101"))
        co_return co_await fail(gofmt::Errorf("websocket: bad handshake (%s)", answer.first));
    if (answer.get("sec-websocket-accept") != wsAcceptKey(key))
        co_return co_await fail(errors::New("websocket: bad handshake (accept key)"));
    const std::string early(trimText(answer.get("x-sudoku-early")));
    if (!early.empty() && opts.EarlyHandshake && opts.EarlyHandshake->HandleResponse) {
        Result<Bytes> b = decodeRawURL(early);
        if (!b) co_return co_await fail(b.Err());
        if (Error e = co_await opts.EarlyHandshake->HandleResponse(std::move(*b)); e) co_return co_await fail(e);
    }
    if (done) {
        Error none;
        co_await done(&none);
        if (none) {
            (void)c->Close();
            co_return none;
        }
    }
    auto ws = std::make_shared<wsStreamConn>(c, true);
    ws->Preload(r.Drain());
    Result<net::ConnPtr> up = co_await applyEarlyHandshakeOrUpgrade(ws, opts);
    if (!up) {
        (void)ws->Close();
        co_return up.Err();
    }
    co_return net::ConnPtr(std::make_shared<readyTunnelConn>(*up, nullptr));
}

// ---- the server ----

Task<HandleOutcome> TunnelServer::handleWS(net::ConnPtr conn, request& req) {
    std::string path, query;
    if (!parseTarget(req.target, &path, &query)) co_return co_await refuse(conn, req, 400, "bad request");
    auto [rest, ok] = stripPathRoot(o_.pathRoot, path);
    if (!ok || rest != "/ws") co_return co_await refuse(conn, req, 404, "not found");
    std::string method(trimText(req.method));
    for (char& ch : method) ch = char(std::toupper(uint8_t(ch)));
    if (method != "GET") co_return co_await refuse(conn, req, 400, "bad request");
    if (!looksLikeWebSocketUpgrade(req.head)) co_return co_await refuse(conn, req, 400, "bad request");
    std::string tv = req.head.get("authorization");
    if (trimText(tv).empty()) tv = queryGet(query, "auth");
    if (!verifyTunnelValue(auth_, tv, "ws", req.method, "/ws", tunnelNow()))
        co_return co_await refuse(conn, req, 404, "not found");
    Result<Bytes> early = parseEarlyDataQuery(query);
    if (!early) co_return co_await refuse(conn, req, 400, "bad request");
    std::optional<PreparedServerEarlyHandshake> prepared;
    if (!early->empty() && o_.earlyHandshake && o_.earlyHandshake->Prepare) {
        Result<PreparedServerEarlyHandshake> p = co_await o_.earlyHandshake->Prepare(std::move(*early));
        if (!p) co_return co_await refuse(conn, req, 404, "not found");
        prepared = std::move(*p);
    }
    const std::string key(trimText(req.head.get("sec-websocket-key")));
    if (key.empty()) {
        (void)conn->Close();
        co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         wsAcceptKey(key) + "\r\n";
    if (prepared && !prepared->ResponsePayload.empty())
        answer += "X-Sudoku-Early: " + encodeRawURL(prepared->ResponsePayload) + "\r\n";
    answer += "\r\n";
    if (net::IoResult w = co_await conn->Write(bytesOf(answer)); w.err) {
        (void)conn->Close();
        co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
    }
    auto ws = std::make_shared<wsStreamConn>(conn, false);
    ws->Preload(req.r.Drain());
    if (prepared && prepared->WrapConn) {
        Result<net::ConnPtr> w = prepared->WrapConn(ws);
        if (!w) {
            (void)ws->Close();
            co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
        }
        if (*w) {
            co_return HandleOutcome{HandleResult::HandleStartTunnel, newEarlyHandshakeConn(*w, prepared->UserHash),
                                    Error()};
        }
    }
    co_return HandleOutcome{HandleResult::HandleStartTunnel, ws, Error()};
}

}  // namespace core::sudoku::httpmask
