// Our VLESS outbound against our VLESS server through the encryption layer alone (no TLS): a page
// byte for byte over full and resumed (0-RTT) handshakes in each mode, a resumed connection
// replayed and a client with a wrong key refused without an answer, and the settings both ends
// refuse.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/mlkem/mlkem.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/vless/vless.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/vmess_peers.h"

namespace core::vlesslistener::encryptiontest {
namespace {

constexpr const char* kUUID = tests::support::kVmessTestUUID;

// The unpadded URL alphabet has no dot, so keys can be joined into the dot-separated settings
// without ambiguity. A 32-byte key becomes 43 characters.
std::string b64(const std::vector<uint8_t>& b) {
    return base64::Encode(base64::Encoding::kRawURL, {reinterpret_cast<const char*>(b.data()), b.size()});
}

// The server's and the client's texts of one X25519 key and one ML-KEM-768 key.
struct Keys {
    std::string x25519Private, x25519Public, mlkemSeed, mlkemPublic;
    Keys() {
        // Both pairs are random for each Keys object. The server's settings get the X25519 private
        // key and the 64-byte ML-KEM seed; the client's get the public keys derived from them
        // here.
        std::vector<uint8_t> priv = crypto::RandomBytes(32), seed = crypto::RandomBytes(64);
        x25519Private = b64(priv);
        x25519Public = b64(crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, priv)->PublicKey());
        mlkemSeed = b64(seed);
        mlkemPublic = b64(mlkem::DecapsulationKey::FromSeed(std::span<const uint8_t, 64>(seed.data(), 64))
                              .EncapsulationKey());
    }
};

// The function returns a value, so it can't use ASSERT: a failed start is recorded and null is
// returned, which callers must check before using the listener.
std::shared_ptr<Listener> startServer(const std::string& decryption,
                                      const std::shared_ptr<tests::support::DirectTunnel>& tunnel) {
    VlessServer config;
    config.Listen = "127.0.0.1:0";
    // The user has no flow, and client() below sets none either, so the encryption layer is tested
    // without Vision.
    config.Users = {{"alice", kUUID, ""}};
    config.Decryption = decryption;
    auto l = New(std::move(config), sslistener::NewPlainListenConfig(), tunnel);
    EXPECT_TRUE(l) << l.Err().Message();
    return l ? *l : nullptr;
}

// The Result is passed on unchecked, because one test needs the error of a refused setting.
Result<std::shared_ptr<adapter::outbound::Vless>> client(uint16_t port, const std::string& encryption) {
    adapter::outbound::VlessOption o;
    o.Name = "v";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = kUUID;
    o.Encryption = encryption;
    return adapter::outbound::NewVless(std::move(o));
}

constant::MetadataPtr meta(uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr("127.0.0.1");
    m->DstPort = port;
    m->NetWork = constant::NetWork::TCP;
    return m;
}

// Runs one request to its end on a loop and blocks until then. A failed dial comes back as text
// beginning with "dial: ", so it can never equal the page, and a test can still search it for the
// reason.
std::string getPage(adapter::outbound::Vless& v, uint16_t port) {
    return runtime::RunSync([&]() -> Task<std::string> {
        Result<constant::ConnPtr> conn = co_await v.DialContext(runtime::Context::Background(), meta(port));
        if (!conn) co_return "dial: " + conn.Err().Message();
        std::string body = co_await tests::support::HttpGetBody(**conn, "/page.bin");
        (void)(*conn)->Close();
        co_return body;
    });
}

TEST(VlessEncryption, PageThroughEachMode) {
    const Keys k;
    const std::string page = tests::PatternBody(300000);
    tests::HttpOrigin origin(page);
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    // The second field is the server's window and the third the client's wish. The first case
    // keeps to full handshakes, the other two allow resumption, and the last one adds the second
    // key.
    struct Case {
        const char* mode;
        const char* serverWindow;
        const char* clientRtt;
        bool twoKeys;
    } cases[] = {
        {"native", "0", "1rtt", false},
        {"xorpub", "600s", "0rtt", false},
        {"random", "300-600s", "0rtt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string head = std::string("mlkem768x25519plus.") + c.mode + ".";
        std::string server = head + c.serverWindow + "." + k.x25519Private;
        std::string encryption = head + c.clientRtt + "." + k.x25519Public;
        // The extra key is appended in the same place on both sides. The server's text then reads
        // "mlkem768x25519plus.random.300-600s." followed by the X25519 private key, a dot and the
        // ML-KEM seed.
        if (c.twoKeys) {
            server += "." + k.mlkemSeed;
            encryption += "." + k.mlkemPublic;
        }
        std::shared_ptr<Listener> l = startServer(server, tunnel);
        ASSERT_TRUE(l);
        // One client object makes both requests; a new one for each page would have no earlier
        // handshake to resume.
        auto v = client(l->AddrList().at(0)->AddrPort()->Port(), encryption);
        ASSERT_TRUE(v) << v.Err().Message();
        // The second page goes over a resumed handshake where the client asks for one.
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(getPage(**v, origin.Port()) == page) << "page " << i;
        (void)l->Close();
    }
}

Task<Result<net::ConnPtr>> dial(uint16_t port) {
    co_return co_await net::Dialer().DialContext(runtime::Context::Background(), "tcp",
                                                 "127.0.0.1:" + std::to_string(port));
}

TEST(VlessEncryption, ReplayedResumptionGetsNoAnswer) {
    const Keys k;
    const std::string page = tests::PatternBody(20000);
    tests::HttpOrigin origin(page);
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    std::shared_ptr<Listener> l = startServer("mlkem768x25519plus.native.600s." + k.x25519Private, tunnel);
    ASSERT_TRUE(l);
    const uint16_t port = l->AddrList().at(0)->AddrPort()->Port();

    // A relay in front of the server that keeps what the client sent on each connection.
    std::mutex mu;
    std::vector<std::string> sent;  // guarded by mu
    tests::LoopbackServer relay([&](net::ConnPtr conn, tests::LoopbackServer& s) -> Task<void> {
        Result<net::ConnPtr> up = co_await dial(port);
        if (!up) co_return;
        s.Track(*up);
        size_t index = 0;
        {
            std::lock_guard lock(mu);
            // An index is kept, not a reference, because a later connection's emplace_back may
            // move the strings to new storage.
            index = sent.size();
            sent.emplace_back();
        }
        // The server's answers are copied by a separate task while this one handles the other
        // direction. The connections are parameters, not captures: parameters live in the
        // coroutine's frame, whereas captures would vanish with the temporary lambda.
        runtime::Spawn([](net::ConnPtr to, net::ConnPtr from) -> Task<void> {
            (void)co_await net::Copy(to, from);
            (void)to->Close();
        }(conn, *up));
        std::vector<uint8_t> b(16384);
        for (;;) {
            net::IoResult r = co_await conn->Read(b);
            {
                std::lock_guard lock(mu);
                // Bytes are recorded before the error is looked at, so data arriving together with
                // the end of the stream is kept too.
                sent[index].append(reinterpret_cast<const char*>(b.data()), r.n);
            }
            // After the client's end only the sending side towards the server is closed, which
            // leaves the answer free to finish.
            if (r.err || (co_await (*up)->Write({b.data(), r.n})).err) break;
        }
        (void)(*up)->CloseWrite();
    });
    auto v = client(relay.Port(), "mlkem768x25519plus.native.0rtt." + k.x25519Public);
    ASSERT_TRUE(v);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(getPage(**v, origin.Port()) == page) << "page " << i;

    std::string resumed;
    {
        std::lock_guard lock(mu);
        // Each page took its own connection: sent[0] holds the full handshake and sent[1] the
        // resumed one.
        ASSERT_EQ(sent.size(), 2u);
        resumed = sent[1];
    }
    // The resumed hello (iv, the client key, the sealed length and ticket) and then a record.
    ASSERT_GT(resumed.size(), 16u + 32 + 50 + 5);
    // The hello fills 16 + 32 + 50 = 98 bytes, so the first record starts at offset 98. These
    // three bytes open a TLS application data record, and finding them there confirms that the
    // recording really is a resumed hello.
    EXPECT_EQ(resumed.substr(98, 3), "\x17\x03\x03");
    std::string answer = runtime::RunSync([&]() -> Task<std::string> {
        // The replay goes straight to the server's port, past the relay, and sends exactly the
        // recorded bytes.
        Result<net::ConnPtr> c = co_await dial(port);
        if (!c) co_return "dial: " + c.Err().Message();
        (void)co_await (*c)->Write({reinterpret_cast<const uint8_t*>(resumed.data()), resumed.size()});
        std::string got;
        std::vector<uint8_t> b(4096);
        // Reading goes on until the server ends the connection, so whatever it might send first is
        // collected.
        for (;;) {
            net::IoResult r = co_await (*c)->Read(b);
            got.append(reinterpret_cast<const char*>(b.data()), r.n);
            if (r.err) break;
        }
        (void)(*c)->Close();
        co_return got;
    });
    // A failed dial would return its own text, so an empty string also shows that the server was
    // reached.
    EXPECT_EQ(answer, "");
    (void)l->Close();
}

TEST(VlessEncryption, WrongKeyAndSettingsRefused) {
    const Keys k, other;
    tests::HttpOrigin origin("never");
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    std::shared_ptr<Listener> l = startServer("mlkem768x25519plus.random.600s." + k.mlkemSeed, tunnel);
    ASSERT_TRUE(l);
    const uint16_t port = l->AddrList().at(0)->AddrPort()->Port();
    // The other key is well formed, so the client is built without complaint; the mismatch shows
    // only during the handshake.
    auto stranger = client(port, "mlkem768x25519plus.random.0rtt." + other.mlkemPublic);
    ASSERT_TRUE(stranger);
    EXPECT_NE(getPage(**stranger, origin.Port()).find("connect error"), std::string::npos);
    (void)l->Close();

    // Without a key part the setting is refused while the client is built, before any connection.
    EXPECT_EQ(client(port, "mlkem768x25519plus.native.0rtt").Err().Message(),
              "invaild vless encryption value: mlkem768x25519plus.native.0rtt");
    VlessServer bad;
    bad.Listen = "127.0.0.1:0";
    // "1rtt" is a client's word; in this place the server expects a window such as "0" or "600s".
    bad.Decryption = "mlkem768x25519plus.native.1rtt." + k.x25519Private;
    // New takes its config by value, so bad stays intact for the comparison below.
    auto refused = New(bad, sslistener::NewPlainListenConfig(), tunnel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Err().Message(), "invaild vless decryption value: " + bad.Decryption);
}

}  // namespace
}  // namespace core::vlesslistener::encryptiontest
