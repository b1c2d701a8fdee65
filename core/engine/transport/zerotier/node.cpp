/*
 * Keeps one virtual-network node running over a packet transport: it holds the node's identity and
 * a table of peers with shared keys, joins networks through their controllers and carries Ethernet
 * frames between members. Incoming packets enter at Receive, which opens them with the peer's key
 * and passes them to handle, where the verb picks the handler; most outgoing ones go through
 * sendTo, which seals them and picks a route. Packets for or from an address without a known key
 * wait in waiting_ while the roots are asked for it, and flushWaiting replays them. Run repeats
 * HELLOs, requests and likes on timers, since an answer may be lost. No method takes a lock and
 * several share the buffers out_, scratch_ and frameBody_, so calls must not overlap on different
 * threads.
 */
#include "core/engine/transport/zerotier/node.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::zerotier {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
// Run checks its intervals once per tick, so a timer can fire up to about 250 ms late.
constexpr auto kTick = milliseconds(250);
constexpr auto kHelloUntilOnline = seconds(1);
// Well below kOfflineAfter, so that a few lost answers do no harm: a root last heard at 0 s gets
// HELLOs at about 20 s and 40 s before it counts as silent at 60 s.
constexpr auto kHelloOnline = seconds(20);
constexpr auto kOfflineAfter = seconds(60);
constexpr auto kRequestPending = seconds(2);
// Applies while the status is OK. A network still waiting for its answer is asked again after
// kRequestPending, and one in another state is not asked by the timer at all.
constexpr auto kRequestRefresh = seconds(30);
constexpr auto kWhoisEvery = seconds(1);
constexpr auto kWaitingLife = seconds(5);
constexpr size_t kWaitingPackets = 16;
// With 16 packets each way per address, at most 64 * 16 * 2 = 2048 packets wait at once.
constexpr size_t kWaitingAddresses = 64;
// A direct path lives while our HELLOs on it are answered: probed every 2 s while frames use it,
// dropped for the root after 6 s without an answer.
constexpr auto kProbeEvery = seconds(2);
constexpr auto kPathLife = seconds(6);
// Counted from the last packet sent to the peer. A path idle for longer is no longer probed, so it
// runs out after kPathLife and the next packet goes by relay.
constexpr auto kPathInUse = seconds(30);
constexpr auto kMoonRequestEvery = seconds(5);
constexpr auto kUdpProbeEvery = seconds(5);
constexpr auto kLikeEvery = seconds(30);
// More than three times kLikeEvery: after a like at 0 s, those at 30 s and 60 s may be lost and
// the one at 90 s still comes in time.
constexpr auto kLikeLife = seconds(100);
// Bounds on what members can make a node keep: groups per message and likes per network.
constexpr size_t kLikeGroups = 256;
constexpr size_t kLikesPerNetwork = 4096;

std::string Text(ByteView b) { return std::string(b.begin(), b.end()); }

// The cache of an identity learnt by WHOIS.
std::string PeerFile(Address a) { return "peers.d/" + AddressString(a) + ".peer"; }

AuthInfo ParseAuth(std::string_view text) {
    AuthInfo a;
    // With exceptions off, bad syntax gives a discarded value, which is not an object, so the
    // caller gets an AuthInfo with nothing filled in.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return a;
    a.issuerURL = j.value("issuer", "");
    a.clientID = j.value("client", "");
    a.state = j.value("state", "");
    a.nonce = j.value("nonce", "");
    return a;
}

}  // namespace

// The world is built once, on first use. The key comes from a fixed label and a counter, so each
// run finds the same root; a seed whose digest gives no usable key or no valid address is passed
// over for the next one.
const World& BuiltinPlanet() {
    static const World w = [] {
        World p;
        p.kind = World::Kind::Planet;
        p.id = 1;
        p.timestamp = 1;
        // A fixed root identity with no endpoint: the node stays offline until a planet is named.
        for (uint8_t seed = 0;; ++seed) {
            uint8_t priv[32];
            const uint8_t label[] = {'z', 'v', '-', 'b', 'u', 'i', 'l', 't', 'i', 'n', seed};
            crypto::Digest(crypto::Hash::SHA256, {ByteView(label, sizeof label)}, priv);
            Result<crypto::EcdhKey> k = crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, ByteView(priv, 32));
            if (!k) continue;
            Root r;
            r.identity.publicKey = k->PublicKey();
            r.identity.address = DeriveAddress(r.identity.publicKey);
            if (!ValidAddress(r.identity.address)) continue;
            p.roots.push_back(std::move(r));
            break;
        }
        return p;
    }();
    return w;
}

// Loads the stored identity or makes one, then fills the peer table with the planet's roots. A
// store that fails to read ends the call, so that a read error does not put a new identity over
// the existing one.
Result<std::shared_ptr<Node>> Node::New(NodeOptions options) {
    if (!options.store) return errors::New("ZeroTier node needs a state store");
    std::shared_ptr<Node> n(new Node(std::move(options)));
    Result<std::optional<Bytes>> secret = n->options_.store->Get("identity.secret");
    if (!secret) return secret.Err();
    std::optional<Identity> id;
    if (*secret) {
        Result<Identity> parsed = Identity::Parse(Text(**secret));
        if (parsed && !parsed->privateKey.empty()) id = *parsed;
    }
    // Reached with no stored secret, with one that does not parse and with one that lacks the
    // private key. The node then has a new address, so a network that listed the old one does not
    // know it.
    if (!id) {
        id = Identity::Generate();
        const std::string s = id->SecretText(), p = id->PublicText();
        // The secret is written first: if the second write fails, the next start finds the secret
        // and keeps the same address.
        if (Error err = n->options_.store->Put("identity.secret", ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())))
            return err;
        if (Error err = n->options_.store->Put("identity.public", ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size())))
            return err;
    }
    n->identity_ = std::move(*id);
    const World& planet = n->options_.planet ? *n->options_.planet : BuiltinPlanet();
    for (const Root& r : planet.roots) {
        // A node that is itself one of the planet's roots must not become its own peer.
        if (r.identity.address == n->identity_.address) continue;
        if (Peer* p = n->addPeer(r.identity, "planet")) p->endpoints = r.endpoints;
    }
    return n;
}

