/*
 * Carries WireGuard datagrams to a peer on whichever path works, behind a made-up IPv6 endpoint
 * that stays the same when the path changes. PathConn turns that endpoint back into a peer id,
 * asks route(), and writes to the UDP socket or queues a frame in the out ring for relayWriter.
 * Datagrams from the relay come through the in ring, and kick() interrupts the socket read so that
 * they are picked up. probeLoop sends pings, and onProbe turns a pong into a direct path. The
 * parts share Paths::Impl under mu, and virtual endpoints lead nowhere until Configure has given
 * the peers.
 */
#include "core/engine/transport/tailscale/paths.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/tailscale/relay.h"

namespace core::tailscale {

namespace {

using Clock = std::chrono::steady_clock;
using relay::Bytes;
using relay::ByteView;

// Both rings drop the newest datagram when full, so a slow relay costs lost packets and not
// growing memory.
constexpr size_t kOutSlots = 256, kInSlots = 64;
constexpr size_t kMaxLearnt = 8, kPendingPings = 16;
// kInUse limits probing for a new path to peers sent something in the last 30 seconds. kRequery is
// the pause between questions to the reflector once it has answered; before that it is asked at
// the probe interval.
constexpr std::chrono::seconds kInUse{30}, kRequery{30};
constexpr size_t kBatch = 32;
// The wait doubles after a failure up to the cap: 1, 2, 4, 8, 16, then 30 seconds.
constexpr std::chrono::seconds kMinBackoff{1}, kMaxBackoff{30};
// A relay connection that lasted this long was a good one: the next failure waits the least again.
constexpr std::chrono::seconds kHealthy{10};

// The id sits big-endian in the last four bytes. Id 258 is 0x0102, so b[14] is 1, b[15] is 2, and
// the endpoint reads [100::102]:1. VirtualID undoes this, and the two must change together.
netip::AddrPort VirtualEndpoint(uint32_t id) {
    std::array<uint8_t, 16> b{};
    b[0] = 0x01;
    b[12] = uint8_t(id >> 24);
    b[13] = uint8_t(id >> 16);
    b[14] = uint8_t(id >> 8);
    b[15] = uint8_t(id);
    return netip::AddrPort(netip::Addr::From16(b), 1);
}

// Gives the peer id when the address has the shape VirtualEndpoint makes: first byte 0x01 and
// bytes 1 to 11 zero. The port is not looked at. IPv4 and mapped IPv4 addresses are turned away
// first, so real endpoints of those kinds give nullopt and are written to as they are.
std::optional<uint32_t> VirtualID(const netip::AddrPort& ap) {
    const netip::Addr a = ap.Address();
    if (a.Is4() || a.Is4In6()) return std::nullopt;
    const auto b = a.As16();
    if (b[0] != 0x01 || std::any_of(b.begin() + 1, b.begin() + 12, [](uint8_t x) { return x != 0; })) {
        return std::nullopt;
    }
    return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
}

// A key that is not valid base64 or has the wrong length gives nullopt, which configure treats as
// having no relay. The size check has to come before the copy, which reads exactly k.size() bytes.
std::optional<relay::Key> DecodeRelayKey(const std::string& b64) {
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, b64);
    relay::Key k{};
    if (d.err || d.bytes.size() != k.size()) return std::nullopt;
    std::memcpy(k.data(), d.bytes.data(), k.size());
    return k;
}

// Names are not looked up: apart from "localhost", a host must be a loopback IP literal to count.
// Another name that resolves to loopback still gets TLS in relaySession.
bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    Result<netip::Addr> a = netip::ParseAddr(host);
    return a && a->IsLoopback();
}

// A ring of reused buffers: a slot keeps its capacity after its datagram is taken.
struct Ring {
    // The peer id is set for inbound datagrams; an outbound slot has the destination key inside
    // its frame instead.
    struct Slot {
        Bytes data;
        uint32_t peer = 0;
    };
    explicit Ring(size_t n) : slots(n) {}
    std::vector<Slot> slots;
    size_t head = 0, count = 0;
    // Hands out the slot behind the last one in use, or null when full. With 256 slots, head 250
    // and count 10, that is slot 260 % 256 = 4. The slot still holds its old bytes, so the caller
    // must set its size and contents before it releases mu.
    Slot* Push() {
        if (count == slots.size()) return nullptr;
        Slot* s = &slots[(head + count) % slots.size()];
        ++count;
        return s;
    }
    Slot* Front() { return count ? &slots[head] : nullptr; }
    // Needs a non-empty ring: count is unsigned and would wrap from zero. The callers pop after
    // Front() gave them a slot.
    void PopFront() {
        head = (head + 1) % slots.size();
        --count;
    }
};

}  // namespace

class PathConn;

