// The Hysteria 2 inbound from its listeners-section mapping: what it refuses, and the running server
// carrying our outbound's stream and datagrams, refusing a wrong password, and showing its
// masquerade files (and nothing beside them) to a plain HTTP/3 client.

#include "core/engine/listener/inbound/hysteria2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>

#include "core/engine/adapter/outbound/hysteria2.h"
#include "core/engine/transport/hysteria2/obfs.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/utils/hex.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/tls_peers.h"

namespace core::listenerinbound {
namespace {

Result<std::shared_ptr<Hysteria2>> Hysteria2Of(const std::string& text) {
    Result<yaml::Value> v = yaml::Parse(text);
    if (!v) return v.Err();
    structure::Decoder d(
        {.TagKey = "inbound", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    Hysteria2Option option;
    if (Error err = d.Decode(*v, &option)) return err;
    return NewHysteria2(std::move(option));
}

const std::string kBase = "name: h\nlisten: 127.0.0.1\nport: 0\ncertificate: ''\nprivate-key: ''\n";

TEST(Hysteria2Inbound, Refusals) {
    struct Case {
        std::string extra;
        std::string want;
    } cases[] = {
        {"obfs: gecko\n", "missing obfs password"},
        {"obfs: Salamander\nobfs-password: x12345\n", "unknown obfs type: Salamander"},
        {"obfs: gecko\nobfs-password: x12345\nobfs-min-packet-size: 1300\n", "gecko: invalid packet size range"},
        {"masquerade: ftp://example.test/\n", "unknown masquerade URL scheme: ftp"},
        {"realm-opts: {enable: true, realm-id: r, stun-servers: [s]}\n",
         "create realm server: control server URL is required"},
    };
    for (const Case& c : cases) {
        auto in = Hysteria2Of(kBase + c.extra);
        ASSERT_TRUE(in) << in.Err().Message();
        Error err = (*in)->Listen(std::make_shared<tests::support::DirectTunnel>());
        ASSERT_TRUE(err) << c.want;
        EXPECT_EQ(err.Message(), c.want);
    }
    auto noCert = Hysteria2Of("name: h\nlisten: 127.0.0.1\nport: 0\n");
    ASSERT_FALSE(noCert);
    EXPECT_NE(noCert.Err().Message().find("certificate"), std::string::npos) << noCert.Err().Message();
}

net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

TEST(Hysteria2Inbound, OneSocketPerAddress) {
    uint16_t a = tests::support::FreeUDPPort(), b = tests::support::FreeUDPPort();
    while (b == a) b = tests::support::FreeUDPPort();
    auto in = Hysteria2Of(fmt::format("name: h\nlisten: 127.0.0.1\nport: '{},{}'\ncertificate: ''\nprivate-key: ''\n", a, b));
    ASSERT_TRUE(in) << in.Err().Message();
    ASSERT_FALSE((*in)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    EXPECT_EQ((*in)->Address(), fmt::format("127.0.0.1:{},127.0.0.1:{}", a, b));
    EXPECT_FALSE((*in)->Close());
    // Both sockets are free again once it returns.
    for (uint16_t p : {a, b}) {
        auto again = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:" + std::to_string(p));
        EXPECT_TRUE(again) << p;
        if (again) (void)(*again)->Close();
    }
}

TEST(Hysteria2Inbound, ServesOurOutboundAndItsMasquerade) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::TempDir site;
    std::filesystem::create_directories(site.Path() / "www" / "sub");
    std::ofstream(site.Path() / "www" / "index.html") << "<p>home</p>\n";
    std::ofstream(site.Path() / "www" / "sub" / "index.html") << "<p>sub</p>\n";
    std::ofstream(site.Path() / "secret.txt") << "outside\n";
    std::filesystem::create_symlink(site.Path() / "secret.txt", site.Path() / "www" / "link.txt");
    std::filesystem::create_symlink(site.Path() / "www" / "sub" / "index.html", site.Path() / "www" / "inner.html");

    auto in = Hysteria2Of(kBase + "users: {alice: right-pass}\nobfs: salamander\nobfs-password: sala-secret\n" +
                          "masquerade: file://" + (site.Path() / "www").string() + "\n");
    ASSERT_TRUE(in) << in.Err().Message();
    tests::support::LogLines logs;
    ASSERT_FALSE((*in)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    const std::string addr = (*in)->Address();
    EXPECT_EQ(logs.Count("Hysteria2[h] proxy listening at: " + addr), 1) << logs.All();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

    auto outbound = [&](std::string password) {
        adapter::outbound::Hysteria2Option o;
        o.Name = "c";
        o.Server = "127.0.0.1";
        o.Port = port;
        o.Password = std::move(password);
        o.Obfs = "salamander";
        o.ObfsPassword = "sala-secret";
        o.SkipCertVerify = true;
        auto c = adapter::outbound::NewHysteria2(std::move(o));
        if (!c) throw std::runtime_error(c.Err().Message());
        return *c;
    };
    auto client = outbound("right-pass");
    auto wrong = outbound("wrong-pass");
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        m->Host = "localhost";
        m->DstPort = origin.nginx->Port();
        Result<constant::ConnPtr> conn = co_await client->DialContext(runtime::Context::Background(), m);
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
        (void)(*conn)->Close();

        Result<constant::ConnPtr> refused = co_await wrong->DialContext(runtime::Context::Background(), m);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.Err().Message(), "authentication error, HTTP status code: 404");
        }
    });