// A node dropped without Close still emits NodeDown, from inside the destructor, so onEvent must
// still be callable at that point.
Node::~Node() { Close(); }

void Node::emit(Event e) {
    if (options_.onEvent) options_.onEvent(e);
}

Node::Peer* Node::peer(Address a) {
    auto it = peers_.find(a);
    return it == peers_.end() ? nullptr : &it->second;
}

// Returns the peer for this identity, making it if needed. The result is null for an invalid
// identity, an address already held under another key, a failed key agreement or a table with no
// room. An existing peer keeps its role, and the role argument counts only for a new one.
Node::Peer* Node::addPeer(const Identity& id, std::string role) {
    if (!id.Valid()) return nullptr;
    if (Peer* existing = peer(id.address)) return existing->identity.publicKey == id.publicKey ? existing : nullptr;
    Result<crypto::Aead> key = wire::SharedKey(identity_, id.publicKey);
    if (!key) return nullptr;
    return insertPeer(id, std::move(*key), std::move(role));
}

// Adds a peer whose key is already agreed; callers check first that the address is not in the
// table. An empty role marks a peer learnt on the way, and only those count against kLearntPeers
// and can be pushed out. Pushing one out ends the life of its Peer, so pointers to other learnt
// peers must not be kept across this call.
Node::Peer* Node::insertPeer(const Identity& id, crypto::Aead key, std::string role) {
    if (role.empty()) {
        const size_t learnt = size_t(
            std::count_if(peers_.begin(), peers_.end(), [](const auto& e) { return e.second.role.empty(); }));
        if (learnt >= kLearntPeers) {
            auto victim = peers_.end();
            for (auto it = peers_.begin(); it != peers_.end(); ++it) {
                if (!it->second.role.empty()) continue;
                // Looks for the peer heard longest ago among those that may go. With peers last
                // heard at 5, 3 and 9 s, where the one at 3 s is a fellow member, the one at 5 s
                // is chosen. A peer never heard has the clock's zero time and goes first.
                if (victim != peers_.end() && it->second.lastHeard >= victim->second.lastHeard) continue;
                if (mayForget(it->first)) victim = it;
            }
            if (victim == peers_.end()) return nullptr;
            // The cached identity goes with its peer, so the store does not keep growing while the
            // table stays bounded.
            if (victim->second.cached) options_.store->Delete(PeerFile(victim->first));
            peers_.erase(victim);
        }
    }
    Peer& p = peers_[id.address];
    p.identity = Identity{id.address, id.publicKey, {}};
    p.key = std::move(key);
    p.role = std::move(role);
    return &p;
}

// Keeps insertPeer from dropping a peer that a joined network depends on: its members and its
// controller.
bool Node::mayForget(Address a) const {
    if (fellowMember(a)) return false;
    // A controller that is no root is learnt like any leaf, and joining needs it.
    for (const auto& [id, net] : networks_) {
        if (ControllerOf(id) == a) return false;
    }
    return true;
}

// The pointer leads into peers_ and holds only until the table or that peer's endpoints change, so
// it is to be used at once. Only a root's first endpoint is considered.
const netip::AddrPort* Node::relayEndpoint() const {
    // A planet root that answers, else a moon root that answers, else any root: a moon's roots
    // may know only the nodes that orbit it.
    const netip::AddrPort* moon = nullptr;
    const netip::AddrPort* fallback = nullptr;
    for (const auto& [a, p] : peers_) {
        if (p.role.empty() || p.endpoints.empty()) continue;
        if (p.authenticated && p.role == "planet") return &p.endpoints.front();
        if (p.authenticated && !moon) moon = &p.endpoints.front();
        if (!fallback) fallback = &p.endpoints.front();
    }
    return moon ? moon : fallback;
}

// Sends without reporting failure: a packet that finds no sender, no route or no room to wait is
// dropped. A peer with endpoints of its own, which here means a root, is reached at the first of
// them; others by their live direct path, else through a root.
void Node::sendTo(Address to, wire::Verb verb, ByteView body) {
    if (closed_ || !options_.sender) return;
    Peer* p = peer(to);
    if (!p) {
        // The body waits unsealed, because there is no key for it yet; flushWaiting sends it
        // through here again. Past 16 packets the new one is dropped, but the address is still
        // asked for.
        if (Waiting* w = waitFor(to); w && w->out.size() < kWaitingPackets) w->out.emplace_back(verb, Bytes(body.begin(), body.end()));
        whois(to);
        return;
    }
    wire::Seal(p->key, {to, identity_.address, verb, wire::NextCounter(counter_)}, body, out_);
    if (!p->endpoints.empty()) {
        options_.sender->Send(p->endpoints.front(), out_);
        return;
    }
    // Feeds the kPathInUse test in upkeepPaths: a direct path is probed only while packets are
    // being sent to its peer.
    p->lastSent = Clock::now();
    if (p->directLive) {
        options_.sender->Send(p->direct, out_);
        return;
    }
    const netip::AddrPort* relay = relayEndpoint();
    if (!relay) return;
    reportRoute(*p, RouteKind::Relayed);
    options_.sender->Send(*relay, out_);
}

void Node::reportRoute(Peer& p, RouteKind route) {
    // Repeats of the relayed route are silent, as sendTo reports it for each relayed packet.
    // Direct passes even when already set, because the endpoint may be a new one; notePath filters
    // out the unchanged ones.
    if (p.route == route && route != RouteKind::Direct) return;
    p.route = route;
    Event e;
    e.kind = EventKind::PeerRoute;
    e.peer = p.identity.address;
    e.route = int(route);
    if (route == RouteKind::Direct) e.endpoint = p.direct.String();
    emit(e);
}