struct Paths::Impl : std::enable_shared_from_this<Paths::Impl> {
    // What is known of one peer and its paths. configure moves the whole record into the next map,
    // so the learnt addresses, the working path and the pending pings outlive a map update.
    struct Peer {
        relay::Key key{};
        uint32_t id = 0;
        netip::AddrPort virt;
        net::AddrPtr virtAddr;
        std::vector<netip::AddrPort> endpoints;
        net::AddrPtr firstAddr;  // the first endpoint the map lists
        std::string homeRelay, name;
        bool haveProbeKey = false;
        relay::Key probeKey{};
        std::vector<netip::AddrPort> learnt;  // where its pings came from, oldest first
        netip::AddrPort direct;               // unset: none works
        // This pointer is what the code tests for a working direct path. It is set and cleared
        // together with direct, which holds the same address for batch writes and pings.
        net::AddrPtr directAddr;
        // lastPong decides when a direct path is given up. lastUsed is set by route() and decides
        // whether a peer without a direct path is still worth probing.
        Clock::time_point lastPong{}, lastUsed{};
        struct Ping {
            relay::TxID tx{};
            netip::AddrPort to;
            Clock::time_point sent{};
        };
        std::array<Ping, kPendingPings> pings{};
        size_t nextPing = 0;
    };
    struct Target {
        std::string id, address;
        relay::Key key{};
        // Compares the address and key as well as the id, so a relay that keeps its id but moves
        // or changes its key counts as a new target and is connected to afresh.
        bool operator==(const Target&) const = default;
    };
    enum class Via { Drop, Direct, Relay };
    struct Route {
        Via via = Via::Drop;
        net::AddrPtr to;
        netip::AddrPort toPort;
        uint32_t peer = 0;
    };

    explicit Impl(PathsOptions o) : opt(std::move(o)), out(kOutSlots), in(kInSlots) {
        if (std::optional<wireguard::Key> p = wireguard::PublicKey(opt.privateKey)) pub = *p;
    }

    PathsOptions opt;
    relay::Key pub{};
    runtime::Loop* loop = nullptr;
    ContextPtr ctx;
    runtime::CancelFunc cancel;

    std::mutex mu;  // guards what follows; held for no I/O (Configure may come from another loop)
    bool closed = false;
    std::map<uint32_t, Peer> peers;      // by id
    // Entries stay when a peer leaves the map, so a peer that comes back has the virtual endpoint
    // it had before.
    std::map<relay::Key, uint32_t> ids;  // every key seen keeps its id
    std::map<netip::AddrPort, uint32_t> byEndpoint;
    uint32_t nextID = 1;
    std::optional<Target> target;
    std::string homeRelay;
    Ring out, in;
    // At most one waiter each: relayWriter waits on outWake and relayLoop on configWake. Whoever
    // wakes one takes it out under mu and fires it after unlocking, so a signal is fired once.
    std::optional<runtime::Signal> outWake, configWake;
    net::ConnPtr relayConn;  // once the relay took the proof
    // The reflector: the home relay's UDP address, the query waiting, the last answer.
    netip::AddrPort reflector;
    relay::TxID queryTx{};
    Clock::time_point queried{};
    bool queryWaiting = false;
    netip::AddrPort seen;
    // Weak because PathConn holds Impl by a shared pointer; a strong pointer here would keep both
    // alive for good.
    std::weak_ptr<PathConn> udp;

    void log(const std::string& m) const {
        if (opt.log) opt.log(m);
    }

    // Picks the path in a fixed order: the direct path proven by a pong, the relay when the peer's
    // home relay is the current target, the first listed endpoint, else Drop. The relay is chosen
    // even while its connection is down; the datagrams then wait in the out ring. Asking also
    // marks the peer as used, which keeps probeLoop looking for a direct path.
    Route route(uint32_t id) {
        std::lock_guard lock(mu);
        auto it = peers.find(id);
        if (it == peers.end()) return {};
        Peer& p = it->second;
        p.lastUsed = Clock::now();
        if (p.directAddr) return {Via::Direct, p.directAddr, p.direct, id};
        if (target && !p.homeRelay.empty() && p.homeRelay == target->id) return {Via::Relay, nullptr, {}, id};
        if (p.firstAddr) return {Via::Direct, p.firstAddr, p.endpoints.front(), id};
        return {};
    }

    // Queues a datagram for the relay; dropped when the ring is full or the datagram too long.
    void relaySend(uint32_t id, ByteView datagram) {
        std::optional<runtime::Signal> wake;
        {
            std::lock_guard lock(mu);
            auto it = peers.find(id);
            if (closed || it == peers.end() || datagram.size() > relay::kMaxDatagram) return;
            Ring::Slot* s = out.Push();
            if (!s) return;
            // The frame is the header, the destination's 32-byte key, then the datagram. The
            // length in the header leaves out the header itself: a 100-byte datagram gives a
            // length of 132.
            s->data.resize(relay::kFrameHeader + 32 + datagram.size());
            relay::PutFrameHeader(s->data.data(), relay::FrameType::Send, 32 + datagram.size());
            std::memcpy(s->data.data() + relay::kFrameHeader, it->second.key.data(), 32);
            std::memcpy(s->data.data() + relay::kFrameHeader + 32, datagram.data(), datagram.size());
            wake = std::exchange(outWake, std::nullopt);
        }
        // Fired after unlocking, since the writer takes mu as soon as it goes on.
        if (wake) wake->Fire();
    }

    // A peer's endpoint as the device knows it.
    struct From {
        size_t n = 0;
        netip::AddrPort virt;
        net::AddrPtr virtAddr;
    };

    // Takes a datagram the relay brought into p.
    std::optional<From> takeInbound(std::span<uint8_t> p) {
        std::lock_guard lock(mu);
        while (Ring::Slot* s = in.Front()) {
            auto it = peers.find(s->peer);
            const size_t n = std::min(p.size(), s->data.size());
            if (it != peers.end()) std::memcpy(p.data(), s->data.data(), n);
            in.PopFront();
            if (it != peers.end()) return From{n, it->second.virt, it->second.virtAddr};
        }
        return std::nullopt;
    }

