// The node library's pieces on their own: identifiers, identities, worlds, the state store's names,
// configurations, sealed packets, and the IP link's neighbour discovery, framing and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/conn.h"
#include "core/engine/transport/zerotier/iplink.h"
#include "core/engine/transport/zerotier/node.h"
#include "core/engine/transport/zerotier/wire.h"
#include "core/engine/transport/zerotier/zerotier.h"
#include "tests/support/zerotier/unstarted_node.h"

namespace core::zerotier {

// What a node keeps for the peers it hears of.
struct NodeTestAccess {
    static constexpr size_t kLearntPeers = Node::kLearntPeers;
    static constexpr size_t kWhoisAddresses = Node::kWhoisAddresses;
    static size_t Peers(const Node& n) { return n.peers_.size(); }
    static size_t Asked(const Node& n) { return n.whoisSent_.size(); }
    static uint64_t HelloKeyChecks(const Node& n) { return n.helloKeyChecks_; }
};

namespace {

netip::Prefix P(const char* s) { return *netip::ParsePrefix(s); }
netip::Addr A(const char* s) { return *netip::ParseAddr(s); }

TEST(ZeroTierIds, NetworkIDsAndAddresses) {
    const std::pair<const char*, bool> ids[] = {
        {"8056c2e21c000001", true},   {"ff00000000000000", true},  {"8056c2e21c00000", false},
        {"8056c2e21c0000011", false}, {"0000000000000000", false}, {"0000000000ffffff", false},
        {"8056c2e21c00000x", false},
    };
    for (const auto& [text, ok] : ids) EXPECT_EQ(bool(ParseNetworkID(text)), ok) << text;
    EXPECT_FALSE(ParseAddress("0000000000"));
    EXPECT_FALSE(ParseAddress("ff11223344"));
    EXPECT_FALSE(ParseAddress("11223344"));
    EXPECT_EQ(*ParseAddress("1122334455"), 0x1122334455u);
    const NetworkID net = 0x8056c2e21c000001;
    const MAC mac = MacFor(0x1122334455, net);
    EXPECT_FALSE(IsMulticastMac(mac));
    EXPECT_EQ(AddressOfMac(mac, net), 0x1122334455u);
    EXPECT_NE(MacFor(0x1122334455, net + 1), mac);
}

TEST(ZeroTierIds, IdentitiesRoundTripAndAreChecked) {
    const Identity id = Identity::Generate();
    ASSERT_TRUE(id.Valid());
    Result<Identity> back = Identity::Parse(id.SecretText());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, id.address);
    EXPECT_EQ(back->privateKey, id.privateKey);
    Result<Identity> pub = Identity::Parse(id.PublicText() + "\n");
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->privateKey.empty());
    // Another address for the key, or another node's private key, is refused.
    const Identity other = Identity::Generate();
    EXPECT_FALSE(Identity::Parse(AddressString(other.address) + id.PublicText().substr(10)));
    EXPECT_FALSE(Identity::Parse(id.PublicText() + ":" +
                                 other.SecretText().substr(other.SecretText().rfind(':') + 1)));
    EXPECT_FALSE(Identity::Parse("garbage"));
}

TEST(ZeroTierWorlds, RoundTripAndMalformedFiles) {
    World w;
    w.id = 0x1234;
    w.timestamp = 99;
    Root r;
    const Identity id = Identity::Generate();
    r.identity = {id.address, id.publicKey, {}};
    r.endpoints = {*netip::ParseAddrPort("127.0.0.1:9993"), *netip::ParseAddrPort("[::1]:9993")};
    w.roots.push_back(r);
    const Bytes b = w.Serialize();
    Result<World> back = World::Parse(b);
    ASSERT_TRUE(back) << back.Err().Message();
    EXPECT_EQ(back->id, 0x1234u);
    ASSERT_EQ(back->roots.size(), 1u);
    EXPECT_EQ(back->roots[0].endpoints, r.endpoints);

    Bytes trailing = b;
    trailing.push_back(0);
    Bytes truncated(b.begin(), b.end() - 1);
    Bytes badMagic = b;
    badMagic[0] ^= 1;
    Bytes badRoot = b;
    badRoot[4 + 1 + 8 + 8 + 1] ^= 0x40;  // the root's address no longer matches its key
    World empty = w;
    empty.roots.clear();
    for (const Bytes& bad : {trailing, truncated, badMagic, badRoot, empty.Serialize(), Bytes{}}) {
        EXPECT_FALSE(World::Parse(bad));
    }
}