// Tells whether a packet came by way of a root. Such an endpoint must not be taken for the peer's
// own, or the relay would be recorded as a direct path.
bool Node::fromRoot(const netip::AddrPort& ep) const {
    for (const auto& [a, p] : peers_) {
        if (p.role.empty()) continue;
        for (const netip::AddrPort& r : p.endpoints) {
            if (r == ep) return true;
        }
    }
    return false;
}

// Called for a leaf's answered HELLO. The time is renewed even on an unchanged path, since that is
// what keeps upkeepPaths from dropping it; a different endpoint replaces the old one at once.
void Node::notePath(Peer& p, const netip::AddrPort& ep) {
    p.directHeard = Clock::now();
    if (p.directLive && p.direct == ep) return;
    p.direct = ep;
    p.directLive = true;
    Event e;
    e.kind = EventKind::PeerPath;
    e.peer = p.identity.address;
    e.endpoint = ep.String();
    emit(e);
    reportRoute(p, RouteKind::Direct);
}

// Only answered HELLOs keep a path alive, not other traffic. With the last answer at 0 s and
// packets still being sent, probes at about 2, 4 and 6 s go unanswered and the first tick past 6 s
// returns the peer to the relay.
void Node::upkeepPaths(Clock::time_point now) {
    for (auto& [a, p] : peers_) {
        if (!p.role.empty() || !p.directLive) continue;
        if (now - p.directHeard > kPathLife) {
            p.directLive = false;
            reportRoute(p, RouteKind::Relayed);
        } else if (now - p.lastSent < kPathInUse && now - p.lastProbe >= kProbeEvery) {
            sendHelloTo(p, p.direct);
        }
    }
}

// Goes by the configurations held, whatever the network's status: one that now denies access still
// counts until it is left, because its last configuration is kept.
bool Node::fellowMember(Address a) const {
    for (const auto& [id, net] : networks_) {
        if (!net.info.config) continue;
        const std::vector<Address>& m = net.info.config->members;
        if (std::find(m.begin(), m.end(), a) != m.end()) return true;
    }
    return false;
}

void Node::flushWaiting(Address a) {
    auto waited = waiting_.find(a);
    if (waited == waiting_.end()) return;
    // The entry is moved out and erased before anything is replayed, because sendTo and Receive
    // can come back to waitFor and change waiting_ under a live iterator.
    Waiting w = std::move(waited->second);
    waiting_.erase(waited);
    for (const auto& [verb, body] : w.out) sendTo(a, verb, body);
    for (const auto& [packet, ep] : w.in) Receive(packet, ep);
}

// A root names an endpoint where another peer may be reached. This only sends a HELLO there; the
// path is used once the answer arrives and handleOk calls notePath.
void Node::handleRendezvous(Peer& from, ByteView body) {
    if (from.role.empty()) return;
    wire::BodyReader r{body};
    const Address who = r.Uint(5);
    const netip::AddrPort ep = wire::GetAddrPort(r);
    if (!r.ok || !ep.IsValid() || ep.Port() == 0 || who == identity_.address) return;
    Peer* p = peer(who);
    if (!p || !p->role.empty()) return;
    if (p->directLive && p->direct == ep) return;
    // At most one such HELLO a second for each peer, counted together with the regular probes, so
    // that repeated hints do not cause a burst.
    if (Clock::now() - p->lastProbe < kProbeEvery / 2) return;
    sendHelloTo(*p, ep);
}

void Node::sendHello(Peer& root) {
    for (const netip::AddrPort& ep : root.endpoints) sendHelloTo(root, ep, true);
}

// The body is 8 bytes of time in milliseconds, 2 of MTU, a count byte and up to 16 of this node's
// own endpoints. The time is taken from the system clock because a steady clock's zero means
// nothing on another machine.
void Node::sendHelloTo(Peer& to, const netip::AddrPort& ep, bool wantsAnswer) {
    if (closed_ || !options_.sender) return;
    // Set for each HELLO, whatever caused it, so the spacing in upkeepPaths, handleRendezvous and
    // Receive works from one shared time.
    to.lastProbe = Clock::now();
    Bytes body;
    wire::PutUint(body, uint64_t(std::chrono::duration_cast<milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()),
                  8);
    wire::PutUint(body, uint64_t(PhysicalMTU()), 2);
    std::vector<netip::AddrPort> paths = options_.directPaths ? options_.directPaths() : std::vector<netip::AddrPort>{};
    if (paths.size() > 16) paths.resize(16);
    body.push_back(uint8_t(paths.size()));
    for (const netip::AddrPort& ap : paths) wire::PutAddrPort(body, ap);
    // The public key travels readable outside the sealed body, so a receiver that has never met
    // this node can derive the shared key and then open the packet.
    wire::SealHello(to.key, {to.identity.address, identity_.address, wire::Verb::Hello, wire::NextCounter(counter_)},
                    identity_.publicKey, body, out_);
    options_.sender->Send(ep, out_, wantsAnswer);
}

// Asks the roots for an identity, at most once a second per address however many packets wait for
// it. The answer comes back through handleOk, which adds the peer and flushes what waited.
void Node::whois(Address a) {
    const Clock::time_point now = Clock::now();
    auto it = whoisSent_.find(a);
    if (it != whoisSent_.end() && now - it->second < kWhoisEvery) return;
    if (it == whoisSent_.end() && whoisSent_.size() >= kWhoisAddresses) {
        // An entry older than kWhoisEvery no longer holds anything back, so it can go. If the
        // table is still full the question is skipped, and a later packet for the address asks
        // again.
        std::erase_if(whoisSent_, [now](const auto& e) { return now - e.second >= kWhoisEvery; });
        if (whoisSent_.size() >= kWhoisAddresses) return;
    }
    whoisSent_[a] = now;
    // Every root is asked: a moon's roots may not know the address.
    for (auto& [addr, p] : peers_) {
        if (p.role.empty() || p.endpoints.empty()) continue;
        Bytes body;
        wire::PutUint(body, a, 5);
        wire::Seal(p.key, {addr, identity_.address, wire::Verb::Whois, wire::NextCounter(counter_)}, body, out_);
        options_.sender->Send(p.endpoints.front(), out_);
    }
}