    // The peer a datagram from a known endpoint is from.
    std::optional<From> peerAt(const netip::AddrPort& from) {
        std::lock_guard lock(mu);
        auto it = byEndpoint.find(from);
        if (it == byEndpoint.end()) return std::nullopt;
        auto p = peers.find(it->second);
        if (p == peers.end()) return std::nullopt;
        return From{0, p->second.virt, p->second.virtAddr};
    }

    void kick();

    // A ping to to, remembered for its pong.
    relay::Bytes ping(Peer& p, const netip::AddrPort& to, Clock::time_point now) {
        Peer::Ping& slot = p.pings[p.nextPing++ % kPendingPings];
        crypto::RandomBytes(slot.tx);
        slot.to = to;
        slot.sent = now;
        return relay::SealProbe(p.probeKey, relay::Probe{relay::ProbeKind::Ping, pub, slot.tx, std::nullopt});
    }

    // Both the longest age of a ping whose pong still counts and the longest silence on a direct
    // path. With an interval of 2 seconds it is 6 seconds.
    Clock::duration pathTimeout() const { return 3 * opt.probeInterval; }

    // The fallback a peer takes without a direct path, for the log.
    std::string fallbackLocked(const Peer& p) const {
        if (target && p.homeRelay == target->id) return "relay route via " + target->id;
        if (!p.endpoints.empty()) return "listed endpoint " + p.endpoints.front().String();
        return "no route";
    }

    // Takes a probe from from; the datagrams to send back there.
    std::vector<relay::Bytes> onProbe(relay::ByteView d, const netip::AddrPort& from) {
        std::vector<relay::Bytes> replies;
        std::string note;
        if (auto answer = relay::ParseAddrAnswer(d)) {
            {
                std::lock_guard lock(mu);
                // The answer must come from the reflector asked, carry the latest query's id, and
                // be the first to do so. Otherwise another host could set the address the node
                // reports as its own.
                if (!queryWaiting || from != reflector || answer->first != queryTx) return replies;
                queryWaiting = false;
                if (seen != answer->second) {
                    seen = answer->second;
                    note = "relay " + (target ? target->id : std::string()) + " sees the node at " +
                           seen.String();
                }
            }
            if (!note.empty()) log(note);
            return replies;
        }
        {
            std::lock_guard lock(mu);
            // The sender key read here just selects which probe key to try; the probe counts once
            // OpenProbe succeeds with that key.
            std::optional<relay::Key> sender = relay::ProbeSender(d);
            auto id = sender ? ids.find(*sender) : ids.end();
            auto it = id != ids.end() ? peers.find(id->second) : peers.end();
            if (it == peers.end() || !it->second.haveProbeKey) return replies;
            Peer& p = it->second;
            std::optional<relay::Probe> pr = relay::OpenProbe(d, p.probeKey);
            if (!pr) return replies;
            const Clock::time_point now = Clock::now();
            if (pr->kind == relay::ProbeKind::Ping) {
                const bool known =
                    std::find(p.endpoints.begin(), p.endpoints.end(), from) != p.endpoints.end() ||
                    std::find(p.learnt.begin(), p.learnt.end(), from) != p.learnt.end();
                if (!known) {
                    // The oldest learnt address makes room for the new one. Its byEndpoint entry
                    // goes too, but not when that entry belongs to another peer which claimed the
                    // address first.
                    if (p.learnt.size() == kMaxLearnt) {
                        if (auto e = byEndpoint.find(p.learnt.front());
                            e != byEndpoint.end() && e->second == p.id)
                            byEndpoint.erase(e);
                        p.learnt.erase(p.learnt.begin());
                    }
                    p.learnt.push_back(from);
                    byEndpoint.emplace(from, p.id);
                }
                // The pong repeats the ping's id, by which the other side matches it, and tells
                // the address the ping was seen to come from.
                replies.push_back(
                    relay::SealProbe(p.probeKey, relay::Probe{relay::ProbeKind::Pong, pub, pr->tx, from}));
                // One answer of about the ping's size: a ping replayed from a forged source
                // gains its sender nothing. Pings there go out with the next interval's.
                return replies;
            }
            // A pong proves a path when it comes from the very address pinged, with that ping's id
            // and in time. One that arrives from elsewhere says nothing about the address that was
            // tried.
            auto match = std::find_if(p.pings.begin(), p.pings.end(), [&](const Peer::Ping& q) {
                return q.to == from && q.tx == pr->tx && now - q.sent < pathTimeout();
            });
            if (match == p.pings.end()) return replies;
            // Retires the ping, so a repeated pong finds no match and can't keep a dead path
            // alive.
            match->to = netip::AddrPort();
            p.lastPong = now;
            // The first address to answer wins. While a direct path stands, a later pong renews
            // lastPong but does not move the path.
            if (!p.directAddr) {
                p.direct = from;
                p.directAddr = net::UDPAddr(from);
                note = "peer " + p.name + " selected direct route via " + from.String();
            }
        }
        if (!note.empty()) log(note);
        return replies;
    }

    Task<void> probeLoop();

