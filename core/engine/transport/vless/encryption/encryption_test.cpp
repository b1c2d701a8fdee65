// The settings, the padding rules, the record layer and its header masks, and both handshakes over
// loopback: every mode and key kind, both ciphers, 0-RTT resumption with replay refusal and an
// unknown ticket, and the peers that must be refused without an answer.

#include "core/engine/transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>

#include <future>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::encryption {
namespace {

using runtime::RunSync;

// Raw URL base64 uses neither '=' nor '.', so an encoded key stays a single item in the
// dot-separated setting.
std::string b64(const Bytes& b) {
    return base64::Encode(base64::Encoding::kRawURL, {reinterpret_cast<const char*>(b.data()), b.size()});
}

// A server key and the public key a client names it by.
struct KeyPair {
    std::string server, client;
};

// The server's setting carries the 32 private bytes and the client's the public key computed from
// them, so neither string can stand in for the other.
KeyPair x25519Key() {
    Bytes priv = crypto::RandomBytes(32);
    return {b64(priv), b64(crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, priv)->PublicKey())};
}

// The server's half is the 64-byte seed, from which the decapsulation key can be rebuilt at any
// time; the client's half is the much longer encapsulation key, 1184 bytes.
KeyPair mlkemKey() {
    Bytes seed = crypto::RandomBytes(64);
    auto dk = mlkem::DecapsulationKey::FromSeed(std::span<const uint8_t, 64>(seed.data(), 64));
    return {b64(seed), b64(dk.EncapsulationKey())};
}

// Joins the items in the order scheme, mode, rtt or window, optional padding, keys. For example
// native, "0" and one key for the server give "mlkem768x25519plus.native.0." and the private key.
// Both ends must be given the keys in the same order, because the chain is walked in that order.
std::string setting(const std::string& mode, const std::string& rtt, const std::vector<KeyPair>& keys,
                    bool server, const std::string& padding = "") {
    std::string s = "mlkem768x25519plus." + mode + "." + rtt;
    if (!padding.empty()) s += "." + padding;
    for (const KeyPair& k : keys) s += "." + (server ? k.server : k.client);
    return s;
}

// The raw streams stay in here so that a test can close them or read beneath the secured
// connections after the handshake.
struct Ends {
    Result<CommonConnPtr> client, server;
    tests::ConnPair raw;
};

// Runs both handshakes; a 0-RTT client's hello leaves with `first`, which the server then reads.
Ends handshake(ClientInstance& client, ServerInstance& server, bool useAES = true,
               const std::string& first = "hi") {
    // Both results begin as errors, so an end that never gets assigned cannot pass for a success.
    Ends e{errors::New("unset"), errors::New("unset"), tests::ConnectPair()};
    // The server needs a thread of its own: in a full handshake RunSync on the client blocks until
    // the server has answered.
    auto srv = std::async(std::launch::async, [&] { return RunSync(server.Handshake(e.raw.server)); });
    e.client = RunSync(client.Handshake(e.raw.client, useAES));
    // A resuming client has sent nothing when Handshake returns, so the server is still waiting
    // for a hello. This write releases it; without it srv.get() below would block forever. If the
    // client failed, closing its stream ends the server's wait instead.
    if (e.client) {
        RunSync([&]() -> Task<void> {
            (void)co_await (*e.client)->Write({reinterpret_cast<const uint8_t*>(first.data()), first.size()});
        });
    } else {
        (void)e.raw.client->Close();
    }
    e.server = srv.get();
    if (!e.server) (void)e.raw.server->Close();
    return e;
}

// A failure or an early end of the stream comes back as "error: ..." text, so the caller's
// comparison fails and prints the reason.
std::string readN(net::Conn& c, size_t n) {
    std::string out(n, '\0');
    net::IoResult r = RunSync(net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n}));
    return r.err ? "error: " + r.err.Message() : out;
}