using tests::support::MemFS;

TEST(ZeroTierStore, NamesPermissionsAndRotation) {
    auto fs = std::make_shared<MemFS>();
    StateStore store(fs);
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a\\b", "a/./b", "a//b", "."}) {
        EXPECT_EQ(store.Put(bad, {}).Message(), "invalid ZeroTier state object name") << bad;
        EXPECT_FALSE(store.Get(bad)) << bad;
    }
    EXPECT_FALSE(*store.Get("identity.secret"));
    EXPECT_FALSE(store.Delete("missing"));
    EXPECT_FALSE(store.RotateIdentity());  // nothing stored: nothing to do
    const Bytes secret{'s', 'e', 'c'};
    ASSERT_FALSE(store.Put("identity.secret", secret));
    ASSERT_FALSE(store.Put("identity.public", secret));
    ASSERT_FALSE(store.Put("networks.d/8056c2e21c000001.conf", secret));
    EXPECT_EQ(fs->perms["identity.secret"], 0600u);
    ASSERT_FALSE(store.RotateIdentity());
    EXPECT_EQ(fs->files.count("identity.secret"), 0u);
    EXPECT_EQ(fs->files.count("identity.public"), 0u);
    EXPECT_EQ(fs->files["identity.secret.saved_after_collision"], secret);
}

TEST(ZeroTierConfig, JsonRoundTripAndLoginURL) {
    NetworkConfig c;
    c.id = 0x8056c2e21c000001;
    c.name = "n";
    c.mtu = 1400;
    c.addresses = {P("10.1.0.2/24"), P("fd00::2/64")};
    c.routes = {{P("10.1.0.0/24"), {}}, {P("0.0.0.0/0"), A("10.1.0.1")}};
    c.dns = {{A("10.1.0.53"), 0}, {A("fd00::53"), 5353}};
    c.members = {0x1122334455};
    Result<NetworkConfig> back = NetworkConfig::Parse(c.Serialize());
    ASSERT_TRUE(back) << back.Err().Message();
    EXPECT_TRUE(ConfigEqual(*back, c));
    for (const char* bad :
         {"", "[]", "{}", R"({"id":"zz"})", R"({"id":"8056c2e21c000001","addresses":["x"]})"}) {
        EXPECT_FALSE(NetworkConfig::Parse(bad)) << bad;
    }
    Result<std::string> url = LoginURL({"https://login.example/auth", "client 1", "st&ate", "n"});
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "https://login.example/auth?client_id=client%201&state=st%26ate&nonce=n");
    EXPECT_FALSE(LoginURL({"javascript:alert(1)", "c", "s", "n"}));
    EXPECT_FALSE(LoginURL({"https://a b", "c", "s", "n"}));
}