    // Replaces the peer map and the relay target with what the network map now says, and returns
    // the peers' virtual endpoints in the order of list. Connections are closed and signals fired
    // after mu is released.
    std::vector<netip::AddrPort> configure(std::vector<RelayNode> relays, std::string home,
                                           std::vector<PathPeer> list) {
        std::vector<netip::AddrPort> eps;
        net::ConnPtr stale;
        std::optional<runtime::Signal> wake;
        {
            std::lock_guard lock(mu);
            std::map<uint32_t, Peer> next;
            // Rebuilt from nothing, so that addresses of peers that left, or that a peer no longer
            // lists, stop being attributed to them.
            byEndpoint.clear();
            for (PathPeer& pp : list) {
                auto [it, fresh] = ids.try_emplace(pp.key, nextID);
                if (fresh) ++nextID;
                Peer p;
                if (auto old = peers.find(it->second); old != peers.end()) p = std::move(old->second);
                p.key = pp.key;
                p.id = it->second;
                p.virt = VirtualEndpoint(p.id);
                if (!p.virtAddr) p.virtAddr = net::UDPAddr(p.virt);
                if (p.endpoints != pp.endpoints) {
                    p.endpoints = std::move(pp.endpoints);
                    p.firstAddr = p.endpoints.empty() ? nullptr : net::UDPAddr(p.endpoints.front());
                }
                p.homeRelay = std::move(pp.homeRelay);
                p.name = std::move(pp.name);
                // The key agreement is done once per peer and kept. If it fails, the peer is
                // neither probed nor are its probes taken, and the next Configure tries again;
                // relay and listed endpoints still work for it.
                if (!p.haveProbeKey) {
                    Result<relay::Key> secret = relay::SharedSecret(opt.privateKey, p.key);
                    if (secret) p.probeKey = relay::ProbeKey(*secret);
                    p.haveProbeKey = bool(secret);
                }
                for (const netip::AddrPort& e : p.endpoints) {
                    // Unmapped because received addresses are unmapped before the lookup; a mapped
                    // key would not be found. emplace keeps the first entry, so an endpoint listed
                    // by two peers stays with the one earlier in the list.
                    byEndpoint.emplace(netip::AddrPort(e.Address().Unmap(), e.Port()), p.id);
                }
                for (const netip::AddrPort& e : p.learnt) byEndpoint.emplace(e, p.id);
                eps.push_back(p.virt);
                next.emplace(p.id, std::move(p));
            }
            peers = std::move(next);
            std::optional<Target> t;
            for (const RelayNode& r : relays) {
                if (r.ID != home) continue;
                std::optional<relay::Key> k = DecodeRelayKey(r.PublicKey);
                if (k) t = Target{r.ID, r.Address, *k};
                break;
            }
            homeRelay = std::move(home);
            // An unchanged target leaves the connection and the seen address alone, so a routine
            // map update doesn't interrupt relay traffic. After a change, what the old relay
            // reported is forgotten and the new one is asked in a coming probe round.
            if (t != target) {
                target = std::move(t);
                reflector = netip::AddrPort();
                seen = netip::AddrPort();
                queryWaiting = false;
                queried = {};
                // Asked only at an address: a name would need a lookup of its own.
                Result<netip::AddrPort> ap = netip::ParseAddrPort(target ? target->address : "");
                if (ap) reflector = netip::AddrPort(ap->Address().Unmap(), ap->Port());
                // Closing the old connection makes the read in relaySession fail. relayLoop then
                // waits out its backoff and picks up the new target.
                stale = std::exchange(relayConn, nullptr);
                wake = std::exchange(configWake, std::nullopt);
            }
        }
        if (stale) (void)stale->Close();
        if (wake) wake->Fire();
        return eps;
    }

    // Keeps one relay session at a time going until close(), sleeping between attempts. Without a
    // target it waits for configure to name one.
    Task<void> relayLoop() {
        auto self = shared_from_this();
        Clock::duration backoff = kMinBackoff;
        for (;;) {
            std::optional<Target> t;
            std::optional<runtime::Signal> wait;
            {
                std::lock_guard lock(mu);
                if (closed) co_return;
                t = target;
                if (!t) {
                    wait.emplace(*loop);
                    // Stored under the same lock that found no target, so a Configure that comes
                    // next finds the signal and the wake-up isn't missed.
                    configWake = *wait;
                }
            }
            if (wait) {
                co_await wait->Wait(ctx);
                continue;
            }
            const Clock::time_point began = Clock::now();
            Error err = co_await relaySession(*t);
            if (ctx->Err()) co_return;
            log("relay " + t->id + ": " + err.Message());
            // The time counts from before the dial. A session that fails after 12 seconds is
            // followed by a wait of 1 second, even if earlier failures had pushed the wait to 30.
            if (Clock::now() - began >= kHealthy) backoff = kMinBackoff;
            if (co_await runtime::Sleep(ctx, backoff)) co_return;
            backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
        }
    }

    // Reads one whole frame: h gets its header and the front of body its content. body must hold
    // the longest frame the header parser accepts, because it is cut to h.length without another
    // check. Bytes beyond h.length are left over from earlier frames.
    Task<Error> readFrame(net::Conn& c, relay::FrameHeader& h, std::span<uint8_t> body) {
        uint8_t head[relay::kFrameHeader];
        if (net::IoResult r = co_await net::ReadFull(c, head); r.err) co_return r.err;
        std::optional<relay::FrameHeader> fh = relay::ParseFrameHeader(head);
        if (!fh) co_return errors::New("relay frame too long");
        h = *fh;
        if (net::IoResult r = co_await net::ReadFull(c, body.first(h.length)); r.err) co_return r.err;
        co_return Error();
    }

