// The handshake, the replay window and the configuration text on their own, then two of our devices
// talking over loopback UDP (plain, with a pre-shared key, with reserved bytes, with AmneziaWG's
// parameters) and over an in-memory wire that lets a test replay, forge and flood.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/wireguard/config.h"
#include "core/engine/transport/wireguard/device.h"
#include "core/engine/transport/wireguard/noise.h"
#include "core/engine/transport/wireguard/replay.h"

namespace core::wireguard {
namespace {

namespace asio = boost::asio;
using runtime::RunSync;
using Bytes = std::vector<uint8_t>;
using Packets = runtime::Chan<Bytes>;

// Handshake, MACs, replay window and configuration text are called directly at first; after that
// whole devices are driven from outside. ChanTun plays a device's inner end, and loopback UDP or
// PipeBind its outer end, so a packet travels from Inject through one device, the bind and the
// other device to Next. The pair fixtures configure and bring up both devices before a test body
// runs and close them after it. Side a knows the endpoint of b, while b is given none, so the
// first packet of a pair has to go from a to b.
struct KeyPair {
    Key priv, pub;
};
KeyPair NewKeys() {
    KeyPair k;
    k.priv = GeneratePrivateKey();
    k.pub = *PublicKey(k.priv);
    return k;
}

TEST(Noise, HandshakeAgreesOnKeysAndRefusesTampering) {
    const KeyPair i = NewKeys(), r = NewKeys();
    Key psk{};
    psk[0] = 7;
    // The static keys are shared by both rounds, but the Handshake objects are new in each, so a
    // timestamp remembered in the first round cannot refuse the initiation of the second.
    for (bool withPsk : {false, true}) {
        Handshake hi, hr;
        hi.Init(i.priv, i.pub, r.pub, withPsk ? psk : Key{});
        hr.Init(r.priv, r.pub, i.pub, withPsk ? psk : Key{});
        uint8_t init[kInitiationSize] = {}, resp[kResponseSize] = {};
        ASSERT_TRUE(hi.CreateInitiation(11, init));
        // Opening needs just the responder's own keys; the sender's static key comes out of the
        // message, and with it the peer whose Handshake should accept it. The MAC fields are still
        // zero here, because CookieChecker checks them apart from the handshake.
        auto opened = Handshake::OpenInitiation(r.priv, r.pub, init);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->remoteStatic, i.pub);
        ASSERT_TRUE(hr.AcceptInitiation(*opened));
        // The same initiation again is a replay: its timestamp is not newer.
        EXPECT_FALSE(hr.AcceptInitiation(*opened));
        // The refused replay above must leave the accepted state as it was, since the response is
        // built from it.
        auto rk = hr.CreateResponse(22, resp);
        ASSERT_TRUE(rk);
        // A flipped bit leaves the initiator waiting, and the real response still completes it.
        resp[50] ^= 1;
        // Byte 50 lies in the tag at bytes 44 to 59 of the response. Type, indexes and ephemeral
        // key stay intact, so it is the authentication that has to refuse the message.
        EXPECT_FALSE(hi.ConsumeResponse(resp));
        resp[50] ^= 1;
        auto ik = hi.ConsumeResponse(resp);
        ASSERT_TRUE(ik);
        // The directions cross: what one side seals with, the other opens with. The indexes cross
        // as well, each side holding the number the other one chose, 22 from the responder and 11
        // from the initiator.
        EXPECT_EQ(ik->send, rk->receive);
        EXPECT_EQ(ik->receive, rk->send);
        EXPECT_EQ(ik->remoteIndex, 22u);
        EXPECT_EQ(rk->remoteIndex, 11u);
    }
    // Different pre-shared keys: the response does not open.
    Handshake hi, hr;
    // The psk2 pattern mixes the pre-shared key into the second message only. That is why the
    // initiation below still opens and is accepted, and the mismatch first shows when the
    // initiator takes the response.
    hi.Init(i.priv, i.pub, r.pub, psk);
    hr.Init(r.priv, r.pub, i.pub, Key{});
    uint8_t init[kInitiationSize] = {}, resp[kResponseSize] = {};
    ASSERT_TRUE(hi.CreateInitiation(1, init));
    auto opened = Handshake::OpenInitiation(r.priv, r.pub, init);
    ASSERT_TRUE(opened && hr.AcceptInitiation(*opened));
    ASSERT_TRUE(hr.CreateResponse(2, resp));
    EXPECT_FALSE(hi.ConsumeResponse(resp));
    // An initiation for another responder does not open.
    const KeyPair other = NewKeys();
    // The bytes are those r has just accepted, so the responder's key pair is the one thing that
    // differs.
    EXPECT_FALSE(Handshake::OpenInitiation(other.priv, other.pub, init));
}

// Walks the cookie round trip: a message with mac1 alone, a reply bound to that mac1 and to the
// source, then the message again with a mac2 made from the cookie. A single time value serves each
// step, so neither the cookie nor the checker's secret can age in between.
TEST(Noise, CookieReplyOpensOnlyForTheLastMac) {
    const KeyPair r = NewKeys();
    CookieGenerator gen;
    gen.Init(r.pub);
    CookieChecker checker;
    // Both ends start from the responder's public key: for the sender it is the peer's key, for
    // the checker its own.
    checker.Init(r.pub);
    const auto now = std::chrono::steady_clock::now();
    const auto from = *netip::ParseAddrPort("127.0.0.1:5000");
    uint8_t msg[kInitiationSize];
    // The pattern fills all 148 bytes, but AddMacs then overwrites the last 32, bytes 116 to 147.
    for (size_t k = 0; k < sizeof msg; ++k) msg[k] = uint8_t(k);
    gen.AddMacs(msg, now);
    EXPECT_TRUE(checker.CheckMac1(msg));
    EXPECT_FALSE(checker.CheckMac2(msg, from, now));  // no cookie yet: mac2 is zero
    uint8_t reply[kCookieReplySize];
    checker.CreateReply(msg, 99, from, now, reply);
    EXPECT_EQ(LoadLE32(reply), kMessageCookieReply);
    EXPECT_EQ(LoadLE32(reply + 4), 99u);
    uint8_t forged[kCookieReplySize];
    std::memcpy(forged, reply, sizeof forged);
    // Byte 40 is inside the sealed cookie, which starts at byte 32 behind the nonce. The refusal
    // must not use up the remembered mac1, or the genuine reply would no longer open on the next
    // line.
    forged[40] ^= 1;
    EXPECT_FALSE(gen.ConsumeReply(forged, now));
    ASSERT_TRUE(gen.ConsumeReply(reply, now));
    // The same call as before now has a cookie to work with, so this time mac2 is filled too.
    gen.AddMacs(msg, now);
    EXPECT_TRUE(checker.CheckMac2(msg, from, now));
    // Bound to the source address.
    EXPECT_FALSE(checker.CheckMac2(msg, *netip::ParseAddrPort("127.0.0.1:5001"), now));
    // The MAC covers the bytes in front of it from the first one on, so a change in the type field
    // is enough to break it.
    msg[3] ^= 1;
    EXPECT_FALSE(checker.CheckMac1(msg));
}

TEST(Replay, Window) {
    constexpr uint64_t kLimit = kRejectAfterMessages;
    // The value is (32 - 1) * 64 = 1984. The block of the newest counter is usually only partly
    // used, so one of the 32 blocks is not counted in the window.
    constexpr uint64_t W = ReplayFilter::kWindowSize;
    struct Step {
        uint64_t counter;
        bool accepted;
    };
    // The steps run in order on one filter.
    const Step steps[] = {
        {0, true},       {1, true},          {1, false},        {9, true},
        {8, true},       {7, true},          {7, false},        {W + 9, true},
        {10, true},      {9, false},         {W + 10, true},    {W + 9, false},
        {9 + 1, false},  {W * 3, true},      {W * 3 - W, true}, {W * 3 - W - 1, false},
        {kLimit, false}, {kLimit - 1, true}, {0, false},
    };
    // Traced with W = 1984: after counter 1993, counter 10 is 1983 behind and new, while 9 is
    // exactly 1984 behind, still inside, and refused because its bit is set. Counter 5952 lies 62
    // blocks on, which is capped at 32 and clears the whole ring. Then 3968 is 1984 behind and
    // passes, and 3967 is 1985 behind and is too old.
    ReplayFilter f;
    for (size_t i = 0; i < std::size(steps); ++i) {
        // A refused step can leave state behind for later ones, so the printed index matters more
        // than the counter, which may occur several times.
        EXPECT_EQ(f.Accept(steps[i].counter, kLimit), steps[i].accepted)
            << "step " << i << " counter " << steps[i].counter;
    }
}

TEST(Config, ParseAndFormatRoundTrip) {
    // The result is compared as exact text, so the keys must stand here in the order and spelling
    // that FormatConfig writes.
    const std::string text =
        "private_key=" + std::string(64, 'a') +
        "\nlisten_port=51820\nreplace_peers=true\n"
        "public_key=" +
        std::string(64, 'b') + "\nupdate_only=true\npreshared_key=" + std::string(64, 'c') +
        "\nendpoint=[::1]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
        "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
        "public_key=" +
        std::string(64, 'd') + "\nendpoint=127.0.0.1:1\nallowed_ip=10.0.0.0/24\n";
    Result<DeviceConfig> cfg = ParseConfig(text, false);
    ASSERT_TRUE(cfg) << cfg.Err().Message();
    ASSERT_EQ(cfg->peers.size(), 2u);
    EXPECT_EQ(cfg->peers[0].allowedIps.size(), 2u);
    EXPECT_EQ(FormatConfig(*cfg), text);

    // Besides plain numbers this holds a header range in h2 and a space between two tags of i1;
    // both have to come back unchanged.
    const std::string amnezia =
        "jc=4\njmin=40\njmax=70\ns1=15\ns2=68\nh1=1000\nh2=2000-2010\nh3=3000\nh4=4000\n"
        "i1=<b 0xc0ffee><c> <t><r 4>\ni5=<rc 3><rd 2>\nj2=<b 0x00>\nitime=120\n";
    Result<DeviceConfig> am = ParseConfig(amnezia, true);
    ASSERT_TRUE(am) << am.Err().Message();
    EXPECT_EQ(FormatConfig(*am), amnezia);

    // The packet an i or j template makes: its bytes, the counter and the time big-endian, and
    // random bytes, letters and digits of the lengths given.
    ASSERT_TRUE(am->i[0] && am->i[4] && am->j[1]);
    const std::vector<uint8_t> sig = am->i[0]->Generate(0x01020304);
    // Three literal bytes, four for the counter, four for the time and four random ones make 15.
    // The space between the tags adds no byte.
    ASSERT_EQ(sig.size(), 3u + 4 + 4 + 4);
    // Only the first seven bytes are settled by the template and the argument. The time and the
    // random bytes behind them differ from run to run, so their length is all that can be checked.
    EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.begin() + 7),
              (std::vector<uint8_t>{0xc0, 0xff, 0xee, 1, 2, 3, 4}));
    // Keys count from one and the array from zero, so i[4] is the template of i5.
    const std::vector<uint8_t> letters = am->i[4]->Generate(1);
    ASSERT_EQ(letters.size(), 5u);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isalpha(letters[k])) << int(letters[k]);
    for (int k = 3; k < 5; ++k) EXPECT_TRUE(std::isdigit(letters[k])) << int(letters[k]);
}

