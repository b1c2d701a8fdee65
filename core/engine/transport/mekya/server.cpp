// The Mekya server: request bodies feed a virtual packet connection under an mKCP listener, and
// what its sessions send streams back in the bodies of waiting responses.

#include <atomic>
#include <list>
#include <map>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/mekya/internal.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::mekya {

using internal::PacketQueue;
using internal::Queue;
using internal::Stop;

namespace {

constexpr size_t kReaderQueue = 256;
constexpr size_t kReadChan = 16;
constexpr size_t kMaxPacket = 2000;
constexpr auto kDefaultIdle = std::chrono::seconds(30);

class server;
class wrappedPacketConn;

// What mKCP sees as a session's sender: the address mKCP keys on is made from the session's
// number, and the request's TCP address is the one its session reports.
class sessionAddr final : public net::Addr {
  public:
    sessionAddr(uint64_t index, net::AddrPtr remote) : remote_(std::move(remote)) {
        std::array<uint8_t, 16> b{0xfd, 'm', 'k'};
        for (int i = 0; i < 8; ++i) b[8 + i] = uint8_t(index >> (56 - 8 * i));
        key_ = netip::AddrPort(netip::Addr::From16(b), 1);
    }
    std::string Network() const override { return "tcp"; }
    std::string String() const override { return remote_->String(); }
    net::AddrPtr RawAddr() const override { return remote_; }
    std::optional<netip::AddrPort> AddrPort() const override { return key_; }

    static std::optional<uint64_t> IndexOf(const netip::AddrPort& ap) {
        std::array<uint8_t, 16> b = ap.Address().As16();
        if (b[0] != 0xfd || b[1] != 'm' || b[2] != 'k' || ap.Port() != 1) return std::nullopt;
        uint64_t index = 0;
        for (int i = 0; i < 8; ++i) index = index << 8 | b[8 + i];
        return index;
    }

  private:
    net::AddrPtr remote_;
    netip::AddrPort key_;
};

// One response streaming for a session.
struct writingConnection {
    runtime::ContextPtr ctx;
    runtime::CancelFunc cancel;
};

class serverSession final : public std::enable_shared_from_this<serverSession> {
  public:
    serverSession(runtime::ContextPtr parent, std::string id, uint64_t index, net::AddrPtr remote,
                  const Config& c)
        : id_(std::move(id)),
          addr_(std::make_shared<sessionAddr>(index, std::move(remote))),
          index_(index),
          writerChan_(size_t(std::max(c.PacketWritingBuffer, 0))),
          readerChan_(kReaderQueue),
          maxWriteSize_(c.MaxWriteSize),
          maxWriteDuration_(std::chrono::milliseconds(std::max(c.MaxWriteDurationMs, 0))),
          maxSimultaneous_(c.MaxSimultaneousWriteConnection) {
        std::tie(ctx_, cancel_) = runtime::WithCancel(std::move(parent));
        Touch();
    }

    const std::string& ID() const { return id_; }
    uint64_t Index() const { return index_; }
    const std::shared_ptr<sessionAddr>& Addr() const { return addr_; }
    const runtime::ContextPtr& Ctx() const { return ctx_; }
    void Cancel() { cancel_(); }
    void Touch() { lastSeen_ = runtime::Clock::now().time_since_epoch().count(); }
    runtime::Clock::time_point LastSeen() const {
        return runtime::Clock::time_point(runtime::Clock::duration(lastSeen_.load()));
    }

    // Each bundle's packet goes to mKCP; the packets before a framing fault stay delivered.
    Task<Error> Ingest(std::span<const uint8_t> body) {
        std::vector<std::vector<uint8_t>> packets;
        Error framing = ReadBundles(body, [&packets](std::span<const uint8_t> p) {
            packets.emplace_back(p.begin(), p.end());
            return true;
        });
        for (std::vector<uint8_t>& p : packets) {
            if (Error err = co_await readerChan_.Push(std::move(p), internal::Stops(ctx_))) co_return err;
        }
        co_return framing;
    }

    // As mKCP's datagram peer: a full queue drops the packet (mKCP sends it again).
    Error Write(std::span<const uint8_t> p) {
        if (Error err = ctx_->Err()) return err;
        std::vector<uint8_t> copy(p.begin(), p.end());
        (void)writerChan_.TryPush(copy);
        return Error();
    }
    Task<Result<std::vector<uint8_t>>> Read() { return readerChan_.Pop(internal::Stops(ctx_)); }