TEST(ZeroTierWire, SealedPacketsOpenOnlyUntouched) {
    const Identity a = Identity::Generate(), b = Identity::Generate();
    Result<crypto::Aead> ka = wire::SharedKey(a, b.publicKey), kb = wire::SharedKey(b, a.publicKey);
    ASSERT_TRUE(ka && kb);
    const Bytes body{1, 2, 3, 4};
    Bytes packet, opened;
    uint64_t counter = 0;
    wire::Seal(*ka, {b.address, a.address, wire::Verb::Frame, wire::NextCounter(counter)}, body, packet);
    std::optional<wire::Header> h = wire::ParseHeader(packet);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->source, a.address);
    EXPECT_EQ(h->counter, counter);
    ASSERT_TRUE(wire::Open(*kb, packet, opened));
    EXPECT_EQ(opened, body);
    for (size_t i : {size_t(0), size_t(10), size_t(15), packet.size() - 1}) {
        Bytes tampered = packet;
        tampered[i] ^= 1;
        EXPECT_FALSE(wire::Open(*kb, tampered, opened)) << i;
    }
    wire::SealHello(*ka, {b.address, a.address, wire::Verb::Hello, wire::NextCounter(counter)}, a.publicKey,
                    body, packet);
    ByteView pub = wire::HelloPublicKey(packet);
    EXPECT_EQ(DeriveAddress(pub), a.address);
    ASSERT_TRUE(wire::OpenHello(*kb, packet, opened));
    EXPECT_EQ(opened, body);
    EXPECT_FALSE(wire::ParseHeader(Bytes(10)));
}

// The TCP relay's frames: whole frames come off the front one by one, a partial one waits for
// more bytes, and a frame with no length, a bad endpoint or a size past the limit is refused.
TEST(ZeroTierWire, RelayFramesSplitAndMalformedOnesAreRefused) {
    const netip::AddrPort v4 = *netip::ParseAddrPort("10.0.0.1:9993"),
                          v6 = *netip::ParseAddrPort("[fd00::1]:443");
    Bytes stream;
    wire::PutRelayFrame(stream, v4, Bytes{1, 2, 3});
    wire::PutRelayFrame(stream, v6, Bytes(300, 7));
    std::optional<wire::RelayFrame> f = wire::ParseRelayFrame(stream);
    ASSERT_TRUE(f && f->size == 2 + 7 + 3);
    EXPECT_EQ(f->peer, v4);
    EXPECT_EQ(Bytes(f->packet.begin(), f->packet.end()), (Bytes{1, 2, 3}));
    f = wire::ParseRelayFrame(ByteView(stream).subspan(12));
    ASSERT_TRUE(f && f->size == stream.size() - 12);
    EXPECT_EQ(f->peer, v6);
    EXPECT_EQ(f->packet.size(), 300u);
    for (size_t cut : {size_t(0), size_t(1), size_t(5), size_t(11)}) {
        f = wire::ParseRelayFrame(ByteView(stream).first(cut));
        ASSERT_TRUE(f) << cut;
        EXPECT_EQ(f->size, 0u) << cut;
    }
    const Bytes bad[] = {
        {0, 0},              // no length
        {0, 4, 9, 1, 2, 3},  // no such family
        {0, 3, 4, 10, 0},    // an address cut short
        {0xff, 0xff},        // past the largest frame
    };
    for (const Bytes& b : bad) EXPECT_FALSE(wire::ParseRelayFrame(b)) << int(b[1]);
}

using tests::support::UnusedDialer;

// A node whose planet has one root, the controller of the network it joins; the test speaks for
// the root and for the other nodes.
struct NodeFixture {
    const Identity root = Identity::Generate();
    const NetworkID net = (root.address << 24) | 7;
    const netip::AddrPort ep = *netip::ParseAddrPort("127.0.0.1:1");
    const std::shared_ptr<MemFS> fs = std::make_shared<MemFS>();
    std::vector<Frame> frames;
    NodePtr node;
    std::map<Address, uint64_t> counters;

    NodeFixture() {
        World planet;
        planet.roots.push_back({Identity{root.address, root.publicKey, {}}, {ep}});
        NodeOptions o;
        o.store = std::make_shared<StateStore>(fs);
        o.planet = planet;
        TransportConfig tc;
        tc.dialer = std::make_shared<UnusedDialer>();
        tc.relay = "192.0.2.1:443";
        o.sender = *Transport::New(tc);
        o.onFrame = [this](Frame& f) { frames.push_back(f); };
        Result<NodePtr> n = Node::New(o);
        EXPECT_TRUE(n) << n.Err().Message();
        node = *n;
        EXPECT_FALSE(node->Join(net));
    }
    ~NodeFixture() { node->Close(); }