// ASSERT leaves just this helper when it fails: the test is marked as failed, but the caller
// carries on with its next line.
void writeAll(net::Conn& c, const std::string& s) {
    net::IoResult r = RunSync(c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
    ASSERT_FALSE(r.err) << r.err.Message();
}

std::string randomText(size_t n) {
    Bytes b = crypto::RandomBytes(n);
    return std::string(b.begin(), b.end());
}

// Both directions, byte for byte, with a size that spans several records.
void exchange(const Ends& e) {
    // With 8192 payload bytes to a record, 100000 bytes take 13 records (12 full ones and 1696
    // bytes) and 70001 take 9. The reader runs on another thread because the sockets may not hold
    // that much, and a writer without a reader would then block.
    const std::string up = randomText(100000), down = randomText(70001);
    auto reader = std::async(std::launch::async, [&] { return readN(**e.server, up.size()); });
    writeAll(**e.client, up);
    EXPECT_EQ(reader.get(), up);
    reader = std::async(std::launch::async, [&] { return readN(**e.client, down.size()); });
    writeAll(**e.server, down);
    EXPECT_EQ(reader.get(), down);
}

TEST(Settings, Refusals) {
    const KeyPair x = x25519Key();
    const std::string pub32 = x.client;
    // 33 bytes fit neither kind of client key, since an X25519 public key has 32 and an ML-KEM-768
    // encapsulation key 1184.
    const std::string shortKey = b64(crypto::RandomBytes(33));
    struct Case {
        std::string text;
        bool server;
        std::string error;  // empty: accepted
    } cases[] = {
        {"mlkem768x25519plus.native.0rtt", false,
         "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
        {"mlkem768x25519plus.native.1rtt." + pub32, false, ""},
        {"mlkem768x25519plus.plain.1rtt." + pub32, false, "invaild vless encryption value: "},
        {"mlkem768x25519plus.native.2rtt." + pub32, false, "invaild vless encryption value: "},
        {"x25519.native.1rtt." + pub32, false, "invaild vless encryption value: "},
        {"mlkem768x25519plus.native.1rtt." + shortKey, false, "invaild vless encryption value: "},
        {"mlkem768x25519plus.native.1rtt.not*base64*at*all*here", false, "invaild vless encryption value: "},
        {"mlkem768x25519plus.native.1rtt.100-35-35", false, "failed to use encryption: empty nfsPKeysBytes"},
        {"mlkem768x25519plus.native.1rtt.99-111-1111." + pub32, false,
         "failed to use encryption: first padding length must not be smaller than 35"},
        {"mlkem768x25519plus.native.1rtt.100-1-x." + pub32, false,
         "failed to use encryption: strconv.Atoi: parsing \"x\": invalid syntax"},
        {"mlkem768x25519plus.native.1rtt.100-35." + pub32, false,
         "failed to use encryption: invalid padding lenth/gap parameter: 100-35"},
        {"mlkem768x25519plus.random.600s." + x.server, true, ""},
        {"mlkem768x25519plus.random.600." + x.server, true, ""},
        {"mlkem768x25519plus.random.300-600s." + x.server, true, ""},
        {"mlkem768x25519plus.random.1-2-3." + x.server, true, "invaild vless decryption value: "},
        {"mlkem768x25519plus.random.ab." + x.server, true, "invaild vless decryption value: "},
        {"mlkem768x25519plus.native.0." + b64(crypto::RandomBytes(1184)), true,
         "invaild vless decryption value: "},
        {"mlkem768x25519plus.native.0.100-35-35", true, "failed to use decryption: empty nfsSKeysBytes"},
    };
    // Expected texts are compared as prefixes, so a case may leave out the setting that the
    // message repeats at its end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Error err = c.server ? NewServer(c.text).Err() : NewClient(c.text).Err();
        if (c.error.empty()) {
            EXPECT_FALSE(err) << err.Message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error);
        }
    }
    for (const char* off : {"", "none"}) {
        EXPECT_EQ(*NewClient(off), nullptr);
        EXPECT_EQ(*NewServer(off), nullptr);
    }
    // A single number fills SecondsFrom and leaves SecondsTo at 0, while a range fills both.
    // SecondsTo of 0 therefore means that no upper bound was given, not a window that ends at
    // once.
    ServerInstancePtr s = *NewServer("mlkem768x25519plus.xorpub.600s." + x.server);
    EXPECT_EQ(s->SecondsFrom, 600);
    EXPECT_EQ(s->SecondsTo, 0);
    EXPECT_EQ(s->XorMode, kXorPub);
    s = *NewServer("mlkem768x25519plus.random.300-600s." + x.server);
    EXPECT_EQ(s->SecondsFrom, 300);
    EXPECT_EQ(s->SecondsTo, 600);
    // One X25519 key: the chain is the ephemeral key alone; X25519 then ML-KEM-768: 32 + 32 + 1088.
    EXPECT_EQ(s->RelaysLength, 32u);
    ClientInstancePtr c = *NewClient(setting("native", "0rtt", {x25519Key(), mlkemKey()}, false));
    EXPECT_EQ(c->RelaysLength, 32u + 32 + 1088);
    EXPECT_EQ(c->Seconds, 1u);
    // The key has a valid size and the padding is empty, so what is refused here is the second
    // Init on an instance that NewClient has already set up.
    EXPECT_EQ(c->Init({crypto::RandomBytes(32)}, 0, 0, "").Message(), "already initialized");
}

