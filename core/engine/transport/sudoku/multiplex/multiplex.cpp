// The framing of the Sudoku multiplex session on the shared stream machinery.

#include "core/engine/transport/sudoku/multiplex/multiplex.h"

#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mux/session.h"

namespace core::sudoku::multiplex {

namespace {

namespace asio = boost::asio;
using mux::detail::Be32;
using mux::detail::PutBe32;
using Clock = std::chrono::steady_clock;

constexpr auto kKeepalive = std::chrono::seconds(15);

class Impl final : public mux::detail::SessionBase, public Session {
  public:
    Impl(net::ConnPtr conn, bool client) : SessionBase(std::move(conn), client), keepalive_(Executor()) {
        nextId_ = 0;
        lastWrite_ = Clock::now().time_since_epoch().count();
    }
    std::shared_ptr<Impl> self() { return std::static_pointer_cast<Impl>(shared_from_this()); }

    // ---- Session
    Task<Result<net::ConnPtr>> OpenStream(std::span<const uint8_t> payload) override {
        if (payload.size() > kMaxFramePayload) {
            co_return gofmt::Errorf("mux open failed: %w",
                                    gofmt::Errorf("mux payload too large: %d", int(payload.size())));
        }
        auto self = this->self();
        // Opens go one at a time, so that the open frame of each stream carries its own payload.
        runtime::AsyncLockGuard guard = co_await runtime::Acquire(openMu_);
        openPayload_.assign(payload.begin(), payload.end());
        Result<net::ConnPtr> s = co_await Open();
        if (!s) co_return gofmt::Errorf("mux open failed: %w", s.Err());
        co_return s;
    }
    Task<Result<multiplex::Accepted>> AcceptStream() override {
        if (client_) co_return errors::New("accept is not supported on client sessions");
        auto self = this->self();
        Result<net::ConnPtr> s = co_await Accept();
        if (!s) co_return s.Err();
        const uint32_t id = std::static_pointer_cast<mux::detail::Stream>(*s)->Id();
        multiplex::Accepted a{*s, {}};
        std::lock_guard lock(payloadMu_);
        if (auto it = openPayloads_.find(id); it != openPayloads_.end()) {
            a.payload = std::move(it->second);
            openPayloads_.erase(it);
        }
        co_return a;
    }
    bool IsClosed() const override { return SessionBase::IsClosed(); }
    Error Close() override {
        keepalive_.cancel();
        SessionBase::Close();
        return Error();
    }
    Task<void> Wait() override { return SessionBase::Wait(); }

    // ---- framing
    mux::detail::StreamWindow Window() const override { return {}; }
    size_t MaxPayload() const override { return kMaxDataFrame; }
    uint32_t NextId() override {
        if (++nextId_ == 0) nextId_ = 1;
        return nextId_;
    }

    Task<Error> Handshake() override {
        startKeepalive();
        co_return Error();
    }

    Task<Error> SendOpen(mux::detail::Stream& s) override {
        co_return co_await send(frameOpen, s.Id(), openPayload_);
    }
    Task<Error> SendData(mux::detail::Stream& s, std::span<const uint8_t> p) override {
        if (p.empty()) co_return Error();
        co_return co_await send(frameData, s.Id(), p);
    }
    Task<Error> SendFin(mux::detail::Stream& s) override { co_return co_await send(frameClose, s.Id(), {}); }
    Task<Error> SendReset(mux::detail::Stream& s) override { co_return co_await sendReset(s.Id(), "reset"); }
    // A stream over its 4 MiB of unread data; the peer learns why.
    Task<Error> SendOverflowReset(mux::detail::Stream& s) override {
        co_return co_await sendReset(s.Id(), mux::detail::ErrReceiveQueueFull.Message());
    }

    Task<Error> ReadLoop() override {
        auto self = this->self();
        Error err = co_await readLoop();
        keepalive_.cancel();
        co_return err;
    }

  private:
    // A reset with its reason, then a close.
    Task<Error> sendReset(uint32_t id, std::string_view reason) {
        (void)co_await send(frameReset, id, {reinterpret_cast<const uint8_t*>(reason.data()), reason.size()});
        co_return co_await send(frameClose, id, {});
    }

    Task<Error> send(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
        const auto h = frameHeader(type, id, uint32_t(payload.size()));
        Error err = co_await WriteFrame(h, payload);
        if (err) {
            Die(err);
            co_return err;
        }
        lastWrite_ = Clock::now().time_since_epoch().count();
        co_return Error();
    }