    Bytes Sealed(const Identity& from, wire::Verb verb, const Bytes& body) {
        crypto::Aead key = *wire::SharedKey(from, node->NodeIdentity().publicKey);
        Bytes packet;
        wire::Seal(key, {node->NodeAddress(), from.address, verb, wire::NextCounter(counters[from.address])},
                   body, packet);
        return packet;
    }
    Bytes Hello(const Identity& from) {
        crypto::Aead key = *wire::SharedKey(from, node->NodeIdentity().publicKey);
        Bytes packet;
        wire::SealHello(
            key,
            {node->NodeAddress(), from.address, wire::Verb::Hello, wire::NextCounter(counters[from.address])},
            from.publicKey, Bytes(11), packet);
        return packet;
    }
    // The controller's configuration of network for these members (and this node).
    void Configure(const Identity& controller, NetworkID network, std::vector<Address> members) {
        NetworkConfig c;
        c.id = network;
        c.addresses = {P("10.1.0.1/24")};
        c.members = std::move(members);
        c.members.push_back(node->NodeAddress());
        Bytes ok{uint8_t(wire::Verb::ConfigRequest)};
        wire::PutUint(ok, network, 8);
        const std::string json = c.Serialize();
        ok.insert(ok.end(), json.begin(), json.end());
        node->Receive(Sealed(controller, wire::Verb::Ok, ok), ep);
    }
    // The root's answer to a WHOIS.
    void Introduce(const Identity& who) {
        Bytes whois{uint8_t(wire::Verb::Whois)};
        const std::string text = who.PublicText();
        whois.insert(whois.end(), text.begin(), text.end());
        node->Receive(Sealed(root, wire::Verb::Ok, whois), ep);
    }
    Bytes FrameBody(MAC src) {
        Bytes b;
        wire::PutUint(b, net, 8);
        wire::PutUint(b, src, 6);
        wire::PutUint(b, MacFor(node->NodeAddress(), net), 6);
        wire::PutUint(b, kEtherIPv4, 2);
        b.insert(b.end(), 20, 0x45);
        return b;
    }
    // Whether a frame of from's own comes through.
    bool Delivers(const Identity& from) {
        const size_t before = frames.size();
        node->Receive(Sealed(from, wire::Verb::Frame, FrameBody(MacFor(from.address, net))), ep);
        return frames.size() == before + 1;
    }
};

// A node told by its controller (the planet's root) who the members are takes frames only from
// members, each with its own MAC, and each packet once.
TEST(ZeroTierNode, FramesOnlyFromMembersAndEachPacketOnce) {
    NodeFixture f;
    const Identity member = Identity::Generate(), stranger = Identity::Generate();
    f.Configure(f.root, f.net, {member.address});
    ASSERT_EQ(f.node->Network(f.net)->status, NetworkStatus::OK);
    f.Introduce(member);
    f.Introduce(stranger);
    const Bytes good = f.Sealed(member, wire::Verb::Frame, f.FrameBody(MacFor(member.address, f.net)));
    f.node->Receive(good, f.ep);
    f.node->Receive(good, f.ep);  // replayed
    EXPECT_EQ(f.frames.size(), 1u);
    EXPECT_TRUE(f.Delivers(member));
    // Another MAC from a member, or a frame from a node that is no member: dropped.
    f.node->Receive(f.Sealed(member, wire::Verb::Frame, f.FrameBody(MacFor(stranger.address, f.net))), f.ep);
    EXPECT_FALSE(f.Delivers(stranger));
    EXPECT_EQ(f.frames.size(), 2u);
    // A configuration from a node that is not the network's controller changes nothing.
    f.Configure(member, f.net, {member.address, stranger.address});
    EXPECT_EQ(f.node->Network(f.net)->config->members.size(), 2u);
}