// The controller's address is part of the network ID, so nothing needs to be looked up. Revision 0
// says that no configuration is held yet. With an unknown controller, sendTo keeps the request
// waiting and asks for its identity first.
void Node::requestConfig(NetworkID id, Net& net) {
    net.lastRequest = Clock::now();
    Bytes body;
    wire::PutUint(body, id, 8);
    wire::PutUint(body, net.info.config ? net.info.config->revision : 0, 8);
    sendTo(ControllerOf(id), wire::Verb::ConfigRequest, body);
}

// Finds or makes the waiting entry for an address, or returns null when 64 others are waiting. Old
// entries are cleared here rather than on a timer. The age runs from the first packet and later
// ones do not renew it, so an address that never answers cannot hold its place.
Node::Waiting* Node::waitFor(Address a) {
    const Clock::time_point now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        it = now - it->second.since > kWaitingLife ? waiting_.erase(it) : std::next(it);
    }
    auto it = waiting_.find(a);
    if (it != waiting_.end()) return &it->second;
    if (waiting_.size() >= kWaitingAddresses) return nullptr;
    Waiting& w = waiting_[a];
    w.since = now;
    return &w;
}

// Joining twice is harmless and sends nothing. Success means only that the network is entered in
// the table; whether the controller admits the node shows later, in the status and events.
Error Node::Join(NetworkID id) {
    if (closed_) return errors::New("ZeroTier node is closed");
    if (networks_.count(id)) return Error();
    Net& net = networks_[id];
    if (IsAdHoc(id)) {
        // Ad-hoc networks need no controller, and this node speaks to none of them.
        net.info.status = NetworkStatus::NotFound;
        Event e;
        e.kind = EventKind::NotFound;
        e.network = id;
        emit(e);
        return Error();
    }
    Event e;
    e.kind = EventKind::ConfigPending;
    e.network = id;
    emit(e);
    requestConfig(id, net);
    return Error();
}

// Frames stop until the controller answers, because SendFrame and handleFrame need the status OK.
// The answer then brings ConfigReady even if the configuration is the same, and Run repeats the
// request every 2 s until it comes.
Error Node::Refresh(NetworkID id) {
    if (closed_) return errors::New("ZeroTier node is closed");
    auto it = networks_.find(id);
    if (it == networks_.end()) return errors::New("ZeroTier network is not joined");
    if (IsAdHoc(id)) return errors::New("unsupported ZeroTier ad-hoc network ID");
    it->second.info.status = NetworkStatus::Requesting;
    requestConfig(id, it->second);
    return Error();
}

// Drops the configuration, groups and likes together and sends nothing to the controller. The
// event follows the erasure, so EventMatches holds for it.
Error Node::Leave(NetworkID id) {
    if (networks_.erase(id) == 0) return errors::New("ZeroTier network is not joined");
    Event e;
    e.kind = EventKind::NetworkLeft;
    e.network = id;
    emit(e);
    return Error();
}

std::optional<NetworkInfo> Node::Network(NetworkID id) const {
    auto it = networks_.find(id);
    if (it == networks_.end()) return std::nullopt;
    return it->second.info;
}

namespace {
// The seed must be among the moon's roots, which ties a moon to the address the caller named as
// well as to its ID.
bool MoonFits(const World& w, uint64_t id, Address seed) {
    if (w.kind != World::Kind::Moon || w.id != id) return false;
    return std::any_of(w.roots.begin(), w.roots.end(), [seed](const Root& r) { return r.identity.address == seed; });
}
}  // namespace

// A stored copy that fits is adopted without asking; one that does not parse or fit is ignored and
// asked for afresh. Success does not mean the moon is there yet: it stays in orbits_, and Run asks
// again every 5 s until a planet root supplies it.
Error Node::Orbit(uint64_t world, Address seed) {
    if (world == 0 || !ValidAddress(seed)) return errors::New("invalid ZeroTier orbit");
    Result<std::optional<Bytes>> stored = options_.store->Get(gofmt::Sprintf("moons.d/%016x.moon", world));
    if (!stored) return stored.Err();
    if (*stored) {
        Result<World> w = World::Parse(**stored);
        if (w && MoonFits(*w, world, seed)) {
            adoptMoon(*w);
            return Error();
        }
    }
    orbits_[world] = seed;
    requestMoons();
    return Error();
}

void Node::requestMoons() {
    lastMoonRequest_ = Clock::now();
    for (const auto& [world, seed] : orbits_) {
        for (auto& [addr, p] : peers_) {
            if (p.role != "planet" || p.endpoints.empty()) continue;
            Bytes body;
            wire::PutUint(body, world, 8);
            wire::PutUint(body, seed, 5);
            // The address comes from peers_ itself, so sendTo finds the peer and does not change
            // the map being walked.
            sendTo(addr, wire::Verb::Moon, body);
        }
    }
}

// Makes the moon's roots peers that can relay. Taking the moon out of orbits_ first is what ends
// the repeated requests for it.
void Node::adoptMoon(const World& moon) {
    orbits_.erase(moon.id);
    for (const Root& r : moon.roots) {
        if (r.identity.address == identity_.address) continue;
        Peer* p = addPeer(r.identity, "moon");
        if (!p) continue;
        // A leaf already learnt becomes a root here, which also protects it from being pushed out
        // by insertPeer. A planet root keeps its role and only takes the moon's endpoints.
        if (p->role.empty()) p->role = "moon";
        p->endpoints = r.endpoints;
        // Before Run has started no event is needed, as Run announces the whole peer table when it
        // begins.
        if (!running_) continue;
        Event e;
        e.kind = EventKind::PeerIdentity;
        e.peer = r.identity.address;
        e.role = "moon";
        emit(e);
    }
}