    // One connection: the proof, then the datagrams both ways until it fails.
    Task<Error> relaySession(Target t) {
        Result<net::ConnPtr> raw = co_await opt.dial(ctx, "tcp", t.address);
        if (!raw) co_return gofmt::Errorf("dial %s: %w", t.address, raw.Err());
        net::ConnPtr conn = *raw;
        Result<netip::HostPort> hp = netip::SplitHostPort(t.address);
        if (!hp) {
            (void)conn->Close();
            co_return hp.Err();
        }
        // Plain TCP to a loopback relay only, as for the coordination server.
        if (!IsLoopbackHost(hp->host)) {
            Result<net::ConnPtr> tc =
                co_await ClientTLS(ctx, conn, hp->host, opt.roots, std::vector<std::string>());
            if (!tc) co_return tc.Err();
            conn = *tc;
        }
        // Held for the whole session. Until relayConn is set, close() doesn't know this
        // connection, and cancelling ctx is what ends a handshake read that is waiting.
        auto reg = ctx->OnCancel([conn] { (void)conn->Close(); });
        {
            std::lock_guard lock(mu);
            // Configure moved the home relay while this dialled.
            if (target != t) {
                (void)conn->Close();
                co_return errors::New("home relay changed");
            }
        }
        Bytes body(relay::kMaxFrameBody);
        relay::FrameHeader h;
        if (Error err = co_await readFrame(*conn, h, body)) {
            (void)conn->Close();
            co_return err;
        }
        // The challenge is the relay's 32-byte key followed by a 32-byte nonce. The key must be
        // the one from the map, or the node would go on with a different relay.
        if (h.type != relay::FrameType::Challenge || h.length != 64 ||
            std::memcmp(body.data(), t.key.data(), 32) != 0) {
            (void)conn->Close();
            co_return errors::New("not the relay the map names");
        }
        Result<relay::Key> secret = relay::SharedSecret(opt.privateKey, t.key);
        if (!secret) {
            (void)conn->Close();
            co_return secret.Err();
        }
        relay::Key nonce;
        std::memcpy(nonce.data(), body.data() + 32, 32);
        // The proof covers the shared secret, this connection's nonce and both public keys, so it
        // shows that the node holds its private key without sending it. The hello is the public
        // key in the first 32 bytes and the proof in the next 32.
        const relay::Key proof = relay::Proof(*secret, nonce, pub, t.key);
        uint8_t hello[relay::kFrameHeader + 64];
        relay::PutFrameHeader(hello, relay::FrameType::Hello, 64);
        std::memcpy(hello + relay::kFrameHeader, pub.data(), 32);
        std::memcpy(hello + relay::kFrameHeader + 32, proof.data(), 32);
        if (net::IoResult w = co_await conn->Write(hello); w.err) {
            (void)conn->Close();
            co_return w.err;
        }
        if (Error err = co_await readFrame(*conn, h, body)) {
            (void)conn->Close();
            co_return err;
        }
        if (h.type != relay::FrameType::Welcome || !relay::ParseAddr(ByteView(body).first(h.length))) {
            (void)conn->Close();
            co_return errors::New("the relay refused the node");
        }
        {
            std::lock_guard lock(mu);
            // Checked again because the handshake waited several times without mu. Once relayConn
            // is set, configure and close() can find this connection and close it themselves.
            if (target != t || closed) {
                (void)conn->Close();
                co_return errors::New("home relay changed");
            }
            relayConn = conn;
        }
        log("connected to relay " + t.id + " at " + t.address);
        // Writing runs as its own task, so a slow write doesn't hold up the datagrams coming in.
        // It ends by itself once relayConn is no longer this connection.
        runtime::Spawn(runtime::LoopExecutor(*loop), relayWriter(conn));
        Error err;
        for (;;) {
            if (Error e = co_await readFrame(*conn, h, body)) {
                err = e;
                break;
            }
            // Other frame types, and frames too short for the sender's 32-byte key, are skipped
            // without ending the session.
            if (h.type != relay::FrameType::Recv || h.length < 32) continue;
            relay::Key src;
            std::memcpy(src.data(), body.data(), 32);
            bool queued = false;
            {
                std::lock_guard lock(mu);
                auto id = ids.find(src);
                // A datagram from an unknown key or from a peer that has left takes no slot; with
                // the ring full it is dropped.
                Ring::Slot* s = id != ids.end() && peers.count(id->second) ? in.Push() : nullptr;
                if (s) {
                    s->peer = id->second;
                    s->data.assign(body.begin() + 32, body.begin() + long(h.length));
                    queued = true;
                }
            }
            // Called outside the block above because kick() locks mu itself, and std::mutex can't
            // be locked twice by one thread.
            if (queued) kick();
        }
        (void)conn->Close();
        std::optional<runtime::Signal> wake;
        {
            std::lock_guard lock(mu);
            if (relayConn == conn) relayConn.reset();
            // Wakes a writer that is waiting for datagrams. It waits without a context, so unless
            // fired here it would sleep on after its connection is gone.
            wake = std::exchange(outWake, std::nullopt);
        }
        if (wake) wake->Fire();
        co_return err;
    }