TEST(Config, Errors) {
    // Put in front of a row, this line opens a peer section, so that the key under test is read as
    // a peer key and not as a device key.
    const std::string pub = "public_key=" + std::string(64, 'b') + "\n";
    struct Case {
        std::string text;
        bool amnezia;
        std::string error;
    };
    // Messages are compared whole, so their wording is part of what is tested. Neighbouring rows
    // separate similar failures: 62 hex characters fail on length, while 63 and a final g have the
    // right length and fail on the digit. Rows with false show that the AmneziaWG keys are unknown
    // outside that mode.
    const Case cases[] = {
        {"private_key=" + std::string(62, 'a') + "\n", false,
         "invalid private_key: expected 32 bytes of hex, got 62 characters"},
        {"private_key=" + std::string(63, 'a') + "g\n", false,
         "invalid private_key: encoding/hex: invalid byte: U+0067 'g'"},
        {"jc=3\n", false, "unsupported device key \"jc\""},
        {"i1=<b 0xf6ab>\n", false, "unsupported device key \"i1\""},
        {"i1=<x 0xf6ab>\n", true, "invalid i1: unknown tag \"x 0xf6ab\""},
        {"i2=<b 0xf6a>\n", true, "invalid i2: invalid hex in tag \"b 0xf6a\""},
        {"j3=<r 0>\n", true, "invalid j3: invalid length in tag \"r 0\""},
        {"j1=<c 4>\n", true, "invalid j1: tag \"c 4\" takes no value"},
        {"i4=<b 0x00\n", true, "invalid i4: unterminated tag"},
        {"i5=\n", true, "invalid i5: no tags"},
        {"i6=<c>\n", true, "unsupported device key \"i6\""},
        {"itime=-1\n", true, "invalid itime: not a number in range: \"-1\""},
        {"header_protection_key=00\n", true, "unsupported device key \"header_protection_key\""},
        {"random_trailers=1\n", true, "unsupported device key \"random_trailers\""},
        {"h1=3\n", true, "invalid h1: header values 1 to 4 are reserved"},
        {"h2=9-5\n", true, "invalid h2: range ends before it starts"},
        {"s1=2000\n", true, "invalid s1: larger than 1280"},
        {"listen_port=70000\n", false, "invalid listen_port: not a number in range: \"70000\""},
        {pub + "endpoint=example.com:1\n", false,
         "invalid endpoint: ParseAddr(\"example.com\"): unexpected character"},
        {pub + "allowed_ip=10.0.0.1\n", false, "invalid allowed_ip: netip.ParsePrefix(\"10.0.0.1\"): no '/'"},
        {pub + "protocol_version=2\n", false, "invalid protocol_version: unsupported version \"2\""},
        {pub + "bogus=1\n", false, "unsupported peer key \"bogus\""},
        {"no equals sign\n", false, "invalid line \"no equals sign\": expected key=value"},
    };
    for (const Case& c : cases) {
        Result<DeviceConfig> cfg = ParseConfig(c.text, c.amnezia);
        // Err() is read below only once the parse is known to have failed, so a row that parses
        // ends the test here.
        ASSERT_FALSE(cfg) << c.text;
        EXPECT_EQ(cfg.Err().Message(), c.error) << c.text;
    }
}

