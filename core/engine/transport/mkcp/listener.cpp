// Dial and Listen: mKCP sessions on datagram sockets.

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <unordered_map>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/mkcp/conn.h"

namespace core::mkcp {

namespace asio = boost::asio;
using detail::Conn;
using detail::PacketWriter;

namespace {

constexpr size_t kAcceptQueue = 1024;
// Live sessions of one listener; packets of further new peers are dropped until some end.
constexpr size_t kMaxSessions = 16384;
// Sessions one source address may hold before the server above has written on any of them: a
// peer that has proved nothing cannot take the whole table.
constexpr size_t kMaxUnansweredPerSource = 256;
constexpr size_t kReadBatch = 16;

std::atomic<uint32_t>& ConvCounter() {
    static std::atomic<uint32_t> counter{uint32_t(std::random_device{}() & 0xffff)};
    return counter;
}

size_t ReadRoom(const Config& cfg) { return cfg.GetMTU() + 64; }

// Collects the segments of one packet; the list is reused packet after packet.
void ParseInto(const PacketReader& reader, std::span<uint8_t> packet, std::vector<Segment>& out) {
    out.clear();
    reader.Read(packet, [&](const Segment& s) { out.push_back(s); });
}

// The client's reader: one datagram at a time from its own connection, read only once one is there.
Task<void> ClientReader(std::shared_ptr<Conn> conn, net::ConnPtr udp, PacketReader reader, size_t room) {
    std::vector<Segment> segs;
    std::vector<uint8_t> own;
    for (;;) {
        Error werr = co_await udp->WaitReadable();
        pool::Bytes b;
        std::span<uint8_t> into;
        if (werr == net::ErrUnsupported) {
            own.resize(room);
            into = own;
        } else if (werr) {
            break;
        } else {
            b = pool::Get(int64_t(room));
            into = b.span();
        }
        net::IoResult r = co_await udp->Read(into);
        if (r.n > 0) {
            ParseInto(reader, into.first(r.n), segs);
            conn->Input(segs);
        }
        if (b.capacity() > 0) (void)pool::Put(std::move(b));
        if (r.err) break;
    }
}

struct SessionID {
    netip::AddrPort addr;
    uint16_t conv;
    bool operator==(const SessionID&) const = default;
};
struct SessionIDHash {
    size_t operator()(const SessionID& k) const {
        return std::hash<netip::AddrPort>()(k.addr) * 31 + k.conv;
    }
};

class Listener final : public net::Listener, public std::enable_shared_from_this<Listener> {
  public:
    Listener(net::PacketConnPtr pc, Config cfg, AuthenticatorPtr auth, AnsweredFunc answered)
        : answered_(std::move(answered)),
          home_(runtime::CurrentLoop()),
          pc_(std::move(pc)),
          cfg_(std::move(cfg)),
          auth_(std::move(auth)),
          reader_(auth_, NewPacketHeader(cfg_.Header)->Size()),
          sender_(kcp::DatagramSender::New(pc_, false)),
          acceptWaker_(runtime::LoopExecutor(*home_)) {}

    void Start(runtime::ContextPtr ctx) {
        runtime::Spawn(runtime::LoopExecutor(*home_), ReadLoop(shared_from_this()));
        if (ctx && ctx->CanEnd()) runtime::Spawn(runtime::LoopExecutor(*home_), Watch(shared_from_this(), std::move(ctx)));
    }

    Task<Result<net::ConnPtr>> Accept() override {
        if (runtime::OnLoop(*home_)) co_return co_await AcceptHome();
        co_return co_await asio::co_spawn(runtime::LoopExecutor(*home_), AcceptHome(), asio::use_awaitable);
    }
    Error Close() override {
        auto self = shared_from_this();
        if (runtime::OnLoop(*home_)) {
            DoClose();
        } else {
            asio::post(runtime::LoopExecutor(*home_), [self] { self->DoClose(); });
        }
        return Error();
    }
    net::AddrPtr Addr() const override { return pc_->LocalAddr(); }