    // Sends queued frames until conn is no longer the current connection. What was queued while no
    // relay was connected goes out first, in order.
    Task<void> relayWriter(net::ConnPtr conn) {
        auto self = shared_from_this();
        Bytes buf;
        for (;;) {
            std::optional<runtime::Signal> wait;
            {
                std::lock_guard lock(mu);
                if (closed || relayConn != conn) co_return;
                if (Ring::Slot* s = out.Front()) {
                    // Swapping takes the frame without copying it and leaves the previous buffer's
                    // capacity in the slot for reuse. The write can then run without mu while
                    // relaySend fills other slots.
                    std::swap(buf, s->data);
                    out.PopFront();
                } else {
                    wait.emplace(*loop);
                    outWake = *wait;
                }
            }
            if (wait) {
                co_await wait->Wait();
                continue;
            }
            // Closing conn makes the session's read fail, and that ends the session and starts the
            // retry. The frame being written is lost.
            if (net::IoResult w = co_await conn->Write(buf); w.err) {
                (void)conn->Close();
                co_return;
            }
        }
    }

    // Can be called more than once; later calls return at the check. closed is set before anything
    // is woken, so that the loops find it when they resume and end.
    void close() {
        net::ConnPtr c;
        std::optional<runtime::Signal> a, b;
        {
            std::lock_guard lock(mu);
            if (closed) return;
            closed = true;
            c = std::exchange(relayConn, nullptr);
            a = std::exchange(outWake, std::nullopt);
            b = std::exchange(configWake, std::nullopt);
        }
        if (cancel) cancel();
        if (c) (void)c->Close();
        if (a) a->Fire();
        if (b) b->Fire();
    }
};

// The WireGuard socket as the device's bind sees it: datagrams for a peer's endpoint go on its
// path, and the relay's datagrams come up between the socket's.
class PathConn final : public net::PacketConn, public net::BatchPacketConn {
  public:
    PathConn(net::PacketConnPtr inner, std::shared_ptr<Paths::Impl> paths)
        : inner_(std::move(inner)),
          batch_(dynamic_cast<net::BatchPacketConn*>(inner_.get())),
          paths_(std::move(paths)) {}

    // Wakes a read waiting on the socket, for a datagram from the relay.
    void Kick() {
        // The past deadline makes a waiting read fail at once, and kicked_ tells the read loop
        // that this failure is no real error.
        kicked_ = true;
        (void)inner_->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
    }