    // A plain HTTP/3 client under the same obfuscation sees the site, and only what lies below it.
    auto pki = tests::support::MakeTestPki("ec", {"DNS:h.test"});
    ASSERT_TRUE(pki);
    struct Fetch {
        const char* path;
        int status;
        std::string body;
    } fetches[] = {
        {"/", 200, "<p>home</p>\n"},
        {"/sub/", 200, "<p>sub</p>\n"},
        {"/inner.html", 200, "<p>sub</p>\n"},
        {"/../secret.txt", 404, ""},
        {"/%2e%2e/secret.txt", 404, ""},
        {"/sub/..%2f..%2fsecret.txt", 404, ""},
        {"/link.txt", 404, ""},
        {"/missing", 404, ""},
    };
    runtime::RunSync([&]() -> runtime::Task<void> {
        quic::TlsConfig tls;
        tls.serverName = "h.test";
        tls.insecureSkipVerify = true;
        tls.alpn = {"h3"};
        quic::Config config;
        config.initialPacketSize = 1244;
        net::PacketConnPtr pc = hysteria2::NewSalamanderConn(Udp(), *hysteria2::Salamander::New("sala-secret"));
        auto target = net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port)));
        auto c = co_await quic::Dial(nullptr, pc, target, tls, config);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        auto h3 = co_await http3::NewClientConn(*c);
        EXPECT_TRUE(h3);
        if (!h3) co_return;
        for (const Fetch& f : fetches) {
            http3::Request req;
            req.Authority = "h.test";
            req.Path = f.path;
            auto r = co_await (*h3)->RoundTrip(nullptr, req);
            EXPECT_TRUE(r) << f.path;
            if (!r) continue;
            EXPECT_EQ(r->StatusCode, f.status) << f.path;
            if (f.status == 200) EXPECT_EQ(r->Body, f.body) << f.path;
            EXPECT_EQ(r->Body.find("outside"), std::string::npos) << f.path;
        }
        (void)(*c)->CloseWithError(0, "");
        (void)co_await (*c)->Done();
    });
    EXPECT_FALSE((*in)->Close());
}

// A site behind the masquerade: nginx over http, and an https upstream whose certificate the
// system's roots do not vouch for, which gives 502.
// A page whose script fetches `blob` and shows its SHA-256 and size.
std::string DigestPage(const std::string& blob) {
    return "<!doctype html><body>loading<script>\n"
           "fetch('" + blob + "').then(r => r.arrayBuffer()).then(async b => {\n"
           "  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', b));\n"
           "  document.body.textContent = 'sha256:' + Array.from(d, x => x.toString(16).padStart(2, '0')).join('') +\n"
           "      ' size:' + b.byteLength;\n"
           "});\n</script></body>\n";
}