    Task<void> WriteResponse(xhttp::ServerExchange& x) {
        auto [wctx, wcancel] = runtime::WithCancel(x.Done());
        auto mine = std::make_shared<writingConnection>(writingConnection{wctx, wcancel});
        std::vector<std::shared_ptr<writingConnection>> ended;
        {
            std::lock_guard lock(writingMu_);
            writingConns_.push_back(mine);
            while (maxSimultaneous_ > 0 && writingConns_.size() > size_t(maxSimultaneous_)) {
                ended.push_back(writingConns_.front());
                writingConns_.pop_front();
            }
        }
        for (auto& w : ended) w->cancel();
        auto [timer, stopTimer] = runtime::WithTimeout(wctx, maxWriteDuration_);
        int64_t written = 0;
        std::vector<uint8_t> bundle;
        for (;;) {
            Result<std::vector<uint8_t>> p = co_await writerChan_.Pop(internal::Stops(ctx_, {}, timer));
            if (!p) break;
            bundle.clear();
            if (AppendBundle(bundle, *p)) continue;
            net::IoResult w = co_await x.Write(bundle);
            if (w.err) break;
            written += int64_t(bundle.size());
            if (maxWriteSize_ > 0 && written >= maxWriteSize_) break;
        }
        stopTimer();
        wcancel();
        std::lock_guard lock(writingMu_);
        writingConns_.remove(mine);
    }

  private:
    const std::string id_;
    std::shared_ptr<sessionAddr> addr_;
    const uint64_t index_;
    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    PacketQueue writerChan_, readerChan_;
    const int64_t maxWriteSize_;
    const std::chrono::milliseconds maxWriteDuration_;
    const int maxSimultaneous_;
    std::atomic<runtime::Clock::rep> lastSeen_{0};
    std::mutex writingMu_;  // guards writingConns_; cancellations happen outside it
    std::list<std::shared_ptr<writingConnection>> writingConns_;
};
using SessionPtr = std::shared_ptr<serverSession>;

struct incoming {
    SessionPtr session;
    std::vector<uint8_t> packet;
};

// The datagram socket the mKCP listener runs on: its peers are the HTTP sessions.
class wrappedPacketConn final : public net::PacketConn, public std::enable_shared_from_this<wrappedPacketConn> {
  public:
    wrappedPacketConn(runtime::ContextPtr parent, net::AddrPtr local) : local_(std::move(local)) {
        std::tie(ctx_, cancel_) = runtime::WithCancel(std::move(parent));
    }

    Error AddSession(const SessionPtr& s) {
        {
            std::lock_guard lock(mu_);
            if (closed_ || ctx_->Err()) return net::ErrClosed;
            sessions_[s->Index()] = s;
        }
        runtime::Spawn(readSession(shared_from_this(), s));
        return Error();
    }
    void RemoveSession(const SessionPtr& s) {
        std::lock_guard lock(mu_);
        if (auto it = sessions_.find(s->Index()); it != sessions_.end() && it->second == s) sessions_.erase(it);
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        Result<incoming> in = co_await readChan_.Pop(internal::Stops(ctx_, {}, readDeadline_.Wait(), net::ErrDeadlineExceeded));
        if (!in) co_return net::ReadFromResult{0, nullptr, in.Err()};
        const size_t n = std::min(p.size(), in->packet.size());
        std::copy_n(in->packet.begin(), n, p.begin());
        co_return net::ReadFromResult{n, in->session->Addr(), n < in->packet.size() ? ErrShortBuffer : Error()};
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        if (writeDeadline_.Wait()->Err()) co_return net::IoResult{0, net::ErrDeadlineExceeded};
        if (Error err = ctx_->Err()) co_return net::IoResult{0, err};
        SessionPtr s;
        if (std::optional<netip::AddrPort> ap = addr ? addr->AddrPort() : std::nullopt) {
            if (std::optional<uint64_t> index = sessionAddr::IndexOf(*ap)) {
                std::lock_guard lock(mu_);
                if (auto it = sessions_.find(*index); it != sessions_.end()) s = it->second;
            }
        }
        if (!s) co_return net::IoResult{0, net::ErrClosed};
        Error err = s->Write(p);
        co_return net::IoResult{err ? 0 : p.size(), err};
    }
    Error Close() override {
        cancel_();
        std::map<uint64_t, SessionPtr> sessions;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            sessions.swap(sessions_);
        }
        for (auto& [index, s] : sessions) {
            if (onClose) onClose(s);
            s->Cancel();
        }
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return local_; }
    Error SetReadDeadline(net::Deadline t) override {
        readDeadline_.Set(t);
        return Error();
    }
    Error SetWriteDeadline(net::Deadline t) override {
        writeDeadline_.Set(t);
        return Error();
    }