// The tunnel's inner side as two queues: what the test hands the device, what the device gives.
class ChanTun final : public Tun {
  public:
    // Both queues hold 64 packets. Inject waits for room, but Write does not, so a test should not
    // let more than 64 delivered packets pile up unread.
    ChanTun() : toDevice_(runtime::GetExecutor(), 64), fromDevice_(runtime::GetExecutor(), 64) {}
    size_t BatchSize() const override { return 16; }
    // Waits for one packet and takes the others already queued, as a batch.
    Task<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) override {
        // Only this first receive waits. The tuple form turns a closed queue into an error value
        // instead of an exception, and that is how Close ends a pending Read.
        auto [ec, pkt] = co_await toDevice_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return net::ErrClosed;
        // The packet goes behind offset bytes that belong to the caller, and the size reported
        // leaves them out.
        std::memcpy(bufs[0].data() + offset, pkt.data(), pkt.size());
        sizes[0] = pkt.size();
        size_t n = 1;
        // The lambda runs before try_receive returns, so n has already moved on when the loop
        // condition is tested again. The batch ends when the queue is empty or the buffers are
        // used up.
        while (n < bufs.size() && toDevice_.try_receive([&](boost::system::error_code e, Bytes more) {
            if (e) return;
            std::memcpy(bufs[n].data() + offset, more.data(), more.size());
            sizes[n] = more.size();
            ++n;
        })) {
        }
        co_return n;
    }
    // Each span ends where its packet ends, so the packet is what follows offset. A packet that
    // finds the queue full is dropped and still counted as written.
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
        for (auto b : bufs)
            fromDevice_.try_send(boost::system::error_code(), Bytes(b.begin() + offset, b.end()));
        return bufs.size();
    }
    Error Close() override {
        // Only the queue the device reads from is closed; packets it has already delivered can
        // still be taken with Next.
        toDevice_.close();
        return Error();
    }
    // Returns once the packet is queued, which says nothing yet about it being sealed or sent.
    Task<void> Inject(Bytes pkt) {
        co_await toDevice_.async_send(boost::system::error_code(), std::move(pkt), asio::use_awaitable);
    }
    // There is no timeout: a packet that does not arrive leaves the test waiting here instead of
    // failing a check.
    Task<Bytes> Next() { co_return co_await fromDevice_.async_receive(asio::use_awaitable); }

  private:
    Packets toDevice_, fromDevice_;
};