// Tells a consumer that handles events late whether one still describes the present. If
// ConfigReady is followed by a denial before it is handled, the status is AccessDenied and the
// answer for ConfigReady is false. AuthRequired also compares the login data, so an earlier login
// request does not pass for the current one.
bool Node::EventMatches(const Event& e) const {
    auto status = [&]() -> std::optional<NetworkStatus> {
        auto it = networks_.find(e.network);
        if (it == networks_.end()) return std::nullopt;
        return it->second.info.status;
    };
    switch (e.kind) {
        case EventKind::ConfigReady:
        case EventKind::ConfigChanged:
            return status() == NetworkStatus::OK;
        case EventKind::AccessDenied:
            return status() == NetworkStatus::AccessDenied;
        case EventKind::NotFound:
            return status() == NetworkStatus::NotFound;
        case EventKind::AuthRequired: {
            auto it = networks_.find(e.network);
            return it != networks_.end() && it->second.info.status == NetworkStatus::AuthRequired &&
                   it->second.info.auth == e.auth;
        }
        case EventKind::NetworkLeft:
            return networks_.count(e.network) == 0;
        default:
            return true;
    }
}

runtime::Task<void> Node::Run(runtime::ContextPtr ctx) {
    // Keeps the node alive across the suspensions below, even if its owner lets go of it. The node
    // must therefore be held by a shared_ptr when Run is called.
    auto self = shared_from_this();
    running_ = true;
    {
        Event up;
        up.kind = EventKind::NodeUp;
        up.peer = identity_.address;
        emit(up);
        for (const auto& [a, p] : peers_) {
            Event e;
            e.kind = EventKind::PeerIdentity;
            e.peer = a;
            e.role = p.role;
            emit(e);
        }
    }
    while (!closed_ && !ctx->Done()) {
        const Clock::time_point now = Clock::now();
        const bool relaying = options_.sender && options_.sender->Relaying();
        bool anyHeard = false;
        for (auto& [a, p] : peers_) {
            if (p.role.empty()) continue;
            const bool recent = p.lastHeard != Clock::time_point{} && now - p.lastHeard < kOfflineAfter;
            anyHeard = anyHeard || recent;
            // A root that has not answered yet, or has been silent for 60 s, is tried every
            // second; one that answers gets a HELLO only after 20 s without hearing from it.
            const auto every = p.authenticated && recent ? kHelloOnline : kHelloUntilOnline;
            // While the transport leans on its TCP relay, a HELLO every 5 s asks whether UDP
            // gets through again.
            const bool probeUdp =
                relaying && (p.lastHello == Clock::time_point{} || now - p.lastHello >= kUdpProbeEvery);
            if (probeUdp) {
                p.lastHello = now;
                sendHello(p);
            } else if (!p.authenticated || now - p.lastHeard >= every) {
                if (p.lastHello == Clock::time_point{} || now - p.lastHello >= every) {
                    p.lastHello = now;
                    sendHello(p);
                }
            }
        }
        upkeepPaths(now);
        if (!orbits_.empty() && now - lastMoonRequest_ >= kMoonRequestEvery) requestMoons();
        // One root heard within the last minute is enough to stay online. When none was, all roots
        // lose their authenticated mark, so the next answer reports its path again and handleOk
        // brings the node back online.
        if (online_ && !anyHeard) {
            online_ = false;
            for (auto& [a, p] : peers_) p.authenticated = false;
            Event e;
            e.kind = EventKind::NodeOffline;
            e.peer = identity_.address;
            emit(e);
        }
        for (auto& [id, net] : networks_) {
            if (IsAdHoc(id)) continue;
            // After a denial, a missing network or a login request the timer stops asking; it
            // takes Refresh to start again.
            const auto every = net.info.status == NetworkStatus::Requesting ? kRequestPending
                               : net.info.status == NetworkStatus::OK  ? kRequestRefresh
                                                                        : Clock::duration::max();
            if (every != Clock::duration::max() && now - net.lastRequest >= every) requestConfig(id, net);
            // Repeated because the other members forget a like after kLikeLife.
            if (now - net.lastLike >= kLikeEvery) sendLikes(id, net);
        }
        Error slept = co_await runtime::Sleep(ctx, kTick);
        if (slept) break;
    }
}

void Node::Close() {
    if (closed_) return;
    // Set before the event, so a callback that calls Close again returns at once. Run stops at its
    // next check, and the networks stay readable through Network.
    closed_ = true;
    Event e;
    e.kind = EventKind::NodeDown;
    e.peer = identity_.address;
    emit(e);
}

