#include "core/engine/transport/wireguard/device.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/wireguard/config.h"
#include "core/engine/transport/wireguard/noise.h"
#include "core/engine/transport/wireguard/replay.h"

namespace core::wireguard {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using netip::AddrPort;

// Room in front of an inner packet: AmneziaWG's largest transport padding and the header.
constexpr size_t kMaxPadding = 1280;
constexpr size_t kHeadroom = kMaxPadding + kTransportHeaderSize;
constexpr size_t kMaxStaged = 128;
// Datagrams taken per receive at first and at most, and the least inner room of every slot but the
// first. A device grows its batch while receives come back full: fewer receives under load, and
// fewer of the acknowledgements the stack sends at the end of each batch.
constexpr size_t kReceiveBatch = 16, kMaxReceiveBatch = 64;
constexpr size_t kReceiveRoom = 2048;
constexpr auto kTick = std::chrono::milliseconds(100);

uint32_t RandomU32() {
    uint32_t v = 0;
    crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
    return v;
}

uint32_t Draw(const HeaderRange& h, uint32_t plain) {
    if (!h.Set()) return plain;
    if (h.low == h.high) return h.low;
    return h.low + RandomU32() % (h.high - h.low + 1);
}

bool Matches(const HeaderRange& h, uint32_t plain, uint32_t v) { return h.Set() ? h.Contains(v) : v == plain; }

struct Peer;

struct Keypair {
    Keypair(const SessionKeys& k) : send(k.send), receive(k.receive), localIndex(k.localIndex),
                                    remoteIndex(k.remoteIndex), initiator(k.initiator), created(Clock::now()) {}
    SessionCipher send, receive;
    uint32_t localIndex, remoteIndex;
    bool initiator;
    Clock::time_point created;
    uint64_t sendCounter = 0;
    ReplayFilter replay;
    bool Expired(Clock::time_point now) const { return now - created >= kRejectAfterTime; }
};

struct Peer {
    Key publicKey{};
    Key psk{};
    Handshake handshake;
    CookieGenerator cookies;
    std::optional<AddrPort> endpoint;
    uint16_t keepalive = 0;
    std::vector<netip::Prefix> allowed;
    std::unique_ptr<Keypair> current, previous, next;

    bool handshakeInFlight = false;
    Clock::time_point lastInitiationSent{}, attemptStart{}, lastSent{}, lastReceived{};
    Clock::time_point lastDataReceived{}, firstUnansweredData{};
    bool keepaliveOwed = false;
    // When the i and j packets last went out, and how many did.
    std::optional<Clock::time_point> lastSignatures;
    uint32_t signatureCounter = 0;
    std::chrono::system_clock::time_point lastHandshake{};
    uint64_t txBytes = 0, rxBytes = 0;
    // Inner packets waiting for a session, each at kHeadroom of a pooled buffer, with its length.
    std::deque<std::pair<std::vector<uint8_t>, size_t>> staged;
};

struct IndexEntry {
    Peer* peer = nullptr;
    bool handshake = false;  // a pending initiation; else a keypair of the peer
};

class DeviceImpl final : public Device, public std::enable_shared_from_this<DeviceImpl> {
  public:
    DeviceImpl(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions o)
        : tun_(std::move(tun)), bind_(std::move(bind)), loop_(o.loop ? *o.loop : runtime::HomeLoop()), opt_(std::move(o)) {}

    Task<Error> IpcSet(std::string text) override {
        if (!runtime::OnLoop(loop_)) {
            co_return co_await asio::co_spawn(runtime::LoopExecutor(loop_), IpcSet(std::move(text)), asio::use_awaitable);
        }
        Result<DeviceConfig> cfg = ParseConfig(text, opt_.amnezia);
        if (!cfg) co_return cfg.Err();
        co_return Apply(*cfg);
    }