// An IPv4 packet from src to dst with a payload (the device reads only the version, length and
// addresses).
Bytes Ipv4(std::string_view src, std::string_view dst, std::string_view payload) {
    Bytes p(20 + payload.size());
    // Version 4 and a header of five 4-byte words, which matches the 20 bytes reserved above.
    p[0] = 0x45;
    // The total length is big-endian and includes the header: a payload of 1300 gives 1320, or
    // 0x0528, stored as 0x05 and 0x28.
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 17;
    // Exactly four bytes are copied for each address, so src and dst must be valid IPv4 text.
    std::memcpy(p.data() + 12, netip::ParseAddr(src)->Data(), 4);
    std::memcpy(p.data() + 16, netip::ParseAddr(dst)->Data(), 4);
    std::memcpy(p.data() + 20, payload.data(), payload.size());
    return p;
}

std::string Hex(const Key& k) { return KeyHex(k); }

// One device and the handles a test needs to reach it from both ends. The keys are made with the
// object, so each side's configuration can name the other's public key. PipePair leaves bind empty
// and keeps its wires in ba and bb.
struct Side {
    KeyPair keys = NewKeys();
    std::shared_ptr<ChanTun> tun;
    std::shared_ptr<Bind> bind;
    DevicePtr device;
};

std::shared_ptr<UdpBind> LoopbackBind(net::PacketConnPtr conn, UdpBind::Reserved reserved = {}) {
    UdpBind::Options o;
    // Hands out the socket bound beforehand and ignores the address asked for. The port is thus
    // known before the configuration that names it is written.
    o.open = [conn](netip::AddrPort) -> Task<Result<net::PacketConnPtr>> { co_return conn; };
    o.defaultReserved = reserved;
    return std::make_shared<UdpBind>(o);
}