TEST(Padding, ParseAndDraw) {
    std::vector<PaddingItem> lens, gaps;
    // Items alternate between lengths and gaps, beginning with a length: 100-111-1111 and
    // 50-0-3333 land in lens, 75-0-111 in gaps.
    ASSERT_FALSE(ParsePadding("100-111-1111.75-0-111.50-0-3333", lens, gaps));
    ASSERT_EQ(lens.size(), 2u);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(lens[1].b, 3333);
    EXPECT_EQ(gaps[0].p, 75);
    // The first length has to be certain and at least 35: one case falls short on the probability
    // (99), the other on the lower bound (34).
    for (const char* bad : {"99-111-1111", "100-34-1111"}) {
        std::vector<PaddingItem> l, g;
        EXPECT_EQ(ParsePadding(bad, l, g).Message(), "first padding length must not be smaller than 35");
    }
    // Only the length items count toward the limit: 40000 + 30000 = 70000 is over 65553, and the
    // gap between them adds nothing.
    std::vector<PaddingItem> l, g;
    EXPECT_EQ(ParsePadding("100-40000-40000.0-0-0.100-30000-30000", l, g).Message(),
              "total padding length must not be larger than 65553");
    // Empty lists select the built-in default padding, which has two lengths. One draw would prove
    // little about random values, hence the repetition.
    for (int i = 0; i < 200; ++i) {
        Padding p = CreatPadding({}, {});
        ASSERT_EQ(p.lens.size(), 2u);
        EXPECT_GE(p.total, 111);
        EXPECT_LT(p.total, 4442);
        EXPECT_GE(p.lens[0], 111);
        // The bounds may come in either order; the smaller one can be drawn and the larger one
        // cannot, so 7 and 3 give 3 to 6. Equal bounds give that value itself.
        const int64_t v = randBetween(7, 3);
        EXPECT_TRUE(v >= 3 && v < 7);
    }
    EXPECT_EQ(randBetween(5, 5), 5);
}