// Anyone can make identities and say HELLO (or have a root introduce them): a HELLO that does not
// open leaves nothing behind, and the leaves learnt stay within the bound, with their cached
// identities, the members and the controllers of joined networks kept, and the newest stranger
// refused when only those are left.
TEST(ZeroTierNode, StrangersHellosAreBounded) {
    using T = NodeTestAccess;
    enum class Flood { BadMac, OtherAddress, Valid, ValidMembers, Introduced };
    const struct {
        Flood flood;
        size_t count;
    } cases[] = {
        {Flood::BadMac, 200},
        {Flood::OtherAddress, 200},
        {Flood::Valid, T::kLearntPeers + 50},
        {Flood::ValidMembers, T::kLearntPeers + 1},
        {Flood::Introduced, T::kLearntPeers + 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flood));
        NodeFixture f;
        const Identity member = Identity::Generate(), later = Identity::Generate(),
                       controller = Identity::Generate();
        std::vector<Identity> strangers(c.count);
        for (Identity& s : strangers) s = Identity::Generate();
        std::vector<Address> members{member.address, later.address};
        if (c.flood == Flood::ValidMembers) {
            for (const Identity& s : strangers) members.push_back(s.address);
        }
        f.Configure(f.root, f.net, members);
        // A second network whose controller is no root, learnt from the root.
        const NetworkID other = (controller.address << 24) | 9;
        ASSERT_FALSE(f.node->Join(other));
        f.Introduce(controller);
        f.node->Receive(f.Hello(member), f.ep);
        ASSERT_TRUE(f.Delivers(member));
        const size_t known = T::Peers(*f.node);  // the root, the controller and the member

        for (const Identity& s : strangers) {
            if (c.flood == Flood::Introduced) {
                f.Introduce(s);
                continue;
            }
            Bytes hello = f.Hello(s);
            if (c.flood == Flood::BadMac) hello.back() ^= 1;
            if (c.flood == Flood::OtherAddress) hello[9] ^= 1;  // the source is not the key's address
            f.node->Receive(hello, f.ep);
        }
        switch (c.flood) {
            case Flood::BadMac:
            case Flood::OtherAddress:
                EXPECT_EQ(T::Peers(*f.node), known);
                break;
            case Flood::Valid:
            case Flood::Introduced:
                // Full: the strangers took every place the member and the controller left.
                EXPECT_EQ(T::Peers(*f.node), 1 + T::kLearntPeers);
                EXPECT_LE(
                    size_t(std::count_if(f.fs->files.begin(), f.fs->files.end(),
                                         [](const auto& e) { return e.first.starts_with("peers.d/"); })),
                    T::kLearntPeers);
                break;
            case Flood::ValidMembers:
                // Members all: the last ones found no room.
                EXPECT_EQ(T::Peers(*f.node), 1 + T::kLearntPeers);
                EXPECT_FALSE(f.Delivers(strangers.back()));
                EXPECT_TRUE(f.Delivers(strangers.front()));
                break;
        }
        EXPECT_TRUE(f.Delivers(member));
        f.Configure(controller, other, {});
        EXPECT_EQ(f.node->Network(other)->status, NetworkStatus::OK);
        // A member heard for the first time now still gets in, unless only members are left.
        f.node->Receive(f.Hello(later), f.ep);
        EXPECT_EQ(f.Delivers(later), c.flood != Flood::ValidMembers);
        EXPECT_LE(T::Peers(*f.node), 1 + T::kLearntPeers);
    }
}