// Two devices on real loopback sockets. The extra texts are device keys and are placed before
// public_key, whereas peerExtra follows it and goes to both sides, as a pre-shared key must.
struct LoopbackPair {
    Side a, b;
    uint16_t portA = 0, portB = 0;
    LoopbackPair(const std::string& extraA, const std::string& extraB, bool amnezia,
                 UdpBind::Reserved reservedA = {}, const std::string& peerExtra = "") {
        RunSync([&]() -> Task<void> {
            // Port 0 lets the system choose a free port, which is read back below for a's endpoint
            // line.
            auto ca = *net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
            auto cb = *net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
            portA = ca->LocalAddr()->AddrPort()->Port();
            portB = cb->LocalAddr()->AddrPort()->Port();
            DeviceOptions o;
            o.amnezia = amnezia;
            for (Side* s : {&a, &b}) {
                s->tun = std::make_shared<ChanTun>();
            }
            a.bind = LoopbackBind(ca, reservedA);
            // Only a is given reserved bytes, so a test that sets them also checks that b takes
            // packets carrying bytes it was not set up with.
            b.bind = LoopbackBind(cb);
            a.device = NewDevice(a.tun, a.bind, o);
            b.device = NewDevice(b.tun, b.bind, o);
            Error e1 = co_await a.device->IpcSet(
                "private_key=" + Hex(a.keys.priv) + "\n" + extraA + "public_key=" + Hex(b.keys.pub) + "\n" +
                peerExtra + "endpoint=127.0.0.1:" + std::to_string(portB) + "\nallowed_ip=10.0.0.2/32\n");
            Error e2 = co_await b.device->IpcSet("private_key=" + Hex(b.keys.priv) + "\n" + extraB +
                                                 "public_key=" + Hex(a.keys.pub) + "\n" + peerExtra +
                                                 "allowed_ip=10.0.0.1/32\n");
            // An Error is true when something went wrong. The checks are EXPECT because an ASSERT
            // leaves with a plain return, which a coroutine does not allow.
            EXPECT_FALSE(e1) << e1.Message();
            EXPECT_FALSE(e2) << e2.Message();
            EXPECT_FALSE(co_await a.device->Up());
            EXPECT_FALSE(co_await b.device->Up());
        });
    }
    ~LoopbackPair() {
        // On the devices' loop, so that the binds are closed (and let go of each other) now.
        RunSync([&]() -> Task<void> {
            a.device->Close();
            b.device->Close();
            co_return;
        });
    }
    // A packet from a to b and an answer back, each arriving whole.
    void Exchange(const std::string& payload) {
        // The first call on a pair also brings about the handshake, since a session is made when a
        // packet needs one. The answer starts only after the packet has arrived, by which time b
        // has learned where a is.
        RunSync([&]() -> Task<void> {
            const Bytes out = Ipv4("10.0.0.1", "10.0.0.2", payload);
            co_await a.tun->Inject(out);
            Bytes got = co_await b.tun->Next();
            EXPECT_EQ(got, out);
            const Bytes back = Ipv4("10.0.0.2", "10.0.0.1", payload + "-back");
            co_await b.tun->Inject(back);
            got = co_await a.tun->Next();
            EXPECT_EQ(got, back);
        });
    }
};

// A burst of full-size packets each way crosses in batches (several read from the tunnel and sent
// in one call, several received per call), every packet whole and in order.
TEST(Device, BurstsArriveWholeAndInOrder) {
    LoopbackPair pair("", "", false);
    pair.Exchange("hello");
    for (auto [from, to, src, dst] : {std::tuple{&pair.a, &pair.b, "10.0.0.1", "10.0.0.2"},
                                      std::tuple{&pair.b, &pair.a, "10.0.0.2", "10.0.0.1"}}) {
        RunSync([&]() -> Task<void> {
            std::vector<Bytes> sent;
            // The whole burst is injected before the first Next, so 48 is kept below the 64 places
            // of the receiving queue. Letters repeat after 26 packets, but the number at the end
            // keeps them apart: 0 and 26 are both filled with a.
            for (int i = 0; i < 48; ++i) {
                sent.push_back(Ipv4(src, dst, std::string(1300, char('a' + i % 26)) + std::to_string(i)));
                co_await from->tun->Inject(sent.back());
            }
            for (const Bytes& want : sent) {
                Bytes got = co_await to->tun->Next();
                EXPECT_EQ(got, want);
                // After one lost packet the later comparisons would be off by one too, so the
                // first mismatch ends the loop.
                if (got != want) break;
            }
        });
    }
}

