#include "core/engine/transport/v2ray-plugin/v2rayobfs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/gost/websocket.h"
#include "core/engine/transport/mux/mux.h"
#include "core/engine/transport/vmess/websocket.h"

namespace core::v2rayobfs {

const Error ErrInvalidMetalen = errors::Sentinel("invalid metalen");

namespace {

constexpr size_t kMaxFrameData = 32 * 1024;

class muxConn final : public net::Conn {
  public:
    muxConn(net::ConnPtr stream, uint16_t id, std::vector<uint8_t> newSession)
        : stream_(std::move(stream)), id_(id), pending_(std::move(newSession)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return stream_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return stream_; }
    runtime::Loop* Home() const override { return stream_->Home(); }

  private:
    net::ConnPtr stream_;
    uint16_t id_;                   // the reader may replace it with the server's
    std::vector<uint8_t> pending_;  // the new-session frame until the first write
    size_t remain_ = 0;
    bool ended_ = false;
};

Task<net::IoResult> muxConn::Read(std::span<uint8_t> p) {
    while (remain_ == 0) {
        if (ended_) co_return net::IoResult{0, errors::ErrEOF};
        uint8_t h[6];
        if (net::IoResult r = co_await net::ReadFull(*stream_, {h, 2}); r.err)
            co_return net::IoResult{0, r.err};
        const size_t metalen = size_t(h[0]) << 8 | h[1];
        if (metalen > 512) co_return net::IoResult{0, ErrInvalidMetalen};
        if (net::IoResult r = co_await net::ReadFull(*stream_, {h + 2, 4}); r.err)
            co_return net::IoResult{0, r.err};
        id_ = uint16_t(h[2] << 8 | h[3]);
        const uint8_t status = h[4], option = h[5];
        // The server's end of the session is the end of the stream; waiting for the connection to
        // close instead would hang a relay whose far side is done.
        if (status == 0x03) {
            ended_ = true;
            continue;
        }
        if (status == 0x04 || option != 0x01) continue;
        uint8_t len[2];
        if (net::IoResult r = co_await net::ReadFull(*stream_, len); r.err) co_return net::IoResult{0, r.err};
        remain_ = size_t(len[0]) << 8 | len[1];
    }
    net::IoResult r = co_await stream_->Read(p.first(std::min(p.size(), remain_)));
    if (r.err) co_return net::IoResult{0, r.err};
    remain_ -= r.n;
    co_return r;
}

Task<net::IoResult> muxConn::Write(std::span<const uint8_t> p) {
    size_t sent = 0;
    do {
        std::span<const uint8_t> part = p.subspan(sent, std::min(p.size() - sent, kMaxFrameData));
        pool::Bytes b = pool::Get(int64_t(pending_.size() + 8 + part.size()));
        uint8_t* o = b.data();
        if (!pending_.empty()) std::memcpy(o, pending_.data(), pending_.size());
        size_t n = pending_.size();
        const uint8_t head[8] = {0x00, 0x04, uint8_t(id_ >> 8),         uint8_t(id_),
                                 0x02, 0x01, uint8_t(part.size() >> 8), uint8_t(part.size())};
        std::memcpy(o + n, head, 8);
        n += 8;
        if (!part.empty()) std::memcpy(o + n, part.data(), part.size());
        n += part.size();
        net::IoResult r = co_await stream_->Write({o, n});
        (void)pool::Put(std::move(b));
        if (r.err) co_return net::IoResult{sent, r.err};
        pending_.clear();
        sent += part.size();
    } while (sent < p.size());
    co_return net::IoResult{sent, Error()};
}

Task<void> sendEnd(net::ConnPtr stream, std::array<uint8_t, 6> frame) {
    (void)co_await stream->Write(frame);
    (void)stream->Close();
}

Error muxConn::Close() {
    // The end frame gets about a second; the stream goes either way.
    (void)stream_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    std::array<uint8_t, 6> end{0x00, 0x04, uint8_t(id_ >> 8), uint8_t(id_), 0x03, 0x00};
    auto task = sendEnd(stream_, end);
    if (runtime::Loop* home = stream_->Home()) {
        runtime::SpawnOn(*home, std::move(task));
    } else {
        runtime::Spawn(std::move(task));
    }
    return Error();
}

}  // namespace

net::ConnPtr NewMux(net::ConnPtr stream, uint16_t id, uint16_t port, const std::string& host,
                    const std::string& network) {
    std::vector<uint8_t> f = {0,
                              0,
                              uint8_t(id >> 8),
                              uint8_t(id),
                              0x01,
                              0x00,
                              uint8_t(network == "udp" ? 0x02 : 0x01),
                              uint8_t(port >> 8),
                              uint8_t(port)};
    Result<netip::Addr> ip = netip::ParseAddr(host);
    netip::Addr a = ip ? ip->Unmap() : *netip::ParseAddr("127.0.0.1");
    if (a.Is4()) {
        f.push_back(0x01);
    } else {
        f.push_back(0x03);
    }
    f.insert(f.end(), a.Data(), a.Data() + a.Size());
    const size_t metalen = f.size() - 2;
    f[0] = uint8_t(metalen >> 8);
    f[1] = uint8_t(metalen);
    return std::make_shared<muxConn>(std::move(stream), id, std::move(f));
}

Task<Result<net::ConnPtr>> NewV2rayObfs(runtime::ContextPtr ctx, net::ConnPtr conn, const Option& option) {
    Result<vmess::WebsocketConfig> ws = gost::NewWebsocketConfig(option);
    if (!ws) co_return ws.Err();
    ws->V2rayHttpUpgrade = option.V2rayHttpUpgrade;
    ws->V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
    Result<net::ConnPtr> c = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), *ws);
    if (!c) co_return c.Err();
    if (option.Mux) co_return NewMux(std::move(*c), 0, 0, "127.0.0.1", "");
    co_return c;
}

Task<Error> ServeMux(net::ConnPtr ws, SessionHandler handler) {
    // The serving and each running handler hold one count; the last to finish fires done.
    struct Running {
        std::atomic<size_t> count{1};
        runtime::Event done;
        void Release() {
            if (count.fetch_sub(1) == 1) done.Fire();
        }
    };
    auto running = std::make_shared<Running>();
    mux::SessionPtr session = mux::NewMuxCoolSession(std::move(ws), false);
    Error err;
    for (;;) {
        Result<net::ConnPtr> stream = co_await session->Accept();
        if (!stream) {
            if (!errors::Is(stream.Err(), mux::ErrSessionClosed)) err = stream.Err();
            break;
        }
        running->count.fetch_add(1);
        runtime::Loop& home = *(*stream)->Home();
        runtime::Spawn(runtime::LoopExecutor(home),
                       [](net::ConnPtr s, SessionHandler h, std::shared_ptr<Running> running) -> Task<void> {
                           co_await h(s);
                           (void)s->Close();
                           running->Release();
                       }(std::move(*stream), handler, running));
    }
    // The session's end fails its streams, so the handlers finish soon.
    (void)session->Close();
    running->Release();
    (void)co_await running->done.Wait();
    co_return err;
}

}  // namespace core::v2rayobfs