    std::function<void(const SessionPtr&)> onClose;  // set once before use: the server forgets it

  private:
    static Task<void> readSession(std::shared_ptr<wrappedPacketConn> self, SessionPtr s) {
        for (;;) {
            Result<std::vector<uint8_t>> p = co_await s->Read();
            if (!p) co_return;
            if (p->size() > kMaxPacket) p->resize(kMaxPacket);
            incoming in{s, std::move(*p)};
            if (co_await self->readChan_.Push(std::move(in), internal::Stops(self->ctx_))) co_return;
        }
    }

    net::AddrPtr local_;
    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    std::mutex mu_;  // guards sessions_ and closed_
    std::map<uint64_t, SessionPtr> sessions_;
    bool closed_ = false;
    Queue<incoming> readChan_{kReadChan};
    deadline::PipeDeadline readDeadline_, writeDeadline_;
};

// The HTTP handler.
class server final : public xhttp::ServerHandler, public std::enable_shared_from_this<server> {
  public:
    server(runtime::ContextPtr ctx, Config config, ServerLimits limits, std::shared_ptr<wrappedPacketConn> pc)
        : ctx_(std::move(ctx)), config_(std::move(config)), limits_(limits), pc_(std::move(pc)) {
        if (limits_.Idle == runtime::Clock::duration{}) limits_.Idle = kDefaultIdle;
    }

    Task<void> ServeHTTP(std::shared_ptr<xhttp::ServerExchange> x) override {
        base64::Decoded id = base64::Decode(base64::Encoding::kRawURL, x->Req().Header.Get("X-Session-ID"));
        if (id.err) {
            co_await xhttp::WriteError(*x, {}, 400, "invalid session id");
            co_return;
        }
        std::vector<uint8_t> body;
        std::vector<uint8_t> buf(16 * 1024);
        bool tooLarge = false;  // then the rest is read and dropped, so that the answer arrives
        for (;;) {
            net::IoResult r = co_await x->ReadBody(buf);
            if (!tooLarge) body.insert(body.end(), buf.begin(), buf.begin() + r.n);
            if (body.size() > limits_.MaxBodyBytes) {
                tooLarge = true;
                body.clear();
                body.shrink_to_fit();
            }
            if (errors::Is(r.err, errors::ErrEOF)) break;
            if (r.err) {
                (void)x->CloseBody();
                co_await xhttp::WriteError(*x, {}, 400, r.err.Message());
                co_return;
            }
        }
        (void)x->CloseBody();
        if (tooLarge) {
            co_await xhttp::WriteError(*x, {}, 400, "mekya: request body too large");
            co_return;
        }
        net::AddrPtr remote = x->RemoteAddr();
        std::optional<netip::AddrPort> ap = remote ? remote->AddrPort() : std::nullopt;
        remote = net::TCPAddr(ap ? *ap : netip::AddrPort());
        Result<SessionPtr> s = getSession(id.bytes, remote);
        if (!s) {
            co_await xhttp::WriteError(*x, {}, 500, s.Err().Message());
            co_return;
        }
        (*s)->Touch();
        if (Error err = co_await (*s)->Ingest(body)) {
            co_await xhttp::WriteError(*x, {}, 400, err.Message());
            co_return;
        }
        if (x->WriteHeader(200, {})) co_return;
        co_await (*s)->WriteResponse(*x);
        (*s)->Touch();
    }
    bool Serves(std::string_view) const override { return true; }
    const std::string& NormalizedPath() const override { return path_; }
    size_t Sessions() const override {
        std::lock_guard lock(mu_);
        return sessions_.size();
    }
    size_t WaitingPushes() const override { return 0; }