TEST(Records, HeaderChecks) {
    // The last two bytes are a big-endian length: 0x42 0x68 is 66 * 256 + 104 = 17000, the largest
    // accepted, and 0x69 makes it 17001. A length out of range is still reported next to its
    // error, whereas a wrong first byte leaves it at 0.
    struct Case {
        std::array<uint8_t, 5> h;
        size_t length;
        std::string error;
    } cases[] = {
        {{23, 3, 3, 0, 17}, 17, ""},
        {{23, 3, 3, 0x42, 0x68}, 17000, ""},
        {{23, 3, 3, 0, 16}, 16, "invalid header: [23 3 3 0 16]"},
        {{23, 3, 3, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
        {{22, 3, 3, 0, 100}, 0, "invalid header: [22 3 3 0 100]"},
    };
    for (const Case& c : cases) {
        HeaderResult r = DecodeHeader(c.h.data());
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.err.Message(), c.error);
        // The message has the five bytes appended in decimal, so code that needs to recognise this
        // error must use errors::Is and not compare the text.
        if (r.err) {
            EXPECT_TRUE(errors::Is(r.err, ErrInvalidHeader));
        }
    }
}

// A record layer pair keyed alike in both directions.
std::pair<CommonConnPtr, CommonConnPtr> recordPair(const tests::ConnPair& p) {
    // Only the way from a to b is usable: a's aead and b's PeerAEAD share key and context, and
    // both counters start at zero. Nothing is keyed for b to a, so a test must write on the first
    // of the pair and read on the second.
    std::array<uint8_t, 96> key{};
    key[0] = 1;
    auto a = std::make_shared<CommonConn>(p.client, true);
    auto b = std::make_shared<CommonConn>(p.server, true);
    a->UnitedKey = b->UnitedKey = key;
    const uint8_t ctx[] = {'c'};
    a->aead = NewAEAD(ctx, key, true);
    b->PeerAEAD = NewAEAD(ctx, key, true);
    return {a, b};
}

TEST(Records, FramingAndPartialReads) {
    tests::ConnPair p = tests::ConnectPair();
    auto [a, b] = recordPair(p);
    // Written before anything reads, on the same thread, so the loopback buffers have to take all
    // 20063 bytes: the payload and 21 bytes of header and tag for each of three records.
    writeAll(*a, randomText(20000));
    // 8192, 8192 and 3616 payload bytes, each header announcing payload plus 16.
    for (size_t n : {8192u, 8192u, 3616u}) {
        // Reads the stream beneath b, so the records are seen as they travel, still sealed.
        std::string rec = readN(*p.server, 5 + n + 16);
        ASSERT_EQ(rec.size(), 5 + n + 16);
        EXPECT_EQ(rec.substr(0, 3), "\x17\x03\x03");
        EXPECT_EQ((size_t(uint8_t(rec[3])) << 8) | uint8_t(rec[4]), n + 16);
    }
    // A 1000-byte record read into 100 bytes: the rest comes without touching the stream.
    auto [c, d] = recordPair(p);
    // The loop above took whole records off the raw stream, so d begins at a record boundary, and
    // its new counter agrees with c's. Bytes left over from a would have made d's first record
    // fail to open.
    const std::string text = randomText(1000);
    writeAll(*c, text);
    std::string got = readN(*d, 100);
    (void)p.client->Close();
    // Larger than the 900 bytes d still holds, so a single Read has to return them all. The Read
    // after that finds nothing held, reaches the closed stream and must report an error.
    std::vector<uint8_t> rest(2000);
    net::IoResult r = RunSync(d->Read(rest));
    ASSERT_FALSE(r.err) << r.err.Message();
    got.append(reinterpret_cast<const char*>(rest.data()), r.n);
    EXPECT_EQ(got, text);
    EXPECT_TRUE(RunSync(d->Read(rest)).err);
}

TEST(Records, BadHeaderFailsTheRead) {
    tests::ConnPair p = tests::ConnectPair();
    auto [a, b] = recordPair(p);
    // The header announces 16 bytes, one below the minimum, and no body follows. The stream stays
    // open, so the read has to fail on the header alone; a reader that waited for the body would
    // hang here. The explicit size keeps the zero byte in the string.
    writeAll(*p.client, std::string("\x17\x03\x03\x00\x10", 5));
    std::vector<uint8_t> buf(100);
    EXPECT_EQ(RunSync(b->Read(buf)).err.Message(), "invalid header: [23 3 3 0 16]");
}

TEST(Records, XorMasksOnlyHeaders) {
    tests::ConnPair p = tests::ConnectPair();
    const Bytes key(96, 7), iv(16, 9);
    // The peer stream is left unset because this end is never read from. An OutSkip of 3 lets the
    // first three bytes through unmasked, and the record framing is followed from the fourth.
    auto out = std::make_shared<XorConn>(p.client, NewCTR(key, iv), CTR(), 3, 0);
    // Three skipped bytes, then two records of 20 and 30 body bytes.
    std::string stream = "abc";
    for (size_t n : {20u, 30u}) {
        stream += std::string("\x17\x03\x03\x00", 4) + char(n);
        stream += randomText(n);
    }
    writeAll(*out, stream);
    EXPECT_EQ(readN(*p.server, 3), "abc");
    const std::string masked = readN(*p.server, stream.size() - 3);
    EXPECT_NE(masked.substr(0, 3), "\x17\x03\x03");
    // In masked the second header starts at 25, after 5 header and 20 body bytes, and its body at
    // 30. In stream the same places lie 3 further on because of "abc".
    EXPECT_NE(masked.substr(25, 3), "\x17\x03\x03");
    EXPECT_EQ(masked.substr(5, 20), stream.substr(8, 20));  // bodies pass unchanged
    EXPECT_EQ(masked.substr(30, 30), stream.substr(33, 30));
    // The reading side with the same stream gives the records back.
    tests::ConnPair q = tests::ConnectPair();
    // InSkip is 0 because masked no longer contains "abc". A new CTR from the same key and iv
    // starts at the beginning of the key stream, as the writer's did; skipping or repeating even
    // one header byte would garble the headers after it.
    auto unmask = std::make_shared<XorConn>(q.server, CTR(), NewCTR(key, iv), 0, 0);
    writeAll(*q.client, masked);
    EXPECT_EQ(readN(*unmask, masked.size()), stream.substr(3));
}

// The keys come from a function, so they are made when a test runs and not when the parameters are
// registered.
struct Mode {
    const char* mode;
    std::vector<KeyPair> (*keys)();
    bool aes;
};

class Handshakes : public ::testing::TestWithParam<Mode> {};

TEST_P(Handshakes, FullThenResumed) {
    const Mode& m = GetParam();
    const std::vector<KeyPair> keys = m.keys();
    ServerInstancePtr server = *NewServer(setting(m.mode, "600s", keys, true));
    ClientInstancePtr client = *NewClient(setting(m.mode, "0rtt", keys, false));
    // The client asks for 0rtt but holds no ticket yet, so this first handshake is a full one; it
    // brings the ticket that the second one resumes with.
    Ends full = handshake(*client, *server, m.aes);
    ASSERT_TRUE(full.client) << full.client.Err().Message();
    ASSERT_TRUE(full.server) << full.server.Err().Message();
    // The server was not told which cipher to use, so it must have found the client's choice from
    // the hello.
    EXPECT_EQ((*full.server)->UseAES, m.aes);
    // The first record has to be consumed before exchange, which compares from the next byte on.
    EXPECT_EQ(readN(**full.server, 2), "hi");
    exchange(full);
    {
        std::shared_lock lock(client->RWLock);
        // For a 600-second window the ticket must last from about half of it to just short of the
        // whole, as the client measures it.
        const auto left = client->Expire - std::chrono::steady_clock::now();
        EXPECT_GT(left, std::chrono::seconds(290));
        EXPECT_LT(left, std::chrono::seconds(595));
    }

    Ends resumed = handshake(*client, *server, m.aes, "again");
    ASSERT_TRUE(resumed.client) << resumed.client.Err().Message();
    ASSERT_TRUE(resumed.server) << resumed.server.Err().Message();
    EXPECT_FALSE((*resumed.server)->PreWrite.empty());  // the 0-RTT answer waits for the first record
    EXPECT_EQ(readN(**resumed.server, 5), "again");
    exchange(resumed);
    for (auto& e : {&full, &resumed}) {
        (void)e->raw.client->Close();
        (void)e->raw.server->Close();
    }
    server->Close();
}

// Both key kinds alone, then chained in either order, with each cipher used twice. The index in
// the name keeps the two "random" cases apart, since test names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Encryption, Handshakes,
    ::testing::Values(Mode{"native", [] { return std::vector<KeyPair>{x25519Key()}; }, true},
                      Mode{"xorpub", [] { return std::vector<KeyPair>{mlkemKey()}; }, false},
                      Mode{"random",
                           [] {
                               return std::vector<KeyPair>{x25519Key(), mlkemKey()};
                           },
                           true},
                      Mode{"random",
                           [] {
                               return std::vector<KeyPair>{mlkemKey(), x25519Key()};
                           },
                           false}),
    [](const auto& info) { return std::string(info.param.mode) + std::to_string(info.index); });