// A known peer's HELLOs are checked against the key it was learnt with, not hashed again; packets
// from unknown addresses are asked about, but only so many at once.
TEST(ZeroTierNode, KnownPeersSkipTheHashAndWhoisIsBounded) {
    using T = NodeTestAccess;
    NodeFixture f;
    const Identity member = Identity::Generate(), impostor = Identity::Generate();
    f.node->Receive(f.Hello(member), f.ep);
    ASSERT_EQ(T::HelloKeyChecks(*f.node), 1u);
    for (int i = 0; i < 5; ++i) f.node->Receive(f.Hello(member), f.ep);
    // Another key under the member's address is refused by the comparison alone.
    Identity forged = impostor;
    forged.address = member.address;
    f.node->Receive(f.Hello(forged), f.ep);
    EXPECT_EQ(T::HelloKeyChecks(*f.node), 1u);

    const size_t known = T::Peers(*f.node);
    Address a = 0x0100000000;
    for (size_t i = 0; i < 2 * T::kWhoisAddresses; ++i, ++a) {
        Identity unknown = impostor;
        unknown.address = a;
        f.node->Receive(f.Sealed(unknown, wire::Verb::Frame, Bytes(8)), f.ep);
    }
    EXPECT_LE(T::Asked(*f.node), T::kWhoisAddresses);
    EXPECT_EQ(T::Peers(*f.node), known);
}

// ---- the IP link ------------------------------------------------------------------------------

constexpr Address kSelf = 0x1122334455, kPeer = 0x2233445566;
constexpr NetworkID kNet = 0x8056c2e21c000001;

struct Sent {
    MAC src, dst;
    uint16_t etherType;
    Bytes payload;
};

struct LinkFixture {
    std::vector<Sent> sent;
    IPLink link{kSelf, kNet, [this](MAC s, MAC d, uint16_t et, ByteView p) {
                    sent.push_back({s, d, et, Bytes(p.begin(), p.end())});
                    return Error();
                }};
    LinkFixture(bool broadcast = true) {
        NetworkConfig c;
        c.id = kNet;
        c.broadcast = broadcast;
        c.addresses = {P("10.147.17.1/24"), P("fd00:5a::1/64")};
        c.routes = {{P("10.147.17.0/24"), {}}, {P("10.200.0.0/16"), A("10.147.17.254")}};
        EXPECT_FALSE(link.Apply(c));
    }
};

Bytes Arp(uint16_t op, MAC sha, const char* spa, MAC tha, const char* tpa) {
    Bytes b{0, 1, 8, 0, 6, 4, uint8_t(op >> 8), uint8_t(op)};
    for (int i = 5; i >= 0; --i) b.push_back(uint8_t(sha >> (8 * i)));
    const auto s = A(spa).As4();
    b.insert(b.end(), s.begin(), s.end());
    for (int i = 5; i >= 0; --i) b.push_back(uint8_t(tha >> (8 * i)));
    const auto t = A(tpa).As4();
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

Bytes Ipv4(const char* src, const char* dst, size_t payload = 8) {
    Bytes b(20 + payload);
    b[0] = 0x45;
    b[2] = uint8_t(b.size() >> 8);
    b[3] = uint8_t(b.size());
    b[8] = 64;
    b[9] = 17;
    const auto s = A(src).As4(), d = A(dst).As4();
    std::copy(s.begin(), s.end(), b.begin() + 12);
    std::copy(d.begin(), d.end(), b.begin() + 16);
    return b;
}

Frame F(uint16_t et, Bytes payload, MAC dst = MacFor(kSelf, kNet)) {
    return Frame{kNet, MacFor(kPeer, kNet), dst, et, std::move(payload)};
}

TEST(ZeroTierIPLink, AnswersArpAndResolvesBeforeSending) {
    LinkFixture f;
    const MAC peer = MacFor(kPeer, kNet), self = MacFor(kSelf, kNet);
    Bytes packet;
    // A request for our address is answered to the asker.
    ASSERT_FALSE(f.link.HandleFrame(
        F(kEtherARP, Arp(1, peer, "10.147.17.2", 0, "10.147.17.1"), kBroadcastMac), packet));
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].dst, peer);
    EXPECT_EQ(f.sent[0].payload, Arp(2, self, "10.147.17.1", peer, "10.147.17.2"));
    EXPECT_TRUE(packet.empty());
    // The asker was learned: a packet to it goes out at once.
    ASSERT_FALSE(f.link.WritePacket(Ipv4("10.147.17.1", "10.147.17.2")));
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[1].dst, peer);
    EXPECT_EQ(f.sent[1].etherType, kEtherIPv4);

    // Through a gateway: asked for first, the packets wait and leave once it answers.
    f.sent.clear();
    ASSERT_FALSE(f.link.WritePacket(Ipv4("10.147.17.1", "10.200.3.4")));
    ASSERT_FALSE(f.link.WritePacket(Ipv4("10.147.17.1", "10.200.3.5")));
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].dst, kBroadcastMac);
    EXPECT_EQ(f.sent[0].payload, Arp(1, self, "10.147.17.1", 0, "10.147.17.254"));
    ASSERT_FALSE(
        f.link.HandleFrame(F(kEtherARP, Arp(2, peer, "10.147.17.254", self, "10.147.17.1")), packet));
    ASSERT_EQ(f.sent.size(), 3u);
    EXPECT_EQ(f.sent[1].dst, peer);
    EXPECT_EQ(f.sent[2].payload, Ipv4("10.147.17.1", "10.200.3.5"));

    // A sender that speaks for another MAC is not believed.
    EXPECT_TRUE(
        f.link.HandleFrame(F(kEtherARP, Arp(2, 0x020000000001, "10.147.17.9", self, "10.147.17.1")), packet));
}