    Task<std::string> IpcGet() override {
        if (!runtime::OnLoop(loop_)) {
            co_return co_await asio::co_spawn(runtime::LoopExecutor(loop_), IpcGet(), asio::use_awaitable);
        }
        std::string out;
        auto line = [&](std::string_view k, const std::string& v) {
            out.append(k).append("=").append(v).append("\n");
        };
        if (havePrivate_) line("private_key", KeyHex(private_));
        line("listen_port", std::to_string(listenPort_));
        for (const auto& p : peers_) {
            line("public_key", KeyHex(p->publicKey));
            if (p->psk != Key{}) line("preshared_key", KeyHex(p->psk));
            line("protocol_version", "1");
            if (p->endpoint) line("endpoint", p->endpoint->String());
            const auto since = p->lastHandshake.time_since_epoch();
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
            line("last_handshake_time_sec", std::to_string(p->lastHandshake == decltype(p->lastHandshake){} ? 0 : secs.count()));
            line("last_handshake_time_nsec",
                 std::to_string(p->lastHandshake == decltype(p->lastHandshake){}
                                    ? 0
                                    : std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
            line("tx_bytes", std::to_string(p->txBytes));
            line("rx_bytes", std::to_string(p->rxBytes));
            line("persistent_keepalive_interval", std::to_string(p->keepalive));
            for (const auto& a : p->allowed) line("allowed_ip", a.String());
        }
        co_return out;
    }

    Task<Error> Up() override {
        if (!runtime::OnLoop(loop_)) {
            co_return co_await asio::co_spawn(runtime::LoopExecutor(loop_), Up(), asio::use_awaitable);
        }
        if (closed_) co_return errors::New("device closed");
        if (up_) co_return Error();
        up_ = true;
        auto self = shared_from_this();
        runtime::SpawnOn(loop_, self->ReceiveLoop());
        runtime::SpawnOn(loop_, self->TunLoop());
        runtime::SpawnOn(loop_, self->TimerLoop());
        for (auto& p : peers_) {
            if (p->keepalive) SendKeepalive(*p);
        }
        co_return Error();
    }

    Error Close() override {
        if (!runtime::OnLoop(loop_)) {
            asio::post(runtime::LoopExecutor(loop_), [self = shared_from_this()] { self->Close(); });
            return Error();
        }
        if (closed_) return Error();
        closed_ = true;
        bind_->Close();
        tun_->Close();
        return Error();
    }

    Task<DeviceStats> Stats() override {
        if (!runtime::OnLoop(loop_)) {
            co_return co_await asio::co_spawn(runtime::LoopExecutor(loop_), Stats(), asio::use_awaitable);
        }
        co_return stats_;
    }

  private:
    void Log(LogLevel l, const std::string& m) {
        if (opt_.logger) opt_.logger(l, m);
    }

    Error Apply(const DeviceConfig& cfg) {
        // Checked whole first, so that a bad text changes nothing.
        AmneziaParams am = amnezia_;
        auto set = [](uint32_t& v, const std::optional<uint32_t>& o) {
            if (o) v = *o;
        };
        set(am.jc, cfg.jc), set(am.jmin, cfg.jmin), set(am.jmax, cfg.jmax);
        set(am.s1, cfg.s1), set(am.s2, cfg.s2), set(am.s3, cfg.s3), set(am.s4, cfg.s4);
        if (cfg.h1) am.h1 = *cfg.h1;
        if (cfg.h2) am.h2 = *cfg.h2;
        if (cfg.h3) am.h3 = *cfg.h3;
        if (cfg.h4) am.h4 = *cfg.h4;
        for (size_t n = 0; n < am.i.size(); ++n) {
            if (cfg.i[n]) am.i[n] = *cfg.i[n];
        }
        for (size_t n = 0; n < am.j.size(); ++n) {
            if (cfg.j[n]) am.j[n] = *cfg.j[n];
        }
        if (cfg.itime) am.itime = *cfg.itime;
        if (am.jmin > am.jmax) return errors::New("invalid jmin: larger than jmax");
        if (am.s1 + kInitiationSize == am.s2 + kResponseSize) {
            return errors::New("invalid s1 and s2: padded initiations and responses would have the same size");
        }
        const HeaderRange* hs[] = {&am.h1, &am.h2, &am.h3, &am.h4};
        for (int i = 0; i < 4; ++i) {
            for (int j = i + 1; j < 4; ++j) {
                if (hs[i]->Set() && hs[j]->Set() && hs[i]->low <= hs[j]->high && hs[j]->low <= hs[i]->high) {
                    return errors::New(gofmt::Sprintf("invalid h%d and h%d: header values overlap", i + 1, j + 1));
                }
            }
        }
        amnezia_ = am;
        if (cfg.privateKey) {
            std::optional<Key> pub = PublicKey(*cfg.privateKey);
            if (!pub) return errors::New("invalid private_key: not a usable X25519 key");
            private_ = *cfg.privateKey;
            public_ = *pub;
            havePrivate_ = true;
            checker_.Init(public_);
            for (auto& p : peers_) {
                ClearSessions(*p);
                p->handshake.Init(private_, public_, p->publicKey, p->psk);
            }
        }
        if (cfg.listenPort) listenPort_ = *cfg.listenPort;
        if (cfg.replacePeers) {
            while (!peers_.empty()) RemovePeer(peers_.back().get());
        }
        for (const PeerConfig& pc : cfg.peers) {
            Peer* p = Find(pc.publicKey);
            if (pc.remove) {
                if (p) RemovePeer(p);
                continue;
            }
            if (!p) {
                if (pc.updateOnly) continue;
                if (havePrivate_ && pc.publicKey == public_) continue;  // never a peer of itself
                auto np = std::make_unique<Peer>();
                np->publicKey = pc.publicKey;
                np->cookies.Init(pc.publicKey);
                if (havePrivate_) np->handshake.Init(private_, public_, pc.publicKey, Key{});
                p = np.get();
                peers_.push_back(std::move(np));
            }
            if (pc.presharedKey) {
                p->psk = *pc.presharedKey;
                p->handshake.SetPresharedKey(p->psk);
            }
            if (pc.endpoint) p->endpoint = *pc.endpoint;
            if (pc.persistentKeepalive) {
                const bool was = p->keepalive != 0;
                p->keepalive = *pc.persistentKeepalive;
                if (up_ && !was && p->keepalive) SendKeepalive(*p);
            }
            if (pc.replaceAllowedIps) p->allowed.clear();
            for (const auto& a : pc.allowedIps) {
                // An allowed IP belongs to one peer: the last one that names it.
                for (auto& other : peers_) std::erase(other->allowed, a);
                p->allowed.push_back(a);
            }
        }
        return Error();
    }

    Peer* Find(const Key& pub) {
        for (auto& p : peers_) {
            if (p->publicKey == pub) return p.get();
        }
        return nullptr;
    }

    void ClearSessions(Peer& p) {
        for (auto* kp : {&p.current, &p.previous, &p.next}) {
            if (*kp) indexes_.erase((*kp)->localIndex);
            kp->reset();
        }
        if (uint32_t i = p.handshake.PendingIndex()) indexes_.erase(i);
        p.handshake.Clear();
        p.handshakeInFlight = false;
    }

    void RemovePeer(Peer* p) {
        ClearSessions(*p);
        std::erase_if(peers_, [p](const auto& q) { return q.get() == p; });
    }

    uint32_t NewIndex(Peer* p, bool handshake) {
        for (;;) {
            const uint32_t i = RandomU32();
            if (i == 0 || indexes_.count(i)) continue;
            indexes_[i] = IndexEntry{p, handshake};
            return i;
        }
    }

    // Longest-prefix match of the packet's destination.
    Peer* Route(const netip::Addr& dst) {
        Peer* best = nullptr;
        int bits = -1;
        for (auto& p : peers_) {
            for (const auto& a : p->allowed) {
                if (a.Bits() > bits && a.Contains(dst)) {
                    best = p.get();
                    bits = a.Bits();
                }
            }
        }
        return best;
    }

    static std::optional<netip::Addr> InnerAddr(std::span<const uint8_t> pkt, bool source, size_t* length) {
        if (pkt.empty()) return std::nullopt;
        const int v = pkt[0] >> 4;
        if (v == 4 && pkt.size() >= 20) {
            *length = size_t(pkt[2]) << 8 | pkt[3];
            return netip::Addr::FromSlice(pkt.data() + (source ? 12 : 16), 4);
        }
        if (v == 6 && pkt.size() >= 40) {
            *length = 40 + (size_t(pkt[4]) << 8 | pkt[5]);
            return netip::Addr::FromSlice(pkt.data() + (source ? 8 : 24), 16);
        }
        return std::nullopt;
    }

    // ---- sending ------------------------------------------------------------------------

    // Sends a handshake message from scratch_ (the message at padding), with its MACs.
    Task<void> SendHandshake(Peer& p, size_t padding, size_t size) {
        if (!p.endpoint) co_return;
        uint8_t* msg = scratch_.data() + padding;
        p.cookies.AddMacs(std::span(msg, size), Clock::now());
        if (padding) crypto::RandomBytes(std::span(scratch_.data(), padding));
        const AddrPort ep = *p.endpoint;
        std::vector<uint8_t> out(scratch_.begin(), scratch_.begin() + padding + size);
        p.lastSent = Clock::now();
        Error err = co_await bind_->Send(out, ep);
        if (err) Log(LogLevel::Debug, "send handshake: " + err.Message());
    }

    void BeginHandshake(Peer& p) {
        if (p.handshakeInFlight || !up_) return;
        p.handshakeInFlight = true;
        p.attemptStart = Clock::now();
        SendInitiation(p);
    }

    void SendInitiation(Peer& p) {
        if (!havePrivate_ || !p.endpoint) return;
        if (uint32_t old = p.handshake.PendingIndex()) indexes_.erase(old);
        const uint32_t index = NewIndex(&p, true);
        const size_t pad = amnezia_.s1;
        if (!p.handshake.CreateInitiation(index, scratch_.data() + pad)) {
            indexes_.erase(index);
            return;
        }
        StoreLE32(scratch_.data() + pad, Draw(amnezia_.h1, kMessageInitiation));
        p.lastInitiationSent = Clock::now();
        ++stats_.initiationsSent;
        auto self = shared_from_this();
        std::vector<uint8_t> msg(scratch_.begin(), scratch_.begin() + pad + kInitiationSize);
        runtime::SpawnOn(loop_, [](std::shared_ptr<DeviceImpl> self, Peer* peer, std::vector<uint8_t> msg,
                                   size_t pad) -> Task<void> {
            if (!self->Alive(peer)) co_return;
            co_await self->SendJunk(*peer);
            if (!self->Alive(peer)) co_return;
            std::memcpy(self->scratch_.data(), msg.data(), msg.size());
            co_await self->SendHandshake(*peer, pad, kInitiationSize);
        }(self, &p, std::move(msg), pad));
    }

    bool Alive(Peer* p) const {
        if (closed_) return false;
        return std::any_of(peers_.begin(), peers_.end(), [p](const auto& q) { return q.get() == p; });
    }

    Task<void> SendJunk(Peer& p) {
        if (!p.endpoint) co_return;
        co_await SendSignatures(p);
        if (!amnezia_.jc || !Alive(&p) || !p.endpoint) co_return;
        const AddrPort ep = *p.endpoint;
        for (uint32_t i = 0; i < amnezia_.jc; ++i) {
            const uint32_t span = amnezia_.jmax - amnezia_.jmin;
            const size_t n = amnezia_.jmin + (span ? RandomU32() % (span + 1) : 0);
            if (n == 0) continue;
            std::vector<uint8_t> junk(n);
            crypto::RandomBytes(junk);
            ++stats_.junkSent;
            co_await bind_->Send(junk, ep);
        }
    }

    // The i1 to i5 packets, then j1 to j3, ahead of an initiation; with itime, once per that many
    // seconds.
    Task<void> SendSignatures(Peer& p) {
        const auto now = Clock::now();
        if (amnezia_.itime != 0 && p.lastSignatures &&
            now - *p.lastSignatures < std::chrono::seconds(amnezia_.itime)) {
            co_return;
        }
        std::vector<std::vector<uint8_t>> packets;
        for (const PacketTemplate& t : amnezia_.i) {
            if (t.Set()) packets.push_back(t.Generate(++p.signatureCounter));
        }
        for (const PacketTemplate& t : amnezia_.j) {
            if (t.Set()) packets.push_back(t.Generate(++p.signatureCounter));
        }
        if (packets.empty()) co_return;
        p.lastSignatures = now;
        const AddrPort ep = *p.endpoint;
        for (std::vector<uint8_t>& pkt : packets) {
            ++stats_.signaturesSent;
            co_await bind_->Send(pkt, ep);
            if (!Alive(&p)) co_return;
        }
    }

    // Seals the inner packet at buf[kHeadroom, kHeadroom + len) in place: the datagram to send
    // (empty without a usable session); rekey is set when the session is due for one.
    std::span<uint8_t> Seal(Peer& p, std::vector<uint8_t>& buf, size_t len, bool* rekey) {
        const auto now = Clock::now();
        Keypair* kp = p.current.get();
        if (!kp || kp->Expired(now) || kp->sendCounter >= kRejectAfterMessages || !p.endpoint) return {};
        const uint64_t counter = kp->sendCounter++;
        // Padded to a multiple of 16, never past the MTU.
        size_t padded = len == 0 ? 0 : std::min((len + 15) & ~size_t(15), std::max(len, opt_.mtu));
        std::memset(buf.data() + kHeadroom + len, 0, padded - len);
        uint8_t* head = buf.data() + kHeadroom - kTransportHeaderSize;
        StoreLE32(head, Draw(amnezia_.h4, kMessageTransport));
        StoreLE32(head + 4, kp->remoteIndex);
        StoreLE64(head + 8, counter);
        kp->send.Seal(counter, std::span(buf.data() + kHeadroom, padded), buf.data() + kHeadroom);
        const size_t pad = amnezia_.s4;
        if (pad) crypto::RandomBytes(std::span(head - pad, pad));
        *rekey = kp->initiator && (now - kp->created >= kRekeyAfterTime || counter >= kRekeyAfterMessages);
        p.lastSent = now;
        p.keepaliveOwed = false;
        if (len && p.firstUnansweredData == Clock::time_point{}) p.firstUnansweredData = now;
        p.txBytes += pad + kTransportOverhead + padded;
        return std::span(head - pad, pad + kTransportOverhead + padded);
    }

    // Seals and sends one inner packet; false without a usable session.
    Task<bool> SendTransport(Peer& p, std::vector<uint8_t>& buf, size_t len) {
        bool rekey = false;
        std::span<uint8_t> wire = Seal(p, buf, len, &rekey);
        if (wire.empty()) co_return false;
        const AddrPort ep = *p.endpoint;
        Error err = co_await bind_->Send(wire, ep);
        if (err) Log(LogLevel::Debug, "send: " + err.Message());
        if (rekey && Alive(&p)) BeginHandshake(p);
        co_return true;
    }

    void SendKeepalive(Peer& p) {
        if (!p.current || p.current->Expired(Clock::now())) {
            BeginHandshake(p);
            return;
        }
        auto self = shared_from_this();
        runtime::SpawnOn(loop_, [](std::shared_ptr<DeviceImpl> self, Peer* peer) -> Task<void> {
            if (!self->Alive(peer)) co_return;
            std::vector<uint8_t> buf = self->TakeBuffer();
            co_await self->SendTransport(*peer, buf, 0);
            self->GiveBuffer(std::move(buf));
        }(self, &p));
    }

    std::vector<uint8_t> TakeBuffer() {
        if (free_.empty()) return std::vector<uint8_t>(BufferSize());
        std::vector<uint8_t> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void GiveBuffer(std::vector<uint8_t> b) {
        if (free_.size() < 2 * kMaxStaged) free_.push_back(std::move(b));
    }
    size_t BufferSize() const { return kHeadroom + std::max<size_t>(opt_.mtu, 1280) + 64; }

    Task<void> FlushStaged(Peer& p) {
        while (!p.staged.empty() && Alive(&p)) {
            auto [b, len] = std::move(p.staged.front());
            p.staged.pop_front();
            const bool sent = co_await SendTransport(p, b, len);
            if (!sent) {
                if (Alive(&p)) p.staged.emplace_front(std::move(b), len);
                co_return;
            }
            GiveBuffer(std::move(b));
        }
    }

    // Sends the sealed datagrams of one peer together; a handshake after them when one is due.
    Task<void> SendSealed(Peer* p, std::span<const std::span<uint8_t>> wire, AddrPort ep, bool rekey) {
        Error err = co_await bind_->SendBatch(wire, ep);
        if (err) Log(LogLevel::Debug, "send: " + err.Message());
        if (rekey && Alive(p)) BeginHandshake(*p);
    }

    Task<void> TunLoop() {
        auto self = shared_from_this();
        const size_t batch = std::max<size_t>(1, tun_->BatchSize());
        std::vector<std::vector<uint8_t>> bufs(batch);
        std::vector<std::span<uint8_t>> views(batch), wire(batch);
        std::vector<size_t> sizes(batch);
        for (size_t i = 0; i < batch; ++i) {
            bufs[i].resize(BufferSize());
            views[i] = std::span(bufs[i]).first(kHeadroom + opt_.mtu);
        }
        while (!closed_) {
            Result<size_t> n = co_await tun_->Read(views, sizes, kHeadroom);
            if (!n) {
                if (!closed_) Log(LogLevel::Debug, "tun read: " + n.Err().Message());
                break;
            }
            // Runs of packets for one peer and endpoint leave in one batch.
            Peer* runPeer = nullptr;
            AddrPort runEp;
            size_t run = 0;
            bool runRekey = false;
            for (size_t i = 0; i < *n && !closed_; ++i) {
                const size_t len = sizes[i];
                size_t ipLen = 0;
                std::optional<netip::Addr> dst =
                    InnerAddr(std::span(bufs[i].data() + kHeadroom, len), false, &ipLen);
                Peer* p = dst ? Route(*dst) : nullptr;
                if (!p) {
                    ++stats_.dropped;
                    continue;
                }
                if (run && (p != runPeer || !p->endpoint || *p->endpoint != runEp)) {
                    co_await SendSealed(runPeer, std::span(wire).first(run), runEp, runRekey);
                    run = 0;
                    runRekey = false;
                    if (!Alive(p)) continue;
                }
                bool rekey = false;
                std::span<uint8_t> sealed = Seal(*p, bufs[i], len, &rekey);
                if (!sealed.empty()) {
                    runPeer = p;
                    runEp = *p->endpoint;
                    wire[run++] = sealed;
                    runRekey = runRekey || rekey;
                    continue;
                }
                if (p->staged.size() >= kMaxStaged) {
                    GiveBuffer(std::move(p->staged.front().first));
                    p->staged.pop_front();
                }
                std::vector<uint8_t> b = TakeBuffer();
                std::memcpy(b.data() + kHeadroom, bufs[i].data() + kHeadroom, len);
                p->staged.emplace_back(std::move(b), len);
                BeginHandshake(*p);
            }
            if (run && !closed_) co_await SendSealed(runPeer, std::span(wire).first(run), runEp, runRekey);
        }
    }

    // ---- receiving ----------------------------------------------------------------------

    Task<void> ReceiveLoop() {
        auto self = shared_from_this();
        // The first slot takes any datagram whole; the others a transport packet at the largest
        // padding (a longer one there is cut and fails to open).
        std::vector<std::vector<uint8_t>> bufs;
        std::vector<std::span<uint8_t>> views;
        std::vector<Bind::Received> got;
        auto grow = [&](size_t to) {
            const size_t room = std::max<size_t>(opt_.mtu + 64, kReceiveRoom);
            for (size_t i = bufs.size(); i < to; ++i) {
                bufs.emplace_back(kHeadroom + (i == 0 ? 65536 : kMaxPadding + kTransportOverhead + room));
                views.push_back(std::span(bufs.back()).subspan(kHeadroom));
            }
            // Moving an inner vector keeps its bytes where they are, so the views stay valid.
            got.resize(to);
        };
        grow(kReceiveBatch);
        std::vector<uint8_t> reply(kCookieReplySize + kMaxPadding);
        while (!closed_) {
            Result<size_t> n = co_await bind_->ReceiveBatch(views, got);
            if (!n) {
                if (closed_) break;
                Log(LogLevel::Debug, "receive: " + n.Err().Message());
                co_await runtime::Sleep(std::chrono::milliseconds(10));
                continue;
            }
            for (size_t i = 0; i < *n && !closed_; ++i) {
                co_await Handle(std::span(views[i].data(), got[i].n), got[i].from, reply);
            }
            // The stack takes the batch's inner packets at once (and acknowledges them once).
            if (!inner_.empty() && !closed_) {
                Result<size_t> w = tun_->Write(inner_, kHeadroom);
                if (!w) Log(LogLevel::Debug, "tun write: " + w.Err().Message());
            }
            inner_.clear();
            if (*n == views.size() && views.size() < kMaxReceiveBatch) grow(views.size() * 2);
        }
    }

    bool UnderLoad(Clock::time_point now) {
        if (now - loadWindow_ >= std::chrono::seconds(1)) {
            loadWindow_ = now;
            loadCount_ = 0;
        }
        if (++loadCount_ > opt_.underLoadRate) underLoadUntil_ = now + std::chrono::seconds(1);
        return now < underLoadUntil_;
    }

    Task<void> Handle(std::span<uint8_t> pkt, const AddrPort& from, std::vector<uint8_t>& reply) {
        const auto now = Clock::now();
        const AmneziaParams& am = amnezia_;
        auto header = [&](size_t pad) { return pkt.size() >= pad + 4 ? LoadLE32(pkt.data() + pad) : 0; };
        if (pkt.size() == am.s1 + kInitiationSize && Matches(am.h1, kMessageInitiation, header(am.s1))) {
            co_await HandleInitiation(pkt.subspan(am.s1), from, now, reply);
        } else if (pkt.size() == am.s2 + kResponseSize && Matches(am.h2, kMessageResponse, header(am.s2))) {
            co_await HandleResponse(pkt.subspan(am.s2), from, now, reply);
        } else if (pkt.size() == am.s3 + kCookieReplySize && Matches(am.h3, kMessageCookieReply, header(am.s3))) {
            HandleCookieReply(pkt.subspan(am.s3), now);
        } else if (pkt.size() >= am.s4 + kTransportOverhead && Matches(am.h4, kMessageTransport, header(am.s4))) {
            HandleTransport(pkt.subspan(am.s4), from, now);
        } else {
            ++stats_.dropped;
        }
    }

    // Checks the MACs; under load, an initiation without a valid cookie MAC gets a cookie reply.
    Task<bool> Admit(std::span<const uint8_t> msg, const AddrPort& from, Clock::time_point now,
                     std::vector<uint8_t>& reply) {
        if (!havePrivate_ || !checker_.CheckMac1(msg)) {
            ++stats_.dropped;
            co_return false;
        }
        if (!UnderLoad(now) || checker_.CheckMac2(msg, from, now)) co_return true;
        const size_t pad = amnezia_.s3;
        checker_.CreateReply(msg, LoadLE32(msg.data() + 4), from, now, reply.data() + pad);
        StoreLE32(reply.data() + pad, Draw(amnezia_.h3, kMessageCookieReply));
        if (pad) crypto::RandomBytes(std::span(reply.data(), pad));
        ++stats_.cookieRepliesSent;
        co_await bind_->Send(std::span(reply.data(), pad + kCookieReplySize), from);
        co_return false;
    }

    Task<void> HandleInitiation(std::span<uint8_t> msg, const AddrPort& from, Clock::time_point now,
                                std::vector<uint8_t>& reply) {
        if (!co_await Admit(msg, from, now, reply)) co_return;
        std::optional<Handshake::Initiation> init = Handshake::OpenInitiation(private_, public_, msg);
        Peer* p = init ? Find(init->remoteStatic) : nullptr;
        if (!p || !p->handshake.AcceptInitiation(*init)) {
            ++stats_.dropped;
            co_return;
        }
        ++stats_.initiationsReceived;
        p->endpoint = from;
        const uint32_t index = NewIndex(p, false);
        const size_t pad = amnezia_.s2;
        std::optional<SessionKeys> keys = p->handshake.CreateResponse(index, scratch_.data() + pad);
        if (!keys) {
            indexes_.erase(index);
            co_return;
        }
        StoreLE32(scratch_.data() + pad, Draw(amnezia_.h2, kMessageResponse));
        if (p->next) indexes_.erase(p->next->localIndex);
        p->next = std::make_unique<Keypair>(*keys);
        p->lastHandshake = std::chrono::system_clock::now();
        ++stats_.handshakesCompleted;
        co_await SendHandshake(*p, pad, kResponseSize);
    }

    Task<void> HandleResponse(std::span<uint8_t> msg, const AddrPort& from, Clock::time_point now,
                              std::vector<uint8_t>& reply) {
        if (!co_await Admit(msg, from, now, reply)) co_return;
        auto it = indexes_.find(LoadLE32(msg.data() + 8));
        if (it == indexes_.end() || !it->second.handshake) {
            ++stats_.dropped;
            co_return;
        }
        Peer* p = it->second.peer;
        const uint32_t pending = p->handshake.PendingIndex();
        std::optional<SessionKeys> keys = p->handshake.ConsumeResponse(msg);
        if (!keys) {
            ++stats_.dropped;
            co_return;
        }
        ++stats_.responsesReceived;
        ++stats_.handshakesCompleted;
        // The initiation's index now names the session.
        indexes_[pending] = IndexEntry{p, false};
        p->endpoint = from;
        p->handshakeInFlight = false;
        p->lastHandshake = std::chrono::system_clock::now();
        p->lastReceived = now;
        Rotate(*p, std::make_unique<Keypair>(*keys));
        if (p->staged.empty()) {
            SendKeepalive(*p);
        } else {
            co_await FlushStaged(*p);
        }
    }

    void Rotate(Peer& p, std::unique_ptr<Keypair> kp) {
        if (p.previous) indexes_.erase(p.previous->localIndex);
        if (p.next && kp.get() != p.next.get()) {
            // An unconfirmed responder session is replaced, not kept.
            indexes_.erase(p.next->localIndex);
            p.next.reset();
        }
        p.previous = std::move(p.current);
        p.current = std::move(kp);
    }

    void HandleCookieReply(std::span<uint8_t> msg, Clock::time_point now) {
        auto it = indexes_.find(LoadLE32(msg.data() + 4));
        if (it == indexes_.end() || !it->second.handshake || !it->second.peer->cookies.ConsumeReply(msg, now)) {
            ++stats_.dropped;
            return;
        }
        ++stats_.cookieRepliesReceived;
    }

    void HandleTransport(std::span<uint8_t> msg, const AddrPort& from, Clock::time_point now) {
        auto it = indexes_.find(LoadLE32(msg.data() + 4));
        if (it == indexes_.end() || it->second.handshake) {
            ++stats_.dropped;
            return;
        }
        Peer* p = it->second.peer;
        const uint32_t index = it->first;
        Keypair* kp = p->current && p->current->localIndex == index     ? p->current.get()
                      : p->next && p->next->localIndex == index         ? p->next.get()
                      : p->previous && p->previous->localIndex == index ? p->previous.get()
                                                                        : nullptr;
        const uint64_t counter = LoadLE64(msg.data() + 8);
        if (!kp || kp->Expired(now) || counter >= kRejectAfterMessages) {
            ++stats_.dropped;
            return;
        }
        std::span<uint8_t> sealed = msg.subspan(kTransportHeaderSize);
        // Opened before the window moves: a forged packet changes nothing.
        if (!kp->receive.Open(counter, sealed, sealed.data()) || !kp->replay.Accept(counter, kRejectAfterMessages)) {
            ++stats_.dropped;
            return;
        }
        if (kp == p->next.get()) Rotate(*p, std::move(p->next));
        p->endpoint = from;
        p->lastReceived = now;
        p->firstUnansweredData = {};
        p->rxBytes += msg.size();
        const size_t len = sealed.size() - kTagSize;
        if (len == 0) return;  // keep-alive
        size_t ipLen = 0;
        std::optional<netip::Addr> src = InnerAddr(sealed.first(len), true, &ipLen);
        // Cryptokey routing: the source must be one of the sender's allowed IPs.
        if (!src || ipLen > len || ipLen == 0 || Route(*src) != p) {
            ++stats_.dropped;
            return;
        }
        p->lastDataReceived = now;
        p->keepaliveOwed = true;
        // Written when the receive batch is done; its buffer stays until then.
        inner_.emplace_back(sealed.data() - kHeadroom, kHeadroom + ipLen);
    }

    // ---- timers -------------------------------------------------------------------------

    Task<void> TimerLoop() {
        auto self = shared_from_this();
        std::mt19937 jitter(RandomU32());
        while (!closed_) {
            co_await runtime::Sleep(kTick);
            if (closed_) break;
            const auto now = Clock::now();
            for (size_t i = 0; i < peers_.size(); ++i) {
                Peer& p = *peers_[i];
                if (p.handshakeInFlight &&
                    now - p.lastInitiationSent >= kRekeyTimeout + std::chrono::milliseconds(jitter() % 334)) {
                    if (now - p.attemptStart >= kRekeyAttemptTime) {
                        p.handshakeInFlight = false;
                        for (auto& b : p.staged) GiveBuffer(std::move(b.first));
                        p.staged.clear();
                        Log(LogLevel::Debug, "handshake did not complete after 90 seconds, giving up");
                    } else {
                        SendInitiation(p);
                    }
                }
                if (p.keepaliveOwed && now - p.lastDataReceived >= kKeepaliveTimeout) {
                    p.keepaliveOwed = false;
                    SendKeepalive(p);
                }
                if (p.firstUnansweredData != Clock::time_point{} &&
                    now - p.firstUnansweredData >= kKeepaliveTimeout + kRekeyTimeout) {
                    p.firstUnansweredData = {};
                    BeginHandshake(p);
                }
                if (p.keepalive && now - p.lastSent >= std::chrono::seconds(p.keepalive)) SendKeepalive(p);
                for (auto* kp : {&p.previous, &p.current, &p.next}) {
                    if (*kp && now - (*kp)->created >= 3 * kRejectAfterTime) {
                        indexes_.erase((*kp)->localIndex);
                        kp->reset();
                    }
                }
            }
        }
    }

    std::shared_ptr<Tun> tun_;
    std::shared_ptr<Bind> bind_;
    runtime::Loop& loop_;
    DeviceOptions opt_;
    bool up_ = false, closed_ = false;
    Key private_{}, public_{};
    bool havePrivate_ = false;
    uint16_t listenPort_ = 0;
    AmneziaParams amnezia_;
    CookieChecker checker_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::unordered_map<uint32_t, IndexEntry> indexes_;
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kMaxPadding + kInitiationSize);
    std::vector<std::vector<uint8_t>> free_;
    // The inner packets of the receive batch being handled, for the tunnel.
    std::vector<std::span<uint8_t>> inner_;
    Clock::time_point loadWindow_{}, underLoadUntil_{};
    size_t loadCount_ = 0;
    DeviceStats stats_;
};

}  // namespace

DevicePtr NewDevice(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions options) {
    return std::make_shared<DeviceImpl>(std::move(tun), std::move(bind), std::move(options));
}

// ---- the UDP bind ---------------------------------------------------------------------------

// The socket's queues each way.
constexpr int kSocketBuffer = 7 << 20;

struct UdpBind::State {
    Options opt;
    net::PacketConnPtr conn;
    net::BatchPacketConn* batch = nullptr;  // conn's batch side, when it has one
    bool opening = false, closed = false;
    std::map<AddrPort, Reserved> reserved;
    // The last destination of a plain send, made once rather than per packet.
    AddrPort lastTo;
    net::AddrPtr lastToAddr;
    void Adopt(net::PacketConnPtr c) {
        conn = std::move(c);
        batch = dynamic_cast<net::BatchPacketConn*>(conn.get());
        // A burst of a fast download outruns the default queue of a couple of hundred kilobytes,
        // and each drop costs the inner TCP a recovery: ask for more, past the system's cap where
        // the process may.
        if (auto* raw = dynamic_cast<net::RawConn*>(conn.get())) {
            (void)raw->Control([](net::RawSocket fd) {
                for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
                    if (net::SetsockoptInt(fd, SOL_SOCKET, force, kSocketBuffer))
                        (void)net::SetsockoptInt(fd, SOL_SOCKET, plain, kSocketBuffer);
                }
            });
        }
    }
    void Drop(const net::PacketConnPtr& c) {
        if (conn != c) return;
        c->Close();
        conn.reset();
        batch = nullptr;
    }
};

// The most datagrams one system call moves.
constexpr size_t kBindBatch = 64;

Task<Result<size_t>> Bind::ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<Received> out) {
    Result<Received> r = co_await Receive(bufs[0]);
    if (!r) co_return r.Err();
    out[0] = *r;
    co_return size_t(1);
}