  private:
    Task<Result<net::ConnPtr>> AcceptHome() {
        auto self = shared_from_this();
        for (;;) {
            if (!accepts_.empty()) {
                net::ConnPtr c = std::move(accepts_.front());
                accepts_.pop_front();
                co_return c;
            }
            if (closed_) co_return net::ErrClosed;
            co_await acceptWaker_.Wait({});
        }
    }

    void DoClose() {
        if (closed_) return;
        closed_ = true;
        acceptWaker_.Wake();
        (void)pc_->Close();
        auto sessions = std::move(sessions_);
        sessions_.clear();
        accepts_.clear();
        for (auto& [id, s] : sessions) s->Terminate();
        sender_->Finish();
    }

    // remote, when set, is what the new session reports as its peer instead of from.
    void OnReceive(std::span<uint8_t> payload, const netip::AddrPort& from, const net::AddrPtr& remote) {
        ParseInto(reader_, payload, segs_);
        if (segs_.empty() || closed_) return;
        const SessionID id{from, segs_[0].conv};
        std::shared_ptr<Conn> conn;
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            conn = it->second;
        } else {
            if (segs_[0].cmd == CommandTerminate) return;
            // A full queue or table drops the newcomer rather than stall the sessions that run.
            if (accepts_.size() >= kAcceptQueue || sessions_.size() >= kMaxSessions) return;
            const netip::Addr source = from.Address();
            auto counted = unanswered_.find(source);
            if (counted != unanswered_.end() && counted->second >= kMaxUnansweredPerSource) return;
            ++unanswered_[source];
            std::weak_ptr<Listener> weak = weak_from_this();
            // Runs once: at the first write, or when a session that never wrote ends.
            auto uncount = [weak, source, once = std::make_shared<bool>(false)] {
                if (std::exchange(*once, true)) return false;
                if (auto l = weak.lock()) l->uncount(source);
                return true;
            };
            auto writer = std::make_unique<PacketWriter>(auth_, NewPacketHeader(cfg_.Header), sender_, from);
            conn = std::make_shared<Conn>(
                cfg_, std::move(writer),
                [weak, id, uncount] {
                    (void)uncount();
                    if (auto l = weak.lock()) l->sessions_.erase(id);
                },
                pc_->LocalAddr(), remote ? remote : net::UDPAddr(from), id.conv);
            conn->OnFirstWrite([weak, from, uncount] {
                if (!uncount()) return;
                if (auto l = weak.lock(); l && l->answered_) l->answered_(from);
            });
            sessions_.emplace(id, conn);
            conn->Start();
            accepts_.push_back(conn);
            acceptWaker_.Wake();
        }
        conn->Input(segs_);
    }

    static Task<void> ReadLoop(std::shared_ptr<Listener> self) {
        auto* batch = dynamic_cast<net::BatchPacketConn*>(self->pc_.get());
        const size_t room = ReadRoom(self->cfg_);
        const size_t count = batch ? kReadBatch : 1;
        std::vector<uint8_t> storage(count * room);
        std::vector<net::Datagram> dgs(count);
        net::AddrPtr remote;
        while (!self->closed_) {
            for (size_t i = 0; i < count; ++i) dgs[i].buffer = std::span(storage).subspan(i * room, room);
            size_t got = 0;
            Error err;
            if (batch) {
                net::IoResult r = co_await batch->ReadBatch(dgs);
                got = r.n;
                err = r.err;
            } else {
                net::ReadFromResult r = co_await self->pc_->ReadFrom(dgs[0].buffer);
                err = r.err;
                std::optional<netip::AddrPort> ap = r.addr ? r.addr->AddrPort() : std::nullopt;
                if (!err && ap) {
                    remote = r.addr->RawAddr();
                    dgs[0].n = r.n;
                    dgs[0].addr = *ap;
                    got = 1;
                }
            }
            if (self->closed_) break;
            if (err) {
                self->DoClose();
                break;
            }
            for (size_t i = 0; i < got; ++i) {
                if (dgs[i].segment == 0) self->OnReceive(dgs[i].buffer.first(dgs[i].n), dgs[i].addr, remote);
            }
        }
    }