    // Serves queued relay datagrams before it waits on the socket. Probes are answered here and
    // never reach the device. A datagram from a known endpoint gets the peer's virtual address, so
    // WireGuard doesn't move the peer to the real one; from an unknown source the real address
    // stays.
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        for (;;) {
            // Comes before each read because the past deadline left by Kick would make the next
            // socket read fail too.
            settle();
            if (auto got = paths_->takeInbound(p))
                co_return net::ReadFromResult{got->n, got->virtAddr, Error()};
            net::ReadFromResult r = co_await inner_->ReadFrom(p);
            if (r.err) {
                if (kicked_) continue;
                co_return r;
            }
            if (std::optional<netip::AddrPort> ap = r.addr ? r.addr->AddrPort() : std::nullopt) {
                if (relay::IsProbe(p.first(r.n))) {
                    co_await answer(p.first(r.n), Unmapped(*ap), r.addr);
                    continue;
                }
                if (auto peer = paths_->peerAt(Unmapped(*ap))) r.addr = peer->virtAddr;
            }
            co_return r;
        }
    }

    // The batch form of ReadFrom. If the relay has left datagrams, they are returned at once and
    // the socket isn't touched in that call.
    Task<net::IoResult> ReadBatch(std::span<net::Datagram> batch) override {
        for (;;) {
            settle();
            size_t n = 0;
            while (n < batch.size()) {
                auto got = paths_->takeInbound(batch[n].buffer);
                if (!got) break;
                batch[n].n = got->n;
                batch[n].addr = got->virt;
                batch[n].segment = 0;
                ++n;
            }
            if (n) co_return net::IoResult{n, Error()};
            net::IoResult r;
            if (batch_) {
                r = co_await batch_->ReadBatch(batch);
            } else {
                // Without batch support in the socket, one datagram is read and shaped as a batch
                // of one, so the filtering below serves both cases.
                net::ReadFromResult one = co_await inner_->ReadFrom(batch[0].buffer);
                r.err = one.err;
                if (!one.err) {
                    r.n = 1;
                    batch[0].n = one.n;
                    batch[0].addr =
                        one.addr && one.addr->AddrPort() ? *one.addr->AddrPort() : netip::AddrPort();
                    batch[0].segment = 0;
                }
            }
            if (r.err) {
                if (kicked_) continue;
                co_return r;
            }
            // Probes are taken out; the datagrams behind them move up into their slots.
            size_t kept = 0;
            for (size_t i = 0; i < r.n; ++i) {
                const netip::AddrPort from = Unmapped(batch[i].addr);
                if (relay::IsProbe(batch[i].buffer.first(batch[i].n))) {
                    co_await answer(batch[i].buffer.first(batch[i].n), from, nullptr);
                    continue;
                }
                // With four datagrams of which the second is a probe, slot 2 is copied to slot 1
                // and slot 3 to slot 2, and three are returned. A buffer must therefore have room
                // for what arrived in a later one.
                if (kept != i) {
                    std::memcpy(batch[kept].buffer.data(), batch[i].buffer.data(), batch[i].n);
                    batch[kept].n = batch[i].n;
                    batch[kept].segment = batch[i].segment;
                }
                batch[kept].addr = from;
                if (auto peer = paths_->peerAt(from)) batch[kept].addr = peer->virt;
                ++kept;
            }
            // A batch of nothing but probes leaves nothing for the device, so it reads again.
            if (kept == 0) continue;
            co_return net::IoResult{kept, Error()};
        }
    }

    // Addresses that are not virtual go straight to the socket. For the others the path is asked
    // anew on each call, so a path change takes effect with the next datagram.
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        std::optional<netip::AddrPort> ap = addr ? addr->AddrPort() : std::nullopt;
        std::optional<uint32_t> id = ap ? VirtualID(*ap) : std::nullopt;
        if (!id) co_return co_await inner_->WriteTo(p, addr);
        const Paths::Impl::Route rt = paths_->route(*id);
        if (rt.via == Paths::Impl::Via::Direct) co_return co_await inner_->WriteTo(p, rt.to);
        if (rt.via == Paths::Impl::Via::Relay) paths_->relaySend(rt.peer, p);
        // Lost as a datagram would be: the socket itself is fine.
        co_return net::IoResult{p.size(), Error()};
    }

    Task<net::IoResult> WriteBatch(std::span<const net::Datagram> batch) override {
        if (batch.empty()) co_return net::IoResult{};
        // The bind sends a batch to one endpoint.
        std::optional<uint32_t> id = VirtualID(batch[0].addr);
        Paths::Impl::Route rt;
        if (id) rt = paths_->route(*id);
        // Relay and Drop both report the whole batch as sent, whether or not the ring had room.
        // WireGuard and the protocols inside the tunnel handle the loss.
        if (id && rt.via != Paths::Impl::Via::Direct) {
            for (const net::Datagram& d : batch) {
                if (rt.via == Paths::Impl::Via::Relay) paths_->relaySend(rt.peer, d.buffer);
            }
            co_return net::IoResult{batch.size(), Error()};
        }
        if (!batch_) {
            for (size_t i = 0; i < batch.size(); ++i) {
                const net::Datagram& d = batch[i];
                net::AddrPtr to = id ? rt.to : net::UDPAddr(d.addr);
                net::IoResult w = co_await inner_->WriteTo(d.buffer, to);
                if (w.err) co_return net::IoResult{i, w.err};
            }
            co_return net::IoResult{batch.size(), Error()};
        }
        if (!id) co_return co_await batch_->WriteBatch(batch);
        std::array<net::Datagram, kBatch> slots;
        size_t sent = 0;
        while (sent < batch.size()) {
            const size_t count = std::min(batch.size() - sent, kBatch);
            for (size_t i = 0; i < count; ++i) {
                // The batch is const, so the real address goes into copies, 32 at a time: a batch
                // of 70 is sent as 32, 32 and 6.
                slots[i] = batch[sent + i];
                slots[i].addr = rt.toPort;
            }
            net::IoResult w = co_await batch_->WriteBatch(std::span(slots).first(count));
            // Counts what the socket took, so after a short write without an error the next round
            // starts at the first datagram not yet sent.
            sent += w.n;
            if (w.err) co_return net::IoResult{sent, w.err};
        }
        co_return net::IoResult{sent, Error()};
    }

    // A probe straight to an endpoint.
    Task<void> WriteRaw(relay::ByteView b, const net::AddrPtr& to) { (void)co_await inner_->WriteTo(b, to); }

    // Segment offload stays off in both directions: a buffer holding several joined datagrams
    // would be taken as one by the probe check and by relaySend.
    bool EnableGRO() override { return false; }
    bool GSO() const override { return false; }
    Error Close() override { return inner_->Close(); }
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

  private:
    static netip::AddrPort Unmapped(const netip::AddrPort& ap) {
        return netip::AddrPort(ap.Address().Unmap(), ap.Port());
    }
    // The batch read passes no address object, so one is made when there is something to send.
    // Write errors are ignored: a lost pong looks like any unanswered ping.
    Task<void> answer(std::span<const uint8_t> probe, const netip::AddrPort& from, net::AddrPtr fromAddr) {
        std::vector<relay::Bytes> replies = paths_->onProbe(probe, from);
        if (replies.empty()) co_return;
        if (!fromAddr) fromAddr = net::UDPAddr(from);
        for (const relay::Bytes& b : replies) (void)co_await inner_->WriteTo(b, fromAddr);
    }
    // Takes back what Kick did. Without a kick it leaves the socket's deadline untouched.
    void settle() {
        if (!kicked_) return;
        kicked_ = false;
        (void)inner_->SetReadDeadline(net::Deadline{});
    }

    net::PacketConnPtr inner_;
    // Points into the object inner_ owns, and is null when that has no batch support. It must stay
    // declared after inner_, since members are initialised in that order and this one is derived
    // from it.
    net::BatchPacketConn* batch_;
    std::shared_ptr<Paths::Impl> paths_;
    // Set on the loop of the device and the relay, which is one.
    bool kicked_ = false;
};