// What the client sent on one connection, relayed to the server through a recorder.
TEST(ZeroRtt, ReplayIsRefused) {
    const std::vector<KeyPair> keys = {x25519Key()};
    ServerInstancePtr server = *NewServer(setting("random", "300-600", keys, true));
    ClientInstancePtr client = *NewClient(setting("random", "0rtt", keys, false));
    // Arms the client with a ticket. Without one, the Handshake below would be a full one and
    // would wait forever, as nobody answers on that pair.
    Ends full = handshake(*client, *server);
    ASSERT_TRUE(full.server);

    // The resumed hello and first record, as a listener on the path would see them.
    tests::ConnPair p = tests::ConnectPair();
    Result<CommonConnPtr> c = RunSync(client->Handshake(p.client));
    ASSERT_TRUE(c);
    // This write sends the hello and the first record together, so the single Read below can pick
    // up both.
    writeAll(**c, "once");
    std::vector<uint8_t> wire(4096);
    net::IoResult r = RunSync(p.server->Read(wire));
    ASSERT_FALSE(r.err);
    const std::string sent(wire.begin(), wire.begin() + ptrdiff_t(r.n));

    // The recorded bytes have not reached the server before, so the first pass is accepted and
    // shows that the recording is sound. The second pass sends the same bytes on a new connection
    // and must be refused, because the session remembers the keys it has seen.
    for (const char* want : {"", "replay detected"}) {
        tests::ConnPair q = tests::ConnectPair();
        writeAll(*q.client, sent);
        Result<CommonConnPtr> s = RunSync(server->Handshake(q.server));
        if (*want) {
            EXPECT_EQ(s.Err().Message(), want);
            EXPECT_TRUE(errors::Is(s.Err(), ErrReplayDetected));
        } else {
            ASSERT_TRUE(s) << s.Err().Message();
            EXPECT_EQ(readN(**s, 4), "once");
        }
    }
    server->Close();
}