TEST(Device, TwoDevicesOverLoopback) {
    Key psk{};
    psk[5] = 9;
    const std::string pskLine = "preshared_key=" + Hex(psk) + "\n";
    struct Row {
        const char* name;
        std::string extraA, extraB;
        bool amnezia;
        UdpBind::Reserved reserved;
    };
    // Both sides get these lines, because padding and header values must agree for either to
    // recognise the other's messages.
    const std::string am =
        "jc=3\njmin=10\njmax=50\ns1=20\ns2=30\ns3=9\ns4=7\nh1=111111\nh2=222222-222299\nh3=333333\nh4="
        "444444\n";
    // Three templates, i1, i3 and j1, that only a receives; the counts at the end of the loop rest
    // on this number.
    const std::string signatures = "i1=<b 0xc0ffee><c><t><r 40>\ni3=<rc 12>\nj1=<rd 6>\n";
    const Row rows[] = {
        {"plain", "", "", false, {}},
        {"reserved bytes", "", "", false, {1, 2, 3}},
        {"amnezia", am, am, true, {}},
        // The responder drops the signature packets as it drops junk.
        {"amnezia with signature packets", am + signatures, am, true, {}},
        {"amnezia with signature packets once per itime", am + signatures + "itime=3600\n", am, true, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LoopbackPair pair(r.extraA, r.extraB, r.amnezia, r.reserved);
        pair.Exchange("hello");
        pair.Exchange(std::string(1300, 'x'));
        const std::string got = RunSync(pair.a.device->IpcGet());
        EXPECT_NE(got.find("endpoint=127.0.0.1:" + std::to_string(pair.portB)), std::string::npos) << got;
        // A time of zero is what a peer without a completed handshake reports.
        EXPECT_EQ(got.find("last_handshake_time_sec=0\n"), std::string::npos) << got;
        DeviceStats st = RunSync(pair.a.device->Stats());
        // With jc=3, one initiation accounts for three junk packets and a retransmission raises
        // the total to six, so the check holds however many were needed.
        EXPECT_EQ(st.junkSent, r.amnezia ? 3u * st.initiationsSent : 0u);
        const bool signed_ = r.extraA.find("i1=") != std::string::npos;
        const bool once = r.extraA.find("itime=") != std::string::npos;
        // Three templates give three packets for each initiation. With itime=3600 the hour does
        // not run out during the test, so the total stays at three even if an initiation is
        // repeated.
        EXPECT_EQ(st.signaturesSent, !signed_ ? 0u : once ? 3u : 3u * st.initiationsSent);
    }
    {
        // The same pre-shared key on both sides.
        SCOPED_TRACE("psk");
        LoopbackPair pair("", "", false, {}, pskLine);
        pair.Exchange("with psk");
    }
}

// Our in-memory wire: each side's sends land in the other's queue, and the test can tap and
// inject datagrams.
class PipeBind final : public Bind {
  public:
    // With 256 places the queue takes the largest burst in these tests, 200 datagrams, without
    // dropping one for lack of room.
    PipeBind() : in_(runtime::GetExecutor(), 256) {}
    // The two ends own each other, and this cycle keeps both alive until Close resets it. An empty
    // peer acts as a cut wire: sends succeed and go nowhere.
    std::shared_ptr<PipeBind> peer;
    netip::AddrPort self;
    // Sees each datagram before it is delivered, and also those that have no peer to go to.
    std::function<void(const Bytes&)> tap;
    Task<Result<Received>> Receive(std::span<uint8_t> p) override {
        auto [ec, d] = co_await in_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return net::ErrClosed;
        std::memcpy(p.data(), d.second.data(), d.second.size());
        co_return Received{d.second.size(), d.first};
    }
    // What is queued comes as one batch, as from a socket read of many datagrams.
    Task<Result<size_t>> ReceiveBatch(std::span<const std::span<uint8_t>> bufs,
                                      std::span<Received> out) override {
        Result<Received> first = co_await Receive(bufs[0]);
        if (!first) co_return first.Err();
        out[0] = *first;
        size_t n = 1;
        while (n < bufs.size() &&
               in_.try_receive([&](boost::system::error_code e, std::pair<netip::AddrPort, Bytes> d) {
                   if (e) return;
                   // A datagram longer than its buffer is cut to fit, and the shortened length is
                   // reported.
                   const size_t len = std::min(d.second.size(), bufs[n].size());
                   std::memcpy(bufs[n].data(), d.second.data(), len);
                   out[n] = Received{len, d.first};
                   ++n;
               })) {
        }
        co_return n;
    }
    // The destination is ignored, as the wire has one other end; the receiver sees self as the
    // source. The bytes are copied because the span belongs to the caller.
    Task<Error> Send(std::span<uint8_t> p, const netip::AddrPort&) override {
        Bytes b(p.begin(), p.end());
        if (tap) tap(b);
        // The local copy of the pointer keeps the other end alive for the length of the call.
        if (auto q = peer) q->Deliver(self, std::move(b));
        co_return Error();
    }
    // Also called by tests directly, which lets them inject bytes under a source address of their
    // choice.
    void Deliver(netip::AddrPort from, Bytes b) {
        in_.try_send(boost::system::error_code(), std::make_pair(from, std::move(b)));
    }
    Error Close() override {
        in_.close();
        peer.reset();
        return Error();
    }

  private:
    runtime::Chan<std::pair<netip::AddrPort, Bytes>> in_;
};

struct PipePair {
    Side a, b;
    std::shared_ptr<PipeBind> ba = std::make_shared<PipeBind>(), bb = std::make_shared<PipeBind>();
    std::vector<Bytes> fromA;  // what a sent, in order
    explicit PipePair(size_t underLoadRate = 256) {
        ba->peer = bb;
        bb->peer = ba;
        // These addresses are labels without sockets behind them. They only have to differ and to
        // be what the devices see as source and endpoint.
        ba->self = *netip::ParseAddrPort("127.0.0.1:1001");
        bb->self = *netip::ParseAddrPort("127.0.0.1:1002");
        ba->tap = [this](const Bytes& d) { fromA.push_back(d); };
        RunSync([&]() -> Task<void> {
            a.tun = std::make_shared<ChanTun>();
            b.tun = std::make_shared<ChanTun>();
            DeviceOptions oa, ob;
            // The rate goes to b alone, which makes b the side whose load a test controls.
            ob.underLoadRate = underLoadRate;
            a.device = NewDevice(a.tun, ba, oa);
            b.device = NewDevice(b.tun, bb, ob);
            EXPECT_FALSE(co_await a.device->IpcSet("private_key=" + Hex(a.keys.priv) +
                                                   "\npublic_key=" + Hex(b.keys.pub) +
                                                   "\nendpoint=127.0.0.1:1002\nallowed_ip=10.0.0.2/32\n"));
            EXPECT_FALSE(co_await b.device->IpcSet("private_key=" + Hex(b.keys.priv) + "\npublic_key=" +
                                                   Hex(a.keys.pub) + "\nallowed_ip=10.0.0.1/32\n"));
            EXPECT_FALSE(co_await a.device->Up());
            EXPECT_FALSE(co_await b.device->Up());
        });
    }
    ~PipePair() {
        // On the devices' loop, so that the binds are closed (and let go of each other) now.
        RunSync([&]() -> Task<void> {
            a.device->Close();
            b.device->Close();
            co_return;
        });
    }
    // Waits until the packet comes out at b, so it suits only packets that b will accept; one that
    // b drops has to be injected directly.
    Bytes Send(const std::string& payload, std::string_view src = "10.0.0.1") {
        return RunSync([&]() -> Task<Bytes> {
            const Bytes out = Ipv4(src, "10.0.0.2", payload);
            co_await a.tun->Inject(out);
            Bytes got = co_await b.tun->Next();
            EXPECT_EQ(got, out);
            co_return got;
        });
    }
};

TEST(Device, ReplayedForgedAndUnroutedPacketsChangeNothing) {
    PipePair pair;
    pair.Send("first");
    // The last datagram a sent is the transport packet of "first".
    const Bytes first = pair.fromA.back();
    ASSERT_EQ(LoadLE32(first.data()), kMessageTransport);
    const DeviceStats before = RunSync(pair.b.device->Stats());
    Bytes forged = first;
    // The last byte belongs to the tag, so the header still leads to the right session and the
    // failure comes from opening the payload.
    forged.back() ^= 1;
    // Twenty bytes hold the 16-byte header but not the 16-byte tag that must follow.
    Bytes shortMsg(first.begin(), first.begin() + 20);
    // Size and type are right, but the MAC fields are zero, so mac1 refuses it before any
    // handshake work.
    Bytes badInit(kInitiationSize, 0);
    StoreLE32(badInit.data(), kMessageInitiation);
    Bytes badCookie(kCookieReplySize, 0);
    StoreLE32(badCookie.data(), kMessageCookieReply);
    // Bytes 4 to 7 of a's transport packet are the index b chose. With it the reply is addressed
    // to a session b knows and has to be refused for its content.
    std::memcpy(badCookie.data() + 4, first.data() + 4, 4);
    const std::vector<Bytes> bad = {first, forged, shortMsg, badInit, badCookie, Bytes{1, 2, 3}};
    for (const Bytes& d : bad) pair.bb->Deliver(pair.ba->self, d);
    // A packet whose inner source is outside a's allowed IPs is dropped by b.
    RunSync([&]() -> Task<void> { co_await pair.a.tun->Inject(Ipv4("10.9.9.9", "10.0.0.2", "spoofed")); });
    // The session still works, and b saw none of the bad ones.
    pair.Send("second");
    // The bad datagrams and the spoofed packet entered the same queue ahead of "second". Once that
    // one has come out at b, they have been dealt with and the counters are complete.
    const DeviceStats after = RunSync(pair.b.device->Stats());
    // Six datagrams put on the wire and one packet with a foreign inner source make seven drops.
    EXPECT_EQ(after.dropped - before.dropped, bad.size() + 1);
    EXPECT_EQ(after.handshakesCompleted, before.handshakesCompleted);
    EXPECT_EQ(after.initiationsReceived, before.initiationsReceived);
}

// A long receive batch is taken in order: a forged, a replayed and a repeated packet among its
// transport packets are dropped, the others arrive whole.
TEST(Device, ALongBatchKeepsItsOrderAndDropsTheBadOnes) {
    PipePair pair;
    pair.Send("first");
    const Bytes replayed = pair.fromA.back();
    constexpr size_t kRow = 24;
    std::vector<Bytes> sent;
    // Sealed by a and kept back from b.
    std::shared_ptr<PipeBind> peer = std::exchange(pair.ba->peer, nullptr);
    RunSync([&]() -> Task<void> {
        runtime::Event sealed;
        // Taken before anything is injected, so the event fires when exactly kRow more datagrams
        // have been sealed.
        const size_t want = pair.fromA.size() + kRow;
        pair.ba->tap = [&](const Bytes& d) {
            pair.fromA.push_back(d);
            if (pair.fromA.size() == want) sealed.Fire();
        };
        for (size_t i = 0; i < kRow; ++i) {
            sent.push_back(Ipv4("10.0.0.1", "10.0.0.2", "row " + std::to_string(i)));
            co_await pair.a.tun->Inject(sent.back());
        }
        // Injecting only queues the packets; without this wait the copy of the wire below could be
        // taken too early.
        co_await sealed.Wait();
    });
    // The former tap refers to locals of the coroutine that has just ended, so it must be replaced
    // before a sends again.
    pair.ba->tap = [&](const Bytes& d) { pair.fromA.push_back(d); };
    pair.ba->peer = peer;
    const std::vector<Bytes> wire(pair.fromA.end() - kRow, pair.fromA.end());
    for (const Bytes& d : wire) ASSERT_EQ(LoadLE32(d.data()), kMessageTransport);
    const DeviceStats before = RunSync(pair.b.device->Stats());
    Bytes forged = wire[5];
    forged.back() ^= 1;
    RunSync([&]() -> Task<void> {
        for (size_t i = 0; i < kRow; ++i) {
            // Row 5 arrives only in its forged form, the old packet follows row 9, and row 12
            // comes twice. That makes 26 datagrams, of which 23 should reach the tunnel.
            pair.bb->Deliver(pair.ba->self, i == 5 ? forged : wire[i]);
            if (i == 9) pair.bb->Deliver(pair.ba->self, replayed);
            if (i == 12) pair.bb->Deliver(pair.ba->self, wire[i]);
        }
        for (size_t i = 0; i < kRow; ++i) {
            // The genuine row 5 was not delivered, so waiting for it would shift the comparison by
            // one.
            if (i == 5) continue;
            Bytes got = co_await pair.b.tun->Next();
            EXPECT_EQ(got, sent[i]) << "packet " << i;
            if (got != sent[i]) break;
        }
    });
    const DeviceStats after = RunSync(pair.b.device->Stats());
    EXPECT_EQ(after.dropped - before.dropped, 3u);
    pair.Send("after");
}

TEST(Device, UnderLoadTheResponderAsksForACookieFirst) {
    // Every handshake message counts as load: the first initiation brings a cookie reply, the
    // retransmission carries the cookie's MAC and is answered.
    PipePair pair(0);
    // Returns only after a second initiation, which the protocol sends when kRekeyTimeout, five
    // seconds, has passed without a response.
    pair.Send("through the cookie");
    const DeviceStats a = RunSync(pair.a.device->Stats());
    const DeviceStats b = RunSync(pair.b.device->Stats());
    EXPECT_GE(b.cookieRepliesSent, 1u);
    EXPECT_GE(a.cookieRepliesReceived, 1u);
    EXPECT_GE(a.initiationsSent, 2u);
    // The initiation answered with a cookie is not counted as received, hence exactly one, while
    // the counts above may be higher if a retransmission is repeated.
    EXPECT_EQ(b.initiationsReceived, 1u);
}

TEST(Device, AFloodOfInitiationsIsAnsweredWithCookies) {
    PipePair pair(8);
    pair.Send("before the flood");
    // Replayed copies of a real initiation pass mac1 but never reach the handshake.
    Bytes init;
    // Keeps the last datagram of initiation size, since transport packets are recorded in the same
    // list.
    for (const Bytes& d : pair.fromA) {
        if (d.size() == kInitiationSize) init = d;
    }
    ASSERT_FALSE(init.empty());
    const DeviceStats before = RunSync(pair.b.device->Stats());
    // The copies come from an address other than a's, and 200 of them are far beyond the rate of 8
    // given to b.
    for (int i = 0; i < 200; ++i) pair.bb->Deliver(*netip::ParseAddrPort("127.0.0.9:9"), init);
    pair.Send("after the flood");
    const DeviceStats after = RunSync(pair.b.device->Stats());
    EXPECT_GT(after.cookieRepliesSent, before.cookieRepliesSent);
    // None of the copies may count as received; "after the flood" travels in the session that
    // already existed.
    EXPECT_EQ(after.initiationsReceived, before.initiationsReceived);
}

TEST(Device, PrivateKeyStaysOutOfTheLog) {
    // Declared before the device, so it outlives the logger that writes into it.
    std::vector<std::string> lines;
    DeviceOptions o;
    o.logger = [&](LogLevel, const std::string& m) { lines.push_back(m); };
    const KeyPair k = NewKeys();
    auto tun = std::make_shared<ChanTun>();
    auto bind = std::make_shared<PipeBind>();
    DevicePtr d = NewDevice(tun, bind, o);
    // The private key is valid and comes first, so it has been read by the time the bad last digit
    // of the public key fails the call. Both the error and the log could then quote it.
    Error err =
        RunSync(d->IpcSet("private_key=" + Hex(k.priv) + "\npublic_key=" + std::string(63, '0') + "z\n"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find(Hex(k.priv)), std::string::npos);
    // Closing before the lines are searched brings messages logged on shutdown into the check as
    // well.
    d->Close();
    for (const auto& l : lines) EXPECT_EQ(l.find(Hex(k.priv)), std::string::npos) << l;
}

}  // namespace
}  // namespace core::wireguard