Task<Error> Bind::SendBatch(std::span<const std::span<uint8_t>> packets, const AddrPort& endpoint) {
    Error first;
    for (std::span<uint8_t> p : packets) {
        Error err = co_await Send(p, endpoint);
        if (err && !first) first = err;
    }
    co_return first;
}

UdpBind::UdpBind(Options options) : state_(std::make_shared<State>()) { state_->opt = std::move(options); }
UdpBind::~UdpBind() { Close(); }

void UdpBind::SetConnectAddr(const AddrPort& ap) {
    if (state_->opt.connectAddr == ap) return;
    state_->opt.connectAddr = ap;
    // A new association for the new address.
    if (state_->conn) state_->Drop(state_->conn);
}
void UdpBind::SetReservedEnabled(bool on) { state_->opt.reservedEnabled = on; }
void UdpBind::ResetReserved() { state_->reserved.clear(); }
void UdpBind::SetReserved(const AddrPort& ep, const Reserved& r) { state_->reserved[ep] = r; }

Task<Result<UdpBind::Received>> UdpBind::Receive(std::span<uint8_t> p) {
    Received out;
    Result<size_t> n = co_await ReceiveBatch({&p, 1}, {&out, 1});
    if (!n) co_return n.Err();
    co_return out;
}

Task<Result<size_t>> UdpBind::ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<Received> out) {
    auto s = state_;
    for (;;) {
        if (s->closed) co_return Error(net::ErrClosed);
        net::PacketConnPtr conn = s->conn;
        if (!conn) {
            if (s->opt.connectMode && !s->opt.connectAddr.IsValid()) {
                // Nothing to receive before the first configuration names the server.
                co_await runtime::Sleep(std::chrono::milliseconds(50));
                continue;
            }
            const AddrPort target = s->opt.connectMode ? s->opt.connectAddr : AddrPort();
            Result<net::PacketConnPtr> c = co_await s->opt.open(target);
            if (!c) {
                if (s->opt.onError) s->opt.onError(errors::Wrap("connect to server: " + c.Err().Message(), c.Err()));
                co_await runtime::Sleep(std::chrono::milliseconds(100));
                continue;
            }
            if (s->closed) {
                (*c)->Close();
                co_return Error(net::ErrClosed);
            }
            if (s->conn) {
                (*c)->Close();  // a send opened one meanwhile
            } else {
                s->Adopt(*c);
            }
            conn = s->conn;
        }
        size_t n = 0;
        Error err;
        if (net::BatchPacketConn* batch = s->batch; batch && bufs.size() > 1) {
            std::array<net::Datagram, kBindBatch> slots;
            const size_t count = std::min(bufs.size(), kBindBatch);
            for (size_t i = 0; i < count; ++i) {
                slots[i] = net::Datagram{};
                slots[i].buffer = bufs[i];
            }
            net::IoResult r = co_await batch->ReadBatch(std::span(slots).first(count));
            err = r.err;
            n = r.n;
            for (size_t i = 0; i < n; ++i) out[i] = Received{slots[i].n, slots[i].addr};
        } else {
            net::ReadFromResult r = co_await conn->ReadFrom(bufs[0]);
            err = r.err;
            if (!err) {
                n = 1;
                out[0] = Received{r.n, r.addr && r.addr->AddrPort() ? *r.addr->AddrPort() : AddrPort()};
            }
        }
        if (err) {
            if (s->closed) co_return Error(net::ErrClosed);
            if (s->opt.onError) s->opt.onError(errors::Wrap("read packet: " + err.Message(), err));
            s->Drop(conn);
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            out[i].from = AddrPort(out[i].from.Address().Unmap(), out[i].from.Port());
            if (s->opt.connectMode) out[i].from = s->opt.connectAddr;
            if (s->opt.reservedEnabled && out[i].n > 3) std::memset(bufs[i].data() + 1, 0, 3);
        }
        co_return n;
    }
}