TEST(ZeroRtt, UnknownTicketForcesFullHandshake) {
    const std::vector<KeyPair> keys = {mlkemKey()};
    ServerInstancePtr first = *NewServer(setting("native", "600s", keys, true));
    ClientInstancePtr client = *NewClient(setting("native", "0rtt", keys, false));
    ASSERT_TRUE(handshake(*client, *first).server);

    // Another server with the same key has never seen the ticket.
    ServerInstancePtr second = *NewServer(setting("native", "600s", keys, true));
    // The client cannot know that its ticket means nothing here, so its own side succeeds; it
    // learns of the refusal at its first Read.
    Ends e = handshake(*client, *second);
    ASSERT_TRUE(e.client);
    EXPECT_EQ(e.server.Err().Message(), "expired ticket");
    std::vector<uint8_t> buf(100);
    // This Read matters for what follows as well: it makes the client give up the ticket, so that
    // the next handshake is a full one.
    EXPECT_EQ(RunSync((*e.client)->Read(buf)).err.Message(), "new handshake needed");
    std::string noise;
    // 16 bytes went to the "random" and 5 to the header the client read: the rest is still there.
    (void)e.raw.server->Close();
    for (;;) {
        std::vector<uint8_t> b(4096);
        net::IoResult r = RunSync(e.raw.client->Read(b));
        noise.append(b.begin(), b.begin() + ptrdiff_t(r.n));
        if (r.err) break;
    }
    // The 21 bytes the client already took are added back, so the bounds apply to the whole
    // answer: 1279 to 2278 bytes.
    EXPECT_GE(noise.size() + 21, 1279u);
    EXPECT_LT(noise.size() + 21, 2279u);

    Ends again = handshake(*client, *second);
    ASSERT_TRUE(again.server) << again.server.Err().Message();
    EXPECT_TRUE((*again.server)->PreWrite.empty());  // a full handshake
    first->Close();
    second->Close();
}

