// yamux: 12-byte big-endian headers (version 0, type, flags, stream id, length). Data and window
// update frames carry the stream flags; a window update's length is the window's growth.

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mux/session.h"

namespace core::mux::detail {
namespace yamux {
namespace {

enum : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
constexpr size_t kHeader = 12;
constexpr uint32_t kWindow = 256 * 1024;

void Header(uint8_t* h, uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    h[0] = 0;
    h[1] = type;
    PutBe16(h + 2, flags);
    PutBe32(h + 4, id);
    PutBe32(h + 8, length);
}

class Yamux final : public SessionBase {
  public:
    Yamux(net::ConnPtr conn, bool client) : SessionBase(std::move(conn), client) {}

    StreamWindow Window() const override { return {kWindow, kWindow}; }
    size_t MaxPayload() const override { return buf::kBufferSize - kHeader; }

    Task<Error> SendOpen(Stream& s) override { co_return co_await Control(kWindowUpdate, kSyn, s.Id(), 0); }
    Task<Error> SendFin(Stream& s) override { co_return co_await Control(kWindowUpdate, kFin, s.Id(), 0); }
    Task<Error> SendReset(Stream& s) override { co_return co_await Control(kWindowUpdate, kRst, s.Id(), 0); }
    Task<Error> SendData(Stream& s, std::span<const uint8_t> p) override {
        uint8_t h[kHeader];
        Header(h, kData, 0, s.Id(), uint32_t(p.size()));
        co_return co_await WriteFrame(h, p);
    }
    bool Credit(Stream& s, size_t) override { return s.consumedUnacked >= kWindow / 2; }
    Task<Error> SendUpdate(Stream& s) override {
        if (s.consumedUnacked < kWindow / 2 || s.LocalDone()) co_return Error();
        uint32_t delta = uint32_t(s.consumedUnacked);
        s.consumedUnacked = 0;
        s.receiveWindow += delta;
        co_return co_await Control(kWindowUpdate, 0, s.Id(), delta);
    }

    Task<Error> ReadLoop() override {
        auto self = shared_from_this();
        uint8_t h[kHeader];
        for (;;) {
            net::IoResult r = co_await net::ReadFull(*conn_, h);
            if (r.err) co_return r.err;
            if (h[0] != 0) co_return ProtocolError("yamux: invalid version");
            uint8_t type = h[1];
            uint16_t flags = Be16(h + 2);
            uint32_t id = Be32(h + 4);
            uint32_t length = Be32(h + 8);
            switch (type) {
                case kData:
                case kWindowUpdate: {
                    StreamPtr s = Find(id);
                    if ((flags & kSyn) && !s) {
                        if (id == 0) co_return ProtocolError("yamux: stream id 0");
                        s = Accepted(id);
                        Reply(kWindowUpdate, kAck, id, 0);
                    }
                    if (type == kWindowUpdate) {
                        if (s) s->AddSendWindow(length);
                    } else {
                        if (length > kWindow || (s && int64_t(length) > s->receiveWindow)) {
                            co_return ProtocolError("yamux: frame exceeds the receive window");
                        }
                        if (s) s->receiveWindow -= length;
                        if (Error err = co_await ReadPayload(s, length)) co_return err;
                    }
                    if (s && (flags & kRst)) s->Fail(ErrStreamReset);
                    if (s && (flags & kFin)) s->RemoteFin();
                    break;
                }
                case kPing:
                    if (flags & kSyn) Reply(kPing, kAck, 0, length);
                    break;
                case kGoAway:
                    co_return ErrSessionClosed;
                default:
                    co_return ProtocolError("yamux: unknown frame type");
            }
        }
    }

  private:
    Task<Error> Control(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
        uint8_t h[kHeader];
        Header(h, type, flags, id, length);
        co_return co_await WriteLocked(h);
    }
    // Answers from the read loop go out on their own, so that a slow write never stops reading.
    void Reply(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
        runtime::Spawn(Executor(),
                       [](std::shared_ptr<Yamux> self, uint8_t type, uint16_t flags, uint32_t id,
                          uint32_t length) -> Task<void> {
                           Error err = co_await self->Control(type, flags, id, length);
                           (void)err;
                       }(std::static_pointer_cast<Yamux>(shared_from_this()), type, flags, id, length));
    }
};

}  // namespace
}  // namespace yamux

SessionPtr NewYamux(net::ConnPtr conn, bool client) {
    auto s = std::make_shared<yamux::Yamux>(std::move(conn), client);
    s->Start();
    return s;
}

}  // namespace core::mux::detail