// Wraps an Ethernet frame in 8 bytes of network ID, two 6-byte MACs and a 2-byte EtherType, 22
// bytes in all, and sends a copy to each member it is meant for. Success means the frame was
// passed on, not that it arrived.
Error Node::SendFrame(NetworkID id, MAC source, MAC destination, uint16_t etherType, ByteView payload) {
    auto it = networks_.find(id);
    if (it == networks_.end() || it->second.info.status != NetworkStatus::OK || !it->second.info.config) {
        return errors::New("ZeroTier network is not ready");
    }
    const NetworkConfig& c = *it->second.info.config;
    if (source != MacFor(identity_.address, id)) return errors::New("frame source is not this node's MAC");
    // Allows 64 bytes over the MTU: with an MTU of 2800 a payload of 2864 bytes passes and one of
    // 2865 is refused. An MTU of 0 turns the check off.
    if (payload.size() > c.mtu + 64 && c.mtu != 0) return errors::New("frame larger than the network MTU");
    // Not scratch_: a frame may be sent from within the handling of a received one.
    Bytes& body = frameBody_;
    body.clear();
    wire::PutUint(body, id, 8);
    wire::PutUint(body, source, 6);
    wire::PutUint(body, destination, 6);
    wire::PutUint(body, etherType, 2);
    body.insert(body.end(), payload.begin(), payload.end());
    // Tested before multicast because in Ethernet the broadcast address is a group address too,
    // and would otherwise go only to members that had asked for it.
    if (destination == kBroadcastMac) {
        if (!c.broadcast) return errors::New("broadcast is disabled on this network");
        for (Address m : c.members) {
            if (m != identity_.address) sendTo(m, wire::Verb::Frame, body);
        }
        return Error();
    }
    if (IsMulticastMac(destination)) {
        auto likes = it->second.likes.find(destination);
        // A group nobody has asked for is no error: there is simply no one to send to.
        if (likes == it->second.likes.end()) return Error();
        const Clock::time_point now = Clock::now();
        for (const auto& [m, when] : likes->second) {
            // A like can outlive its sender's membership when a new configuration arrives, so the
            // member list is checked again for each copy.
            if (now - when < kLikeLife && std::find(c.members.begin(), c.members.end(), m) != c.members.end()) {
                sendTo(m, wire::Verb::Frame, body);
            }
        }
        return Error();
    }
    // The member's address is worked out from the MAC and the network ID, so no table of MACs has
    // to be learnt or kept.
    const Address to = AddressOfMac(destination, id);
    if (std::find(c.members.begin(), c.members.end(), to) == c.members.end()) {
        return errors::New("frame destination is not a member of the network");
    }
    sendTo(to, wire::Verb::Frame, body);
    return Error();
}

// Entry for each packet from the transport, and for those flushWaiting replays. Only packets
// addressed to this node go on. A HELLO brings its own public key and can come from a stranger;
// other verbs need a known peer, or they wait while its identity is asked for.
void Node::Receive(ByteView packet, const netip::AddrPort& from) {
    if (closed_) return;
    std::optional<wire::Header> h = wire::ParseHeader(packet);
    if (!h || h->destination != identity_.address) return;
    Bytes& body = scratch_;
    Peer* p = peer(h->source);
    if (h->verb == wire::Verb::Hello) {
        ByteView pub = wire::HelloPublicKey(packet);
        if (pub.empty()) return;
        if (p) {
            // Its key was checked against its address when it was learnt.
            if (!std::equal(pub.begin(), pub.end(), p->identity.publicKey.begin(),
                            p->identity.publicKey.end()) ||
                !wire::OpenHello(p->key, packet, body)) {
                return;
            }
        } else {
            // A stranger is kept only once its HELLO opens under the key it names.
            ++helloKeyChecks_;
            // The address must follow from the key. Without this a stranger could enter the table
            // under an address that belongs to another key.
            if (DeriveAddress(pub) != h->source) return;
            Result<crypto::Aead> key = wire::SharedKey(identity_, pub);
            if (!key || !wire::OpenHello(*key, packet, body)) return;
            p = insertPeer(Identity{h->source, Bytes(pub.begin(), pub.end()), {}}, std::move(*key), "");
            if (!p) return;
        }
        // Comes after the HELLO has opened, so that a packet without the right key cannot use up
        // counters of the real peer.
        if (!p->replay.Accept(h->counter, ~uint64_t(0))) return;
        p->lastHeard = Clock::now();
        Bytes ok;
        ok.push_back(uint8_t(wire::Verb::Hello));
        // The answer tells the sender which endpoint its HELLO was seen to come from; this is what
        // a node reads as its surface in handleOk.
        wire::PutAddrPort(ok, from);
        if (p->role.empty() && !fromRoot(from)) {
            // A probe of a direct path is answered on that path, whatever route frames take.
            wire::Seal(p->key, {h->source, identity_.address, wire::Verb::Ok, wire::NextCounter(counter_)}, ok, out_);
            options_.sender->Send(from, out_);
            // And tried from this end too, so that both ends take it; only for a fellow member, so
            // that a stranger cannot have HELLOs sent wherever it likes.
            if ((!p->directLive || p->direct != from) && Clock::now() - p->lastProbe >= kProbeEvery / 2 &&
                fellowMember(h->source)) {
                sendHelloTo(*p, from);
            }
        } else {
            // A HELLO from a root, or one that came through a root, is answered by the usual
            // route, as its endpoint says nothing about a direct path.
            sendTo(h->source, wire::Verb::Ok, ok);
        }
        flushWaiting(h->source);
        return;
    }
    if (!p) {
        if (Waiting* w = waitFor(h->source); w && w->in.size() < kWaitingPackets) {
            // A copy, since the packet must outlast this call; the endpoint is kept with it so
            // that the replay sees the same origin.
            w->in.emplace_back(Bytes(packet.begin(), packet.end()), from);
        }
        whois(h->source);
        return;
    }
    // A packet seen before is dropped, once it has proved to be the peer's.
    if (!wire::Open(p->key, packet, body) || !p->replay.Accept(h->counter, ~uint64_t(0))) return;
    handle(*p, *h, body, from);
}

void Node::handle(Peer& from, const wire::Header& h, ByteView body, const netip::AddrPort& ep) {
    // Any packet that opened counts as a sign of life: it keeps a root from being taken as silent
    // and a learnt peer from being pushed out first.
    from.lastHeard = Clock::now();
    switch (h.verb) {
        case wire::Verb::Ok:
            handleOk(from, body, ep);
            break;
        case wire::Verb::Error:
            handleError(from, body);
            break;
        case wire::Verb::Frame:
            handleFrame(from, body);
            break;
        case wire::Verb::Rendezvous:
            handleRendezvous(from, body);
            break;
        case wire::Verb::MulticastLike:
            handleLike(from, body);
            break;
        // Requests such as Whois, Moon or ConfigRequest are not served here; this node only sends
        // them and reads the answers.
        default:
            break;
    }
}