TEST(ZeroTierIPLink, AnswersNeighbourSolicitations) {
    LinkFixture f;
    const MAC peer = MacFor(kPeer, kNet);
    // A solicitation from fd00:5a::2 for fd00:5a::1, with its source link-layer option.
    const netip::Addr src = A("fd00:5a::2"), dst = A("ff02::1:ff00:1"), target = A("fd00:5a::1");
    Bytes icmp{135, 0, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), target.Data(), target.Data() + 16);
    icmp.insert(icmp.end(), {1, 1});
    for (int i = 5; i >= 0; --i) icmp.push_back(uint8_t(peer >> (8 * i)));
    uint32_t sum = 0;
    auto add = [&sum](const uint8_t* p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    };
    add(src.Data(), 16);
    add(dst.Data(), 16);
    sum += uint32_t(icmp.size()) + 58;
    add(icmp.data(), icmp.size());
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    icmp[2] = uint8_t(~sum >> 8);
    icmp[3] = uint8_t(~sum);
    Bytes ip6{0x60, 0, 0, 0, 0, uint8_t(icmp.size()), 58, 255};
    ip6.insert(ip6.end(), src.Data(), src.Data() + 16);
    ip6.insert(ip6.end(), dst.Data(), dst.Data() + 16);
    ip6.insert(ip6.end(), icmp.begin(), icmp.end());
    Bytes packet;
    ASSERT_FALSE(f.link.HandleFrame(F(kEtherIPv6, ip6, 0x3333ff000001), packet));
    EXPECT_TRUE(packet.empty());  // answered here, not delivered
    ASSERT_EQ(f.sent.size(), 1u);
    const Sent& na = f.sent[0];
    EXPECT_EQ(na.dst, peer);
    ASSERT_GE(na.payload.size(), 40u + 32u);
    EXPECT_EQ(na.payload[40], 136);
    EXPECT_EQ(netip::Addr::FromSlice(na.payload.data() + 40 + 8, 16), target);
    // Its checksum holds: summing the message with it gives all ones.
    uint32_t check = 0;
    auto add2 = [&check](const uint8_t* p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) check += uint32_t(p[i] << 8 | p[i + 1]);
    };
    add2(na.payload.data() + 8, 32);
    check += uint32_t(na.payload.size() - 40) + 58;
    add2(na.payload.data() + 40, na.payload.size() - 40);
    while (check >> 16) check = (check & 0xffff) + (check >> 16);
    EXPECT_EQ(check, 0xffffu);
    // A damaged checksum is dropped with no answer.
    ip6[40 + 2] ^= 1;
    EXPECT_TRUE(f.link.HandleFrame(F(kEtherIPv6, ip6, 0x3333ff000001), packet));
    EXPECT_EQ(f.sent.size(), 1u);
}