    void Forget(const SessionPtr& s) {
        std::lock_guard lock(mu_);
        if (auto it = sessions_.find(s->ID()); it != sessions_.end() && it->second == s) sessions_.erase(it);
        uncountLocked(s->Index());
    }

    // The server above wrote on an mKCP session of the session at from: it has accepted the peer.
    void Answered(const netip::AddrPort& from) {
        std::optional<uint64_t> index = sessionAddr::IndexOf(from);
        if (!index) return;
        std::lock_guard lock(mu_);
        uncountLocked(*index);
    }

    // Ends the sessions that had no request for the idle time; their mKCP sessions have timed out.
    void Sweep() {
        const runtime::Clock::time_point now = runtime::Clock::now();
        std::vector<SessionPtr> idle;
        {
            std::lock_guard lock(mu_);
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                if (now - it->second->LastSeen() >= limits_.Idle) {
                    uncountLocked(it->second->Index());
                    idle.push_back(std::move(it->second));
                    it = sessions_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const SessionPtr& s : idle) {
            pc_->RemoveSession(s);
            s->Cancel();
        }
    }
    runtime::Clock::duration Idle() const { return limits_.Idle; }

  private:
    Result<SessionPtr> getSession(const std::string& id, const net::AddrPtr& remote) {
        SessionPtr made;
        const netip::Addr source = remote->AddrPort()->Address().Unmap();
        {
            std::lock_guard lock(mu_);
            if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
            if (sessions_.size() >= limits_.MaxSessions) return errors::New("mekya: too many sessions");
            if (auto it = unanswered_.find(source);
                it != unanswered_.end() && it->second >= limits_.MaxUnansweredPerSource)
                return errors::New("mekya: too many sessions");
            made = std::make_shared<serverSession>(ctx_, id, ++nextIndex_, remote, config_);
            sessions_.emplace(id, made);
            ++unanswered_[source];
            unansweredSource_.emplace(made->Index(), source);
        }
        if (Error err = pc_->AddSession(made)) {
            made->Cancel();
            Forget(made);
            return err;
        }
        return made;
    }

    runtime::ContextPtr ctx_;
    Config config_;
    ServerLimits limits_;
    std::shared_ptr<wrappedPacketConn> pc_;
    const std::string path_ = "/";
    void uncountLocked(uint64_t index) {
        auto s = unansweredSource_.find(index);
        if (s == unansweredSource_.end()) return;
        auto it = unanswered_.find(s->second);
        if (it != unanswered_.end() && --it->second == 0) unanswered_.erase(it);
        unansweredSource_.erase(s);
    }

    mutable std::mutex mu_;  // guards sessions_, nextIndex_, unanswered_ and unansweredSource_
    std::map<std::string, SessionPtr> sessions_;
    uint64_t nextIndex_ = 0;
    // Sessions nobody has answered yet: how many per source address, and each one's source.
    std::map<netip::Addr, size_t> unanswered_;
    std::map<uint64_t, netip::Addr> unansweredSource_;
};

class Listener final : public net::Listener, public std::enable_shared_from_this<Listener> {
  public:
    Listener(net::ListenerPtr outer, std::shared_ptr<wrappedPacketConn> pc, net::ListenerPtr kcp,
             std::shared_ptr<server> handler, ServeFunc serve, runtime::CancelFunc cancel)
        : outer_(std::move(outer)),
          pc_(std::move(pc)),
          kcp_(std::move(kcp)),
          handler_(std::move(handler)),
          serve_(std::move(serve)),
          cancel_(std::move(cancel)) {}

    // ctx is the caller's, own the listener's (ended by Close).
    void Start(runtime::ContextPtr ctx, runtime::ContextPtr own) {
        runtime::Spawn(serveLoop(shared_from_this()));
        runtime::Spawn(watch(weak_from_this(), std::move(ctx), done_));
        runtime::Spawn(sweep(std::weak_ptr<server>(handler_), std::move(own)));
    }