    static Task<void> Watch(std::shared_ptr<Listener> self, runtime::ContextPtr ctx) {
        std::weak_ptr<Listener> weak = self;
        self.reset();
        (void)co_await runtime::WaitDone(ctx);
        if (auto l = weak.lock()) l->DoClose();
    }

    void uncount(const netip::Addr& source) {
        auto it = unanswered_.find(source);
        if (it != unanswered_.end() && --it->second == 0) unanswered_.erase(it);
    }

    AnsweredFunc answered_;
    runtime::Loop* home_;
    net::PacketConnPtr pc_;
    const Config cfg_;
    AuthenticatorPtr auth_;
    PacketReader reader_;
    kcp::DatagramSenderPtr sender_;
    runtime::Waker acceptWaker_;
    std::unordered_map<SessionID, std::shared_ptr<Conn>, SessionIDHash> sessions_;
    std::deque<net::ConnPtr> accepts_;
    std::vector<Segment> segs_;
    std::map<netip::Addr, size_t> unanswered_;  // sessions without a write yet, per sender address
    bool closed_ = false;
};

}  // namespace

Result<net::ConnPtr> Dial(runtime::ContextPtr, net::ConnPtr udp, const Config& config) {
    if (Error err = config.Validate()) return err;
    Result<AuthenticatorPtr> auth = Security(config);
    if (!auth) return auth.Err();
    const uint16_t conv = uint16_t(ConvCounter().fetch_add(1) + 1);
    // A dialled socket that is a packet socket underneath sends its datagrams in batches (one
    // system call for what a flush queued) rather than one write each.
    kcp::DatagramSenderPtr sender;
    netip::AddrPort to;
    if (auto* bound = dynamic_cast<net::BindPacketConn*>(udp.get())) {
        const net::AddrPtr remote = bound->RemoteAddr();
        std::optional<netip::AddrPort> ap = remote ? remote->AddrPort() : std::nullopt;
        if (ap && dynamic_cast<net::BatchPacketConn*>(bound->PacketUpstream().get())) {
            sender = kcp::DatagramSender::New(net::PacketConnPtr(bound->PacketUpstream()), true);
            to = *ap;
        }
    }
    if (!sender) sender = kcp::DatagramSender::New(udp, true);
    auto writer = std::make_unique<PacketWriter>(*auth, NewPacketHeader(config.Header), sender, to);
    auto conn = std::make_shared<Conn>(
        config, std::move(writer), [sender] { sender->Finish(); }, udp->LocalAddr(), udp->RemoteAddr(), conv);
    conn->Start();
    PacketReader reader(*auth, NewPacketHeader(config.Header)->Size());
    runtime::Spawn(runtime::LoopExecutor(*runtime::CurrentLoop()), ClientReader(conn, udp, reader, ReadRoom(config)));
    return net::ConnPtr(conn);
}

Result<net::ListenerPtr> Listen(runtime::ContextPtr ctx, net::PacketConnPtr pc, const Config& config,
                                AnsweredFunc answered) {
    if (!runtime::CurrentLoop()) {
        // Off the loops (a configuration load), the listener is made on one and lives there.
        std::promise<Result<net::ListenerPtr>> made;
        std::future<Result<net::ListenerPtr>> result = made.get_future();
        asio::post(runtime::LoopExecutor(runtime::NextLoop()),
                   [&] { made.set_value(Listen(ctx, pc, config, std::move(answered))); });
        return result.get();
    }
    if (Error err = config.Validate()) return err;
    Result<AuthenticatorPtr> auth = Security(config);
    if (!auth) return auth.Err();
    auto l = std::make_shared<Listener>(std::move(pc), config, *auth, std::move(answered));
    l->Start(std::move(ctx));
    return net::ListenerPtr(l);
}

}  // namespace core::mkcp