Task<Error> UdpBind::Send(std::span<uint8_t> p, const AddrPort& endpoint) {
    // A coroutine itself, so that p outlives the batch's view of it.
    co_return co_await SendBatch({&p, 1}, endpoint);
}

Task<Error> UdpBind::SendBatch(std::span<const std::span<uint8_t>> packets, const AddrPort& endpoint) {
    auto s = state_;
    if (s->closed) co_return net::ErrClosed;
    const AddrPort to = s->opt.connectMode && s->opt.connectAddr.IsValid() ? s->opt.connectAddr : endpoint;
    if (!s->conn) {
        const AddrPort target = s->opt.connectMode ? to : AddrPort();
        Result<net::PacketConnPtr> c = co_await s->opt.open(target);
        if (!c) {
            Error err = errors::Wrap("connect to server: " + c.Err().Message(), c.Err());
            if (s->opt.onError) s->opt.onError(err);
            co_return err;
        }
        if (s->closed) {
            (*c)->Close();
            co_return net::ErrClosed;
        }
        if (!s->conn) s->Adopt(*c);
        else (*c)->Close();
    }
    if (s->opt.reservedEnabled) {
        auto it = s->reserved.find(to);
        const Reserved& r = it != s->reserved.end() ? it->second : s->opt.defaultReserved;
        for (std::span<uint8_t> p : packets) {
            if (p.size() > 3) std::memcpy(p.data() + 1, r.data(), 3);
        }
    }
    net::PacketConnPtr conn = s->conn;
    Error err;
    if (net::BatchPacketConn* batch = s->batch; batch && packets.size() > 1) {
        // Copied per chunk into the frame: sends of other tasks may run while this one waits.
        std::array<net::Datagram, kBindBatch> slots;
        for (size_t at = 0; at < packets.size() && !err;) {
            const size_t count = std::min(packets.size() - at, kBindBatch);
            for (size_t i = 0; i < count; ++i) {
                slots[i] = net::Datagram{};
                slots[i].buffer = packets[at + i];
                slots[i].addr = to;
            }
            err = (co_await batch->WriteBatch(std::span(slots).first(count))).err;
            at += count;
        }
    } else {
        if (!s->lastToAddr || s->lastTo != to) {
            s->lastTo = to;
            s->lastToAddr = net::UDPAddr(to);
        }
        net::AddrPtr addr = s->lastToAddr;
        for (std::span<uint8_t> p : packets) {
            err = (co_await conn->WriteTo(p, addr)).err;
            if (err) break;
        }
    }
    if (err && !net::IsDatagramTooLarge(err)) s->Drop(conn);
    co_return err;
}

Error UdpBind::Close() {
    if (!state_ || state_->closed) return Error();
    state_->closed = true;
    if (state_->conn) state_->Drop(state_->conn);
    return Error();
}

}  // namespace core::wireguard