    Task<Result<net::ConnPtr>> Accept() override { return kcp_->Accept(); }
    Error Close() override {
        if (closed_.exchange(true)) return Error();
        cancel_();
        std::vector<Error> errs;
        if (Error err = outer_->Close()) errs.push_back(err);
        if (Error err = kcp_->Close()) errs.push_back(err);
        if (Error err = pc_->Close()) errs.push_back(err);
        std::map<net::Conn*, std::weak_ptr<net::Conn>> conns;
        {
            std::lock_guard lock(connsMu_);
            conns.swap(conns_);
        }
        for (auto& [raw, weak] : conns) {
            if (net::ConnPtr c = weak.lock()) (void)c->Close();
        }
        return errors::Join(errs);
    }
    net::AddrPtr Addr() const override { return outer_->Addr(); }

  private:
    static Task<void> serveLoop(std::shared_ptr<Listener> self) {
        for (;;) {
            Result<net::ConnPtr> c = co_await self->outer_->Accept();
            if (!c) {
                if (!self->closed_ && !errors::Is(c.Err(), net::ErrClosed)) {
                    (void)self->kcp_->Close();
                    (void)self->pc_->Close();
                }
                break;
            }
            {
                std::lock_guard lock(self->connsMu_);
                if (self->closed_) {
                    (void)(*c)->Close();
                    continue;
                }
                self->conns_[c->get()] = *c;
            }
            runtime::Loop* home = (*c)->Home();
            runtime::Spawn(runtime::LoopExecutor(home ? *home : runtime::NextLoop()), serveOne(self, *c));
        }
        self->done_->Fire();
    }
    static Task<void> serveOne(std::shared_ptr<Listener> self, net::ConnPtr c) {
        co_await self->serve_(c, self->handler_);
        std::lock_guard lock(self->connsMu_);
        self->conns_.erase(c.get());
    }
    static Task<void> watch(std::weak_ptr<Listener> weak, runtime::ContextPtr ctx,
                            std::shared_ptr<runtime::Event> done) {
        if (!ctx->CanEnd()) co_return;
        (void)co_await done->Wait(ctx);
        if (ctx->Err() && !done->Fired()) {
            if (std::shared_ptr<Listener> l = weak.lock()) (void)l->Close();
        }
    }
    static Task<void> sweep(std::weak_ptr<server> weak, runtime::ContextPtr ctx) {
        runtime::Clock::duration every{};
        if (std::shared_ptr<server> s = weak.lock()) every = s->Idle() / 3;
        for (;;) {
            if (co_await runtime::Sleep(ctx, every)) co_return;
            std::shared_ptr<server> s = weak.lock();
            if (!s) co_return;
            s->Sweep();
        }
    }

    net::ListenerPtr outer_;
    std::shared_ptr<wrappedPacketConn> pc_;
    net::ListenerPtr kcp_;
    std::shared_ptr<server> handler_;
    ServeFunc serve_;
    runtime::CancelFunc cancel_;
    std::shared_ptr<runtime::Event> done_ = std::make_shared<runtime::Event>();
    std::atomic<bool> closed_{false};
    std::mutex connsMu_;  // guards conns_, the HTTP connections being served
    std::map<net::Conn*, std::weak_ptr<net::Conn>> conns_;
};

}  // namespace

Result<net::ListenerPtr> Listen(runtime::ContextPtr ctx, net::ListenerPtr outer, Config config, ServeFunc serve,
                                ServerLimits limits) {
    auto [lctx, cancel] = runtime::WithCancel(ctx ? ctx : runtime::Context::Background());
    auto pc = std::make_shared<wrappedPacketConn>(lctx, outer->Addr());
    auto answered = std::make_shared<std::weak_ptr<server>>();  // filled once the handler exists
    Result<net::ListenerPtr> kcp =
        mkcp::Listen(lctx, pc, config.KCP, [answered](const netip::AddrPort& from) {
            if (auto h = answered->lock()) h->Answered(from);
        });
    if (!kcp) {
        cancel();
        return kcp.Err();
    }
    auto handler = std::make_shared<server>(lctx, std::move(config), limits, pc);
    *answered = handler;
    pc->onClose = [weak = std::weak_ptr<server>(handler)](const SessionPtr& s) {
        if (auto h = weak.lock()) h->Forget(s);
    };
    auto l = std::make_shared<Listener>(std::move(outer), pc, std::move(*kcp), handler, std::move(serve), cancel);
    l->Start(ctx ? ctx : runtime::Context::Background(), lctx);
    return net::ListenerPtr(l);
}

}  // namespace core::mekya