std::string DigestText(const std::string& blob) {
    std::array<uint8_t, 32> digest;
    crypto::Digest(crypto::Hash::SHA256, {std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                   digest.data());
    return "sha256:" + utils::EncodeHex(digest) + " size:" + std::to_string(blob.size());
}

// What a browser meets: chromium, with QUIC forced for the server's origin and the test key pinned,
// loads a masquerade page over HTTP/3 (the server has no TCP port), whose script fetches a binary
// file: from a file root, and from nginx behind an http: masquerade.
TEST(Hysteria2Inbound, ChromiumLoadsTheMasqueradeOverQUIC) {
    if (::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium missing";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto pki = tests::support::MakeTestPki("ec", {"DNS:h.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki);
    tests::support::TempDir site;
    std::filesystem::create_directories(site.Path() / "www");
    std::string blob(300 * 1024, '\0');
    std::mt19937 draw(7);
    for (char& c : blob) c = char(draw());
    std::ofstream(site.Path() / "www" / "blob.bin", std::ios::binary) << blob;
    std::ofstream(site.Path() / "www" / "index.html") << DigestPage("/blob.bin");
    std::ofstream(origin.root.Path() / "hy-digest.html") << DigestPage("/page.bin");

    // The leaf's public key pinned by its SPKI digest, which is what chromium accepts over QUIC.
    std::string spki;
    {
        const std::string cmd = "openssl x509 -in '" + pki->certPath.string() +
                                "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary |"
                                " base64";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) spki += buf;
        ASSERT_EQ(::pclose(p), 0) << spki;
    }
    while (!spki.empty() && spki.back() == '\n') spki.pop_back();
    auto quoted = [](const std::string& pem) {
        std::string out = "\"";
        for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out + "\"";
    };
    struct Row {
        std::string masquerade, path, want;
    } rows[] = {
        {"file://" + (site.Path() / "www").string(), "/", DigestText(blob)},
        {fmt::format("http://127.0.0.1:{}/", origin.nginx->Port()), "/hy-digest.html", DigestText(origin.page)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.masquerade);
        auto in = Hysteria2Of(fmt::format("name: h\nlisten: 127.0.0.1\nport: 0\ncertificate: {}\nprivate-key: {}\n"
                                          "users: {{alice: pass}}\nmasquerade: {}\n",
                                          quoted(pki->certPem), quoted(pki->keyPem), row.masquerade));
        ASSERT_TRUE(in) << in.Err().Message();
        Error listened = (*in)->Listen(std::make_shared<tests::support::DirectTunnel>());
        ASSERT_FALSE(listened) << listened.Message();
        const std::string addr = (*in)->Address();
        tests::support::TempDir profile;
        const std::string cmd = fmt::format(
            "timeout 90 chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir='{}' "
            "--enable-quic --origin-to-force-quic-on={} --ignore-certificate-errors-spki-list={} "
            "--virtual-time-budget=20000 --dump-dom 'https://{}{}' 2>/dev/null",
            profile.Path().string(), addr, spki, addr, row.path);
        std::string dom;
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
        ::pclose(p);
        EXPECT_NE(dom.find(row.want), std::string::npos) << cmd << "\n" << dom;
        EXPECT_FALSE((*in)->Close());
    }
}

TEST(Hysteria2Inbound, ProxyMasquerades) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto pki = tests::support::MakeTestPki("ec", {"DNS:h.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki);
    auto untrusted = tests::support::OpenSSLServer::Start(*pki, {});
    ASSERT_TRUE(untrusted) << untrusted.Err().Message();
    struct Row {
        std::string url, path;
        int status;
        std::string body;
    } rows[] = {
        {fmt::format("http://127.0.0.1:{}/", origin.nginx->Port()), "/page.bin", 200, origin.page},
        {fmt::format("https://127.0.0.1:{}/", (*untrusted)->Port()), "/", 502, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        auto in = Hysteria2Of(kBase + "masquerade: " + row.url + "\n");
        ASSERT_TRUE(in) << in.Err().Message();
        ASSERT_FALSE((*in)->Listen(std::make_shared<tests::support::DirectTunnel>()));
        const std::string addr = (*in)->Address();
        runtime::RunSync([&]() -> runtime::Task<void> {
            quic::TlsConfig tls;
            tls.serverName = "h.test";
            tls.insecureSkipVerify = true;
            tls.alpn = {"h3"};
            auto target = net::UDPAddr(*netip::ParseAddrPort(addr));
            auto c = co_await quic::Dial(nullptr, Udp(), target, tls, {});
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            auto h3 = co_await http3::NewClientConn(*c);
            EXPECT_TRUE(h3);
            if (!h3) co_return;
            http3::Request req;
            req.Authority = "h.test";
            req.Path = row.path;
            auto r = co_await (*h3)->RoundTrip(nullptr, req);
            EXPECT_TRUE(r);
            if (r) {
                EXPECT_EQ(r->StatusCode, row.status);
                EXPECT_TRUE(r->Body == row.body) << r->Body.size();
            }
            (void)(*c)->CloseWithError(0, "");
            (void)co_await (*c)->Done();
        });
        EXPECT_FALSE((*in)->Close());
    }
}

}  // namespace
}  // namespace core::listenerinbound
