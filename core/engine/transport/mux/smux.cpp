// smux: 8-byte headers (version, command, little-endian length and stream id). Version 2 adds
// per-stream windows through update frames that carry what the reader consumed and its window.

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/mux/session.h"

namespace core::mux::detail {
namespace smux {
namespace {

enum : uint8_t { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4 };
constexpr size_t kHeader = 8;
constexpr uint32_t kWindow = 256 * 1024;

class Smux final : public SessionBase {
  public:
    Smux(net::ConnPtr conn, bool client, uint8_t version)
        : SessionBase(std::move(conn), client), version_(version) {}

    StreamWindow Window() const override {
        if (version_ == 2) return {kWindow, kWindow};
        return {};
    }
    size_t MaxPayload() const override { return buf::kBufferSize - kHeader; }

    int64_t SendAllowance(const Stream& s) const override {
        if (version_ != 2) return INT64_MAX;
        return s.SendWindow() - int64_t(s.written - s.peerConsumed);
    }
    void Sent(Stream&, size_t) override {}

    Task<Error> SendOpen(Stream& s) override { co_return co_await Control(kSyn, s.Id()); }
    Task<Error> SendFin(Stream& s) override { co_return co_await Control(kFin, s.Id()); }
    Task<Error> SendData(Stream& s, std::span<const uint8_t> p) override {
        uint8_t h[kHeader];
        Header(h, kPsh, uint16_t(p.size()), s.Id());
        co_return co_await WriteFrame(h, p);
    }
    bool Credit(Stream& s, size_t) override { return version_ == 2 && s.consumedUnacked >= kWindow / 2; }
    Task<Error> SendUpdate(Stream& s) override {
        if (version_ != 2 || s.consumedUnacked < kWindow / 2 || s.LocalDone()) co_return Error();
        s.consumedUnacked = 0;
        uint8_t f[kHeader + 8];
        Header(f, kUpd, 8, s.Id());
        PutLe32(f + kHeader, uint32_t(s.consumedTotal));
        PutLe32(f + kHeader + 4, kWindow);
        co_return co_await WriteLocked(f);
    }

    Task<Error> Nop() { co_return co_await Control(kNop, 0); }

    Task<Error> ReadLoop() override {
        auto self = shared_from_this();
        uint8_t h[kHeader];
        bool versionSeen = client_;
        for (;;) {
            net::IoResult r = co_await net::ReadFull(*conn_, h);
            if (r.err) co_return r.err;
            if (!versionSeen && (h[0] == 1 || h[0] == 2)) {
                version_ = h[0];  // the server speaks whichever version the client opened with
                versionSeen = true;
            }
            if (h[0] != version_) co_return ProtocolError("smux: invalid version");
            uint16_t length = Le16(h + 2);
            uint32_t id = Le32(h + 4);
            Error err;
            switch (h[1]) {
                case kSyn:
                    if (!Find(id)) Accepted(id);
                    err = co_await Discard(length);
                    break;
                case kFin:
                    if (StreamPtr s = Find(id)) s->RemoteFin();
                    err = co_await Discard(length);
                    break;
                case kPsh:
                    err = co_await ReadPayload(Find(id), length);
                    break;
                case kNop:
                    err = co_await Discard(length);
                    break;
                case kUpd: {
                    if (version_ != 2 || length != 8) co_return ProtocolError("smux: bad update frame");
                    uint8_t u[8];
                    r = co_await net::ReadFull(*conn_, u);
                    if (r.err) co_return r.err;
                    if (StreamPtr s = Find(id)) {
                        s->peerConsumed = Le32(u);
                        s->AddSendWindow(int64_t(Le32(u + 4)) - s->SendWindow());
                        s->WakeWriter();
                    }
                    break;
                }
                default:
                    co_return ProtocolError("smux: unknown command");
            }
            if (err) co_return err;
        }
    }

  private:
    void Header(uint8_t* h, uint8_t cmd, uint16_t length, uint32_t id) const {
        h[0] = version_;
        h[1] = cmd;
        PutLe16(h + 2, length);
        PutLe32(h + 4, id);
    }
    Task<Error> Control(uint8_t cmd, uint32_t id) {
        uint8_t h[kHeader];
        Header(h, cmd, 0, id);
        co_return co_await WriteLocked(h);
    }

    uint8_t version_;
};

}  // namespace
}  // namespace smux

SessionPtr NewSmux(net::ConnPtr conn, bool client) {
    auto s = std::make_shared<smux::Smux>(std::move(conn), client, 1);
    s->Start();
    return s;
}

namespace smux {
namespace {
// A peer that hears nothing for its keep-alive time-out ends the session, so an idle one sends a
// no-op frame every interval.
Task<void> KeepAlive(std::weak_ptr<Smux> weak, std::chrono::seconds interval) {
    for (;;) {
        co_await runtime::Sleep(interval);
        std::shared_ptr<Smux> s = weak.lock();
        if (!s || s->IsClosed()) co_return;
        if (co_await s->Nop()) co_return;
    }
}
}  // namespace
}  // namespace smux

}  // namespace core::mux::detail

namespace core::mux {

SessionPtr NewSmuxSession(net::ConnPtr conn, bool client, uint8_t version, std::chrono::seconds keepAlive) {
    auto s = std::make_shared<detail::smux::Smux>(std::move(conn), client, version == 2 ? 2 : 1);
    s->Start();
    if (keepAlive.count() > 0) runtime::Spawn(s->Executor(), detail::smux::KeepAlive(s, keepAlive));
    return s;
}

}  // namespace core::mux

namespace core::mux::detail {

}  // namespace core::mux::detail