// Counts the bytes read through it and notes the size of every write; tells when the first read
// starts.
class countingConn final : public net::Conn {
  public:
    explicit countingConn(net::ConnPtr c) : c_(std::move(c)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // Later reads skip this, so the event marks the first read and fires once.
        if (!reading.Fired()) reading.Fire();
        net::IoResult r = co_await c_->Read(p);
        received += r.n;
        co_return r;
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        // Notes the size asked for before the outcome is known, so a failed write would be counted
        // as well.
        writes.push_back(p.size());
        return c_->Write(p);
    }
    Error Close() override { return c_->Close(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
    size_t received = 0;
    std::vector<size_t> writes;
    runtime::Event reading;

  private:
    net::ConnPtr c_;
};

TEST(Refusals, NoDistinguishingAnswer) {
    const KeyPair x = x25519Key(), y = x25519Key(), k = mlkemKey();
    // An empty error here means that the text is not checked; the handshake must still fail. A
    // wrong first key shows when something sealed does not open, while a wrong second key is
    // noticed by its hash, as the first key has already worked.
    struct Case {
        const char* name;
        std::string server, client;
        std::string error;
    } cases[] = {
        {"wrong x25519 key", setting("native", "0", {x}, true), setting("native", "1rtt", {y}, false),
         "cipher: message authentication failed"},
        {"wrong ml-kem key", setting("xorpub", "0", {k}, true),
         setting("xorpub", "1rtt", {mlkemKey()}, false), "cipher: message authentication failed"},
        {"wrong second key", setting("native", "0", {x, k}, true),
         setting("native", "1rtt", {x, mlkemKey()}, false), "unexpected hash32: ["},
        {"other mode", setting("native", "0", {x}, true), setting("random", "1rtt", {x}, false), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerInstancePtr server = *NewServer(c.server);
        ClientInstancePtr client = *NewClient(c.client);
        tests::ConnPair p = tests::ConnectPair();
        auto srv = std::async(std::launch::async, [&] {
            Result<CommonConnPtr> s = RunSync(server->Handshake(p.server));
            // Closing is what ends the client's wait for an answer; otherwise its Handshake on the
            // main thread would not return.
            if (!s) (void)p.server->Close();
            return s;
        });
        auto counted = std::make_shared<countingConn>(p.client);
        Result<CommonConnPtr> cl = RunSync(client->Handshake(counted));
        Result<CommonConnPtr> s = srv.get();
        ASSERT_FALSE(s);
        if (!c.error.empty()) {
            EXPECT_EQ(s.Err().Message().substr(0, c.error.size()), c.error);
        }
        // The server wrote nothing: the client saw only the end of the stream.
        ASSERT_FALSE(cl);
        EXPECT_EQ(counted->received, 0u);
    }
}

// One X25519 key and the default padding: 1298 + P bytes in at most two pieces, the first 1298 plus
// the first padding length; a server key message that does not open fails the client.
TEST(Refusals, ClientHelloShapeAndForgedAnswer) {
    ClientInstancePtr client = *NewClient(setting("native", "1rtt", {x25519Key()}, false));
    tests::ConnPair p = tests::ConnectPair();
    auto counted = std::make_shared<countingConn>(p.client);
    auto cl = std::async(std::launch::async, [&] { return RunSync(client->Handshake(counted)); });
    // The forged answer is held back until the client has begun to read.
    counted->reading.WaitBlocking();
    writeAll(*p.server, randomText(1136));
    Result<CommonConnPtr> c = cl.get();
    EXPECT_EQ(c.Err().Message(), "cipher: message authentication failed");
    ASSERT_GE(counted->writes.size(), 1u);
    ASSERT_LE(counted->writes.size(), 2u);
    size_t total = 0;
    for (size_t n : counted->writes) total += n;
    // The fixed 1298 bytes are a 16-byte iv, a 32-byte client key, an 18-byte sealed length, and
    // 1216 bytes of key material with a 16-byte tag.
    EXPECT_GE(total, 1298u + 111);
    EXPECT_LT(total, 1298u + 4442);
    EXPECT_GE(counted->writes[0], 1298u + 111);
    EXPECT_LT(counted->writes[0], 1298u + 1111);
}

// The capture keeps what a handshake read until the first length opened, and no more after it.
TEST(Refusals, CaptureKeepsWhatAFailedHandshakeRead) {
    const std::vector<KeyPair> keys = {x25519Key()};
    ServerInstancePtr server = *NewServer(setting("native", "0", keys, true));
    // An iv, an X25519 key and a sealed length: 2 bytes with a 16-byte tag make the last 18.
    std::string junk = randomText(16 + 32 + 18);
    // Index 47 is the last byte of the key, which spans 16 to 47. If the key were refused, the
    // server would stop before the length and the capture would end 18 bytes short.
    junk[47] = char(junk[47] & 0x7F);  // a key the server accepts, so that it reads the length too
    tests::ConnPair p = tests::ConnectPair();
    writeAll(*p.client, junk);
    Bytes capture;
    EXPECT_EQ(RunSync(server->Handshake(p.server, &capture)).Err().Message(),
              "cipher: message authentication failed");
    EXPECT_EQ(std::string(capture.begin(), capture.end()), junk);

    ClientInstancePtr client = *NewClient(setting("native", "1rtt", keys, false));
    tests::ConnPair q = tests::ConnectPair();
    // The same capture goes in again, still holding the 66 bytes of junk, so it ends up empty only
    // if the successful handshake clears it.
    auto srv = std::async(std::launch::async, [&] { return RunSync(server->Handshake(q.server, &capture)); });
    ASSERT_TRUE(RunSync(client->Handshake(q.client)));
    ASSERT_TRUE(srv.get());
    EXPECT_TRUE(capture.empty());
}

TEST(ZeroRtt, RefusedWithoutWindow) {
    const std::vector<KeyPair> keys = {x25519Key()};
    ServerInstancePtr windowed = *NewServer(setting("native", "600", keys, true));
    ServerInstancePtr none = *NewServer(setting("native", "0", keys, true));
    ClientInstancePtr client = *NewClient(setting("native", "0rtt", keys, false));
    ASSERT_TRUE(handshake(*client, *windowed).server);
    // Both servers have the same key, so this one can open the hello and refuses the resumption
    // itself, with a message different from the one for an unknown ticket.
    EXPECT_EQ(handshake(*client, *none).server.Err().Message(), "0-RTT is not allowed");
    // A 1-RTT client never resumes, and a window of 0 hands out tickets that arm nothing.
    ClientInstancePtr once = *NewClient(setting("native", "1rtt", keys, false));
    ASSERT_TRUE(handshake(*once, *windowed).server);
    // The client has just been through a handshake with this server, yet the empty PreWrite shows
    // that the second one was full too.
    EXPECT_TRUE((*handshake(*once, *windowed).server)->PreWrite.empty());
    windowed->Close();
}

TEST(ZeroRtt, CleanupForgetsOldTickets) {
    const std::vector<KeyPair> keys = {x25519Key()};
    ServerInstancePtr server = *NewServer(setting("native", "120", keys, true));
    ClientInstancePtr client = *NewClient(setting("native", "0rtt", keys, false));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(handshake(*client, *server, true).server);
    int64_t minute = 0;
    {
        // Holds the lock for the checks alone; cleanup has to change the maps that RWLock guards,
        // so it must run after this scope ends.
        std::shared_lock lock(server->RWLock);
        ASSERT_EQ(server->Sessions.size(), 1u);  // the later ones resumed
        ASSERT_EQ(server->Lasts.size(), 1u);
        minute = server->Lasts.begin()->first;
    }
    // Lasts is keyed by Unix minute, while cleanup takes seconds. With minute 100, a run at 5940
    // is one minute early and keeps the session, and a run at 6005 falls within that minute and
    // must clear all three containers. Passing the time in spares the test a real wait.
    server->cleanup((minute - 1) * 60);
    EXPECT_EQ(server->Sessions.size(), 1u);
    server->cleanup(minute * 60 + 5);
    EXPECT_TRUE(server->Sessions.empty());
    EXPECT_TRUE(server->Tickets.empty());
    EXPECT_TRUE(server->Lasts.empty());
    server->Close();
}

}  // namespace
}  // namespace core::encryption