// Before the device has opened its socket there is nothing to wake; the datagrams stay in the ring
// until the first read. The shared pointer keeps the socket alive through the call after mu is
// released.
void Paths::Impl::kick() {
    std::shared_ptr<PathConn> c;
    {
        std::lock_guard lock(mu);
        c = udp.lock();
    }
    if (c) c->Kick();
}

// Each round asks the reflector if due, drops direct paths that fell silent, and pings. Everything
// is gathered under mu and sent after unlocking, because mu must not be held across a wait.
Task<void> Paths::Impl::probeLoop() {
    auto self = shared_from_this();
    std::vector<std::pair<net::AddrPtr, relay::Bytes>> sends;
    std::vector<std::string> notes;
    for (;;) {
        if (co_await runtime::Sleep(ctx, opt.probeInterval)) co_return;
        std::shared_ptr<PathConn> conn;
        sends.clear();
        notes.clear();
        {
            std::lock_guard lock(mu);
            if (closed) co_return;
            conn = udp.lock();
            const Clock::time_point now = Clock::now();
            if (reflector.IsValid() &&
                now - queried >=
                    (seen.IsValid() ? Clock::duration(kRequery) : Clock::duration(opt.probeInterval))) {
                // A new id for each query, so a late answer to the previous one is ignored.
                crypto::RandomBytes(queryTx);
                queryWaiting = true;
                queried = now;
                sends.emplace_back(net::UDPAddr(reflector), relay::AddrQuery(queryTx));
            }
            for (auto& [id, p] : peers) {
                if (!p.haveProbeKey) continue;
                // A path dropped here falls through to the code below, so a peer in recent use has
                // its other addresses pinged in the same round.
                if (p.directAddr && now - p.lastPong > pathTimeout()) {
                    notes.push_back("peer " + p.name + " selected " + fallbackLocked(p));
                    p.direct = netip::AddrPort();
                    p.directAddr.reset();
                }
                // A working path is pinged each round even if the peer is idle, and its other
                // addresses are left alone.
                if (p.directAddr) {
                    sends.emplace_back(p.directAddr, ping(p, p.direct, now));
                    continue;
                }
                if (now - p.lastUsed > kInUse) continue;
                for (const std::vector<netip::AddrPort>* list : {&p.endpoints, &p.learnt}) {
                    for (const netip::AddrPort& e : *list)
                        sends.emplace_back(net::UDPAddr(e), ping(p, e, now));
                }
            }
        }
        for (const std::string& n : notes) log(n);
        if (!conn) continue;
        for (auto& [to, b] : sends) co_await conn->WriteRaw(b, to);
    }
}

// The loop and the context are set before the two tasks are spawned, because both use them from
// the start. Without a current loop the home loop is used.
std::shared_ptr<Paths> Paths::New(PathsOptions options) {
    std::shared_ptr<Paths> p(new Paths(std::move(options)));
    Impl& impl = *p->impl_;
    impl.loop = &runtime::HomeLoop();
    if (runtime::Loop* cur = runtime::CurrentLoop()) impl.loop = cur;
    std::tie(impl.ctx, impl.cancel) = runtime::WithCancel(runtime::Context::Background());
    runtime::Spawn(runtime::LoopExecutor(*impl.loop), impl.relayLoop());
    runtime::Spawn(runtime::LoopExecutor(*impl.loop), impl.probeLoop());
    return p;
}

Paths::Paths(PathsOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Paths::~Paths() { Close(); }

std::shared_ptr<wireguard::Bind> Paths::Bind() {
    wireguard::UdpBind::Options bo;
    bo.reservedEnabled = false;
    // The callbacks hold the state weakly, so a bind that outlives Paths doesn't keep it alive by
    // itself; opening then gives ErrClosed.
    std::weak_ptr<Impl> weak = impl_;
    bo.open = [weak](netip::AddrPort) -> Task<Result<net::PacketConnPtr>> {
        std::shared_ptr<Impl> impl = weak.lock();
        if (!impl) co_return Error(net::ErrClosed);
        Result<net::PacketConnPtr> pc = co_await impl->opt.listen();
        if (!pc) co_return pc.Err();
        auto conn = std::make_shared<PathConn>(*pc, impl);
        {
            std::lock_guard lock(impl->mu);
            // Each opening makes a new PathConn and points udp at it, so kicks and probes go to
            // the latest socket.
            impl->udp = conn;
        }
        co_return net::PacketConnPtr(conn);
    };
    bo.onError = [weak](const Error& err) {
        if (auto impl = weak.lock()) impl->log("wireguard socket: " + err.Message());
    };
    return std::make_shared<wireguard::UdpBind>(std::move(bo));
}

std::vector<netip::AddrPort> Paths::Configure(std::vector<RelayNode> relays, std::string homeRelay,
                                              std::vector<PathPeer> peers) {
    return impl_->configure(std::move(relays), std::move(homeRelay), std::move(peers));
}

// The node's address as the home relay last saw it; empty until the first answer and again after
// the relay changes.
std::vector<netip::AddrPort> Paths::Endpoints() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->seen.IsValid()) return {};
    return {impl_->seen};
}

void Paths::Close() { impl_->close(); }

}  // namespace core::tailscale