    void startKeepalive() {
        runtime::Spawn(Executor(), [](std::shared_ptr<Impl> self) -> Task<void> {
            while (!self->IsClosed()) {
                self->keepalive_.expires_after(kKeepalive);
                auto [ec] = co_await self->keepalive_.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec || self->IsClosed()) co_return;
                const auto idle = Clock::now() - Clock::time_point(Clock::duration(self->lastWrite_.load()));
                if (idle < kKeepalive) continue;
                if (co_await self->send(frameData, 0, {})) co_return;
            }
        }(self()));
    }

    Task<Error> readLoop() {
        uint8_t header[kHeaderSize];
        for (;;) {
            net::IoResult r = co_await net::ReadFull(*conn_, header);
            if (r.err) co_return r.err;
            const uint8_t type = header[0];
            const uint32_t id = Be32(header + 1);
            const uint32_t len = Be32(header + 5);
            if (len > kMaxFramePayload) co_return gofmt::Errorf("invalid mux frame length: %d", len);
            switch (type) {
                case frameOpen: {
                    std::vector<uint8_t> payload(len);
                    if (len > 0) {
                        net::IoResult p = co_await net::ReadFull(*conn_, payload);
                        if (p.err) co_return p.err;
                    }
                    // Refused: the peer learns why at once; the session goes on.
                    if (const char* refused = client_   ? "unexpected open"
                                              : id == 0 ? "invalid stream id"
                                                        : acceptOpen(id, std::move(payload))) {
                        co_await sendReset(id, refused);
                    }
                    break;
                }
                case frameData:
                    if (len > 0) {
                        // Named first: a temporary inside co_await would be destroyed twice.
                        const mux::detail::StreamPtr target = id == 0 ? nullptr : Find(id);
                        Error err = co_await ReadPayload(target, len);
                        if (err) co_return err;
                    }
                    break;
                case frameClose:
                    if (len > 0) {
                        if (Error err = co_await Discard(len)) co_return err;
                    }
                    if (mux::detail::StreamPtr s = Find(id)) {
                        s->RemoteFin();
                        if (s->LocalDone()) Forget(id);
                    }
                    break;
                case frameReset: {
                    std::string reason(len, '\0');
                    if (len > 0) {
                        net::IoResult p = co_await net::ReadFull(
                            *conn_, {reinterpret_cast<uint8_t*>(reason.data()), reason.size()});
                        if (p.err) co_return p.err;
                    }
                    if (mux::detail::StreamPtr s = Find(id)) {
                        const size_t a = reason.find_first_not_of(" \t\r\n");
                        reason = a == std::string::npos
                                     ? ""
                                     : reason.substr(a, reason.find_last_not_of(" \t\r\n") - a + 1);
                        Forget(id);
                        s->Fail(errors::New(reason.empty() ? "reset" : reason));
                    }
                    break;
                }
                default:
                    co_return gofmt::Errorf("unknown mux frame type: %d", int(type));
            }
        }
    }

    // Why an open is refused; null when it is taken.
    const char* acceptOpen(uint32_t id, std::vector<uint8_t> payload) {
        if (Find(id)) return "stream already exists";
        {
            std::lock_guard lock(payloadMu_);
            if (openPayloads_.size() >= kMaxPendingOpens) return "accept queue full";
            openPayloads_[id] = std::move(payload);
        }
        if (Accepted(id)) return nullptr;
        std::lock_guard lock(payloadMu_);
        openPayloads_.erase(id);
        return "session closed";
    }

    static constexpr size_t kMaxPendingOpens = 256;
    runtime::AsyncMutex openMu_;
    std::vector<uint8_t> openPayload_;  // of the open in progress, under openMu_
    std::mutex payloadMu_;              // guards openPayloads_
    std::unordered_map<uint32_t, std::vector<uint8_t>> openPayloads_;
    std::atomic<Clock::rep> lastWrite_;
    asio::steady_timer keepalive_;
};

Result<SessionPtr> newSession(net::ConnPtr conn, bool client) {
    if (!conn) return errors::New("nil conn");
    auto s = std::make_shared<Impl>(std::move(conn), client);
    s->Start();
    return SessionPtr(s);
}

}  // namespace

std::array<uint8_t, kHeaderSize> frameHeader(uint8_t type, uint32_t id, uint32_t length) {
    std::array<uint8_t, kHeaderSize> h{};
    h[0] = type;
    PutBe32(h.data() + 1, id);
    PutBe32(h.data() + 5, length);
    return h;
}

Result<SessionPtr> NewClientSession(net::ConnPtr conn) { return newSession(std::move(conn), true); }
Result<SessionPtr> NewServerSession(net::ConnPtr conn) { return newSession(std::move(conn), false); }

}  // namespace core::sudoku::multiplex