TEST(ZeroTierIPLink, DeliversIpAndDropsMalformedFrames) {
    LinkFixture f;
    Bytes packet;
    Bytes padded = Ipv4("10.147.17.2", "10.147.17.1", 4);
    const size_t real = padded.size();
    padded.resize(60);  // Ethernet padding
    ASSERT_FALSE(f.link.HandleFrame(F(kEtherIPv4, padded), packet));
    EXPECT_EQ(packet.size(), real);
    Bytes longer = Ipv4("10.147.17.2", "10.147.17.1");
    longer[3] += 10;  // claims more than the frame holds
    Bytes shortHeader = Ipv4("10.147.17.2", "10.147.17.1");
    shortHeader[0] = 0x44;
    const Frame bad[] = {
        F(kEtherIPv4, Bytes(10)),
        F(kEtherIPv4, longer),
        F(kEtherIPv4, shortHeader),
        F(kEtherIPv6, Bytes(39)),
        F(kEtherARP, Bytes(27)),
        F(0x88cc, Bytes(60)),
        F(kEtherIPv4, Ipv4("10.147.17.2", "10.147.17.1"), MacFor(kPeer + 1, kNet)),  // another member's MAC
        Frame{kNet + 1, MacFor(kPeer, kNet), MacFor(kSelf, kNet), kEtherIPv4,
              Ipv4("10.147.17.2", "10.147.17.1")},
    };
    for (const Frame& fr : bad) {
        EXPECT_TRUE(f.link.HandleFrame(fr, packet));
        EXPECT_TRUE(packet.empty());
    }
    EXPECT_TRUE(f.sent.empty());
}

TEST(ZeroTierIPLink, DestinationsFollowRoutesFamiliesAndBroadcast) {
    LinkFixture f(false);
    EXPECT_FALSE(f.link.ValidateDestination(A("10.147.17.9")));
    EXPECT_FALSE(f.link.ValidateDestination(A("10.200.1.1")));
    EXPECT_FALSE(f.link.ValidateDestination(A("::ffff:10.147.17.9")));
    EXPECT_FALSE(f.link.ValidateDestination(A("fd00:5a::9")));  // on the link of its own prefix
    EXPECT_TRUE(f.link.ValidateDestination(A("10.99.0.1")));
    EXPECT_TRUE(f.link.ValidateDestination(A("fd01::1")));
    EXPECT_TRUE(f.link.ValidateDestination(A("224.0.0.251")));
    EXPECT_TRUE(f.link.ValidateDestination(A("10.147.17.255")));
    EXPECT_TRUE(f.link.WritePacket(Ipv4("10.147.17.1", "10.147.17.255")));
    EXPECT_TRUE(f.link.WritePacket(Ipv4("10.147.17.1", "10.99.0.1")));
    EXPECT_TRUE(f.link.WritePacket(Bytes{0x45, 0}));
    EXPECT_TRUE(f.sent.empty());
    IPLink v4only{kSelf, kNet, nullptr};
    NetworkConfig c;
    c.id = kNet;
    c.addresses = {P("10.147.17.1/24")};
    ASSERT_FALSE(v4only.Apply(c));
    EXPECT_EQ(v4only.ValidateDestination(A("fd00:5a::9")).Message(),
              "ZeroTier network assigned no IPv6 address");
}

}  // namespace
}  // namespace core::zerotier