// The first byte names the verb being answered. No list of open requests is kept, so an answer is
// judged by the sender's role and by what the node still wants, and a repeated one mostly changes
// nothing.
void Node::handleOk(Peer& from, ByteView body, const netip::AddrPort& ep) {
    wire::BodyReader r{body};
    const auto verb = wire::Verb(r.Uint(1));
    if (!r.ok) return;
    if (verb == wire::Verb::Hello) {
        // A leaf's answer straight from an endpoint proves the path both ways.
        if (from.role.empty()) {
            if (!fromRoot(ep)) notePath(from, ep);
            return;
        }
        const netip::AddrPort surface = wire::GetAddrPort(r);
        if (!from.authenticated) {
            from.authenticated = true;
            Event e;
            e.kind = EventKind::PeerPath;
            e.peer = from.identity.address;
            e.role = from.role;
            e.endpoint = ep.String();
            emit(e);
        }
        const std::string s = surface.IsValid() ? surface.String() : "";
        // The first surface learnt is recorded without an event. After that a different endpoint
        // raises one: going from A to B is reported, hearing B again is not. An unreadable surface
        // counts as empty.
        if (!surface_.empty() && s != surface_) {
            Event e;
            e.kind = EventKind::SurfaceChanged;
            e.previousEndpoint = surface_;
            e.endpoint = s;
            e.role = from.role;
            e.peer = from.identity.address;
            e.pathCount = int(peers_.size());
            emit(e);
        }
        surface_ = s;
        if (!online_) {
            online_ = true;
            Event e;
            e.kind = EventKind::NodeOnline;
            e.peer = identity_.address;
            e.endpoint = ep.String();
            emit(e);
            // Requests sent before a root answered may have been lost.
            for (auto& [id, net] : networks_) {
                if (net.info.status == NetworkStatus::Requesting && !IsAdHoc(id)) requestConfig(id, net);
            }
            if (!orbits_.empty()) requestMoons();
        }
        return;
    }
    if (verb == wire::Verb::Whois) {
        if (from.role.empty()) return;
        Result<Identity> id = Identity::Parse(Text(r.Rest()));
        if (!id) return;
        // Learned meanwhile (by a HELLO of its own): what waited goes now all the same.
        if (peer(id->address)) {
            flushWaiting(id->address);
            return;
        }
        Peer* p = addPeer(*id, "");
        if (!p) return;
        const std::string text = id->PublicText();
        // True only if the store took the file, so insertPeer deletes nothing that was never
        // written.
        p->cached = !options_.store->Put(
            PeerFile(id->address), ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        flushWaiting(id->address);
        Event e;
        e.kind = EventKind::PeerIdentity;
        e.peer = id->address;
        emit(e);
        return;
    }
    if (verb == wire::Verb::Moon) {
        if (from.role != "planet") return;
        const ByteView rest = r.Rest();
        const Bytes data(rest.begin(), rest.end());
        Result<World> w = World::Parse(data);
        if (!w) return;
        auto it = orbits_.find(w->id);
        // Only a moon still being asked for is taken. Once one planet root's answer has been
        // adopted, the same moon from the others stops here.
        if (it == orbits_.end() || !MoonFits(*w, w->id, it->second)) return;
        // Stored before it is adopted: if the write fails, the entry stays in orbits_ and the moon
        // is asked for again.
        if (Error err = options_.store->Put(gofmt::Sprintf("moons.d/%016x.moon", w->id), data)) return;
        adoptMoon(*w);
        return;
    }
    if (verb == wire::Verb::ConfigRequest) {
        const NetworkID id = r.Uint(8);
        if (!r.ok || ControllerOf(id) != from.identity.address) return;
        auto it = networks_.find(id);
        if (it == networks_.end()) return;
        const std::string json = Text(r.Rest());
        Result<NetworkConfig> c = NetworkConfig::Parse(json);
        if (!c || c->id != id) return;
        Net& net = it->second;
        const bool first = !net.info.config;
        const bool changed = first || !(*net.info.config == *c);
        const bool wasOk = net.info.status == NetworkStatus::OK;
        net.info.status = NetworkStatus::OK;
        net.info.auth = {};
        // An unchanged configuration for a working network ends here, which is the usual result of
        // the 30 s refresh. After Refresh or a denial wasOk is false, so even an unchanged one
        // goes on and is announced as ready.
        if (!changed && wasOk) return;
        net.info.config = *c;
        options_.store->Put(gofmt::Sprintf("networks.d/%016x.conf", id),
                            ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
        Event e;
        e.kind = first || !wasOk ? EventKind::ConfigReady : EventKind::ConfigChanged;
        e.network = id;
        emit(e);
        if (options_.onConfig) options_.onConfig(id, *c);
        // The member list may have changed.
        auto again = networks_.find(id);
        if (again != networks_.end()) sendLikes(id, again->second);
    }
}

// Takes only two kinds of refusal: an identity collision reported by a root, and a configuration
// request turned down by the network's own controller. The last configuration is kept, but the
// changed status stops frames both ways.
void Node::handleError(Peer& from, ByteView body) {
    wire::BodyReader r{body};
    const auto verb = wire::Verb(r.Uint(1));
    const auto code = wire::ErrorCode(r.Uint(1));
    if (!r.ok) return;
    if (verb == wire::Verb::Hello && code == wire::ErrorCode::IdentityCollision) {
        if (from.role.empty()) return;
        Event e;
        e.kind = EventKind::IdentityCollision;
        e.peer = identity_.address;
        emit(e);
        return;
    }
    if (verb != wire::Verb::ConfigRequest) return;
    const NetworkID id = r.Uint(8);
    if (!r.ok || ControllerOf(id) != from.identity.address) return;
    auto it = networks_.find(id);
    if (it == networks_.end()) return;
    Net& net = it->second;
    Event e;
    e.network = id;
    switch (code) {
        case wire::ErrorCode::AccessDenied:
            net.info.status = NetworkStatus::AccessDenied;
            e.kind = EventKind::AccessDenied;
            break;
        case wire::ErrorCode::NotFound:
            net.info.status = NetworkStatus::NotFound;
            e.kind = EventKind::NotFound;
            break;
        case wire::ErrorCode::AuthRequired:
            net.info.status = NetworkStatus::AuthRequired;
            net.info.auth = ParseAuth(Text(r.Rest()));
            e.kind = EventKind::AuthRequired;
            e.auth = net.info.auth;
            break;
        default:
            // An unknown code leaves the status as it was and raises no event, so a request still
            // pending is simply repeated.
            return;
    }
    emit(e);
}

// Replaces the whole set of groups rather than adding to it. Sorting and removing duplicates makes
// the comparison below independent of the caller's order, so the same set sends nothing; past 256
// groups only the lowest MACs are kept.
Error Node::Subscribe(NetworkID id, std::vector<MAC> groups) {
    auto it = networks_.find(id);
    if (it == networks_.end()) return errors::New("ZeroTier network is not joined");
    groups.erase(std::remove_if(groups.begin(), groups.end(),
                                [](MAC m) { return !IsMulticastMac(m) || m == kBroadcastMac; }),
                 groups.end());
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    if (groups.size() > kLikeGroups) groups.resize(kLikeGroups);
    if (groups == it->second.groups) return Error();
    it->second.groups = std::move(groups);
    sendLikes(id, it->second);
    return Error();
}

// Tells each other member which groups this node wants, in 8 + 2 + 6 bytes per group: 256 groups
// make 1546 bytes. An empty set sends nothing, and the others then let the old likes run out.
void Node::sendLikes(NetworkID id, Net& net) {
    // Set even if nothing can be sent yet, so Run looks again after 30 s; a configuration that
    // arrives sooner calls this directly.
    net.lastLike = Clock::now();
    if (net.groups.empty() || !net.info.config || net.info.status != NetworkStatus::OK) return;
    Bytes body;
    wire::PutUint(body, id, 8);
    wire::PutUint(body, net.groups.size(), 2);
    for (MAC g : net.groups) wire::PutUint(body, g, 6);
    // A copy, so the loop does not depend on the stored configuration while packets are being
    // sent.
    const std::vector<Address> members = net.info.config->members;
    for (Address m : members) {
        if (m != identity_.address) sendTo(m, wire::Verb::MulticastLike, body);
    }
}

void Node::handleLike(Peer& from, ByteView body) {
    wire::BodyReader r{body};
    const NetworkID id = r.Uint(8);
    const size_t count = size_t(r.Uint(2));
    if (!r.ok || count > kLikeGroups) return;
    auto it = networks_.find(id);
    if (it == networks_.end() || it->second.info.status != NetworkStatus::OK || !it->second.info.config) return;
    Net& net = it->second;
    const std::vector<Address>& members = net.info.config->members;
    const Address sender = from.identity.address;
    if (std::find(members.begin(), members.end(), sender) == members.end()) return;
    const Clock::time_point now = Clock::now();
    // A like says which groups the member takes now: its older likes go.
    for (auto g = net.likes.begin(); g != net.likes.end();) {
        // likeCount must stay equal to the entries over all groups, since it alone enforces
        // kLikesPerNetwork. Here erase returns 1 if the sender had liked this group and 0 if not.
        net.likeCount -= g->second.erase(sender);
        for (auto m = g->second.begin(); m != g->second.end();) {
            if (now - m->second >= kLikeLife) {
                m = g->second.erase(m);
                --net.likeCount;
            } else {
                ++m;
            }
        }
        g = g->second.empty() ? net.likes.erase(g) : std::next(g);
    }
    for (size_t i = 0; i < count; ++i) {
        const MAC g = r.Uint(6);
        // A message cut short keeps the groups read so far; the sender's older likes are already
        // gone.
        if (!r.ok) return;
        if (!IsMulticastMac(g) || g == kBroadcastMac || net.likeCount >= kLikesPerNetwork) continue;
        // A group named twice counts once, because the second emplace finds the sender already
        // there.
        if (net.likes[g].emplace(sender, now).second) ++net.likeCount;
    }
}

// The receiving side of SendFrame, reading the same 22-byte header. A frame that fails a check is
// dropped without an answer to the sender.
void Node::handleFrame(Peer& from, ByteView body) {
    wire::BodyReader r{body};
    const NetworkID id = r.Uint(8);
    const MAC src = r.Uint(6);
    const MAC dst = r.Uint(6);
    const uint16_t etherType = uint16_t(r.Uint(2));
    if (!r.ok) return;
    auto it = networks_.find(id);
    if (it == networks_.end() || it->second.info.status != NetworkStatus::OK || !it->second.info.config) return;
    const NetworkConfig& c = *it->second.info.config;
    // Only members speak on the network, each with its own MAC.
    const Address sender = from.identity.address;
    if (std::find(c.members.begin(), c.members.end(), sender) == c.members.end()) return;
    if (src != MacFor(sender, id)) return;
    // Group frames pass whichever group they are for; they are not compared with the groups given
    // to Subscribe. A unicast frame must carry this node's own MAC.
    if (!IsMulticastMac(dst) && dst != MacFor(identity_.address, id)) return;
    if (!options_.onFrame) return;
    ByteView payload = r.Rest();
    // One Frame is reused for each delivery to save allocating it anew, so a callback that needs
    // the data after it returns has to copy it.
    frame_.network = id;
    frame_.source = src;
    frame_.destination = dst;
    frame_.etherType = etherType;
    frame_.payload.assign(payload.begin(), payload.end());
    options_.onFrame(frame_);
}

}  // namespace core::zerotier
