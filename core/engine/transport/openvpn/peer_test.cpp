// The client against Debian's openvpn server in a network namespace: handshakes over UDP and TCP
// with each control wrapping and data cipher, then a page and a UDP echo through the tunnel.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/transport/openvpn/client.h"
#include "platform/netstack/netstack.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/netns/netns.h"
#include "tests/support/peer.h"

namespace core::openvpn {
namespace {

using runtime::RunSync;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
Bytes FileBytes(const fs::path& p) {
    const std::string s = ReadFile(p);
    return Bytes(s.begin(), s.end());
}

struct Row {
    const char* name;
    const char* proto;     // "udp" or "tcp"
    const char* wrapping;  // "tls-auth", "tls-crypt", "tls-crypt-v2" or ""
    const char* cipher;
    const char* auth = "SHA256";
    const char* topology = "subnet";
    bool lzo = false;
    bool password = false;
    const char* extra = "";  // more server configuration
};

// openvpn in the server namespace at 10.201.88.2:1194 (tunnel 10.8.0.1), nginx on port 8080 and a
// UDP echo on port 7 behind it.
class OpenVPNPeer : public ::testing::Test {
  protected:
    static constexpr const char* kServer = "10.201.88.2";

    void SetUp() override {
        if (std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
        for (const char* tool : {"/usr/sbin/openvpn", "/usr/sbin/nginx", "/usr/bin/openssl"}) {
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool << " (openvpn, nginx, openssl)";
        }
        topo_ = std::make_unique<tests::netns::Topology>();
        topo_->AddLink({{"10.201.88.1/24"}, {"10.201.88.2/24"}});
        MakePKI();
        const fs::path www = dir_.Path() / "nginx";
        fs::create_directories(www / "logs");
        fs::create_directories(dir_.Path() / "www");
        std::ofstream(dir_.Path() / "www" / "index.html") << tests::PatternBody(kPage);
        std::ofstream(www / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (www / "nginx.pid").string()
            << ";\nerror_log " << (www / "logs/error.log").string()
            << " warn;\nevents { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  client_body_temp_path " << (www / "body").string()
            << ";\n  server {\n    listen 8080;\n    root " << (dir_.Path() / "www").string()
            << ";\n  }\n}\n";
        auto n = tests::support::Process::Start(
            {"/usr/sbin/ip", "netns", "exec", topo_->Server().Name(), "/usr/sbin/nginx", "-p", www.string(),
             "-c", (www / "nginx.conf").string(), "-e", (www / "logs/error.log").string()},
            (www / "logs/stdout.log").string());
        ASSERT_TRUE(n) << n.Err().Message();
        nginx_ = std::move(*n);
        {
            tests::netns::ScopedEnter inServer(topo_->Server());
            ASSERT_TRUE(nginx_.WaitListening(8080, std::chrono::seconds(30))) << "nginx did not start";
            echoFd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(7);
            ASSERT_EQ(::bind(echoFd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
        echo_ = std::thread([fd = echoFd_] {
            char buf[2048];
            for (;;) {
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (got <= 0) return;
                ::sendto(fd, buf, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        core::runtime::Shutdown();
        enter_ = std::make_unique<tests::netns::ScopedEnter>(topo_->Client());
    }
    void TearDown() override {
        if (enter_) {
            core::runtime::Shutdown();
            enter_.reset();
        }
        if (echoFd_ >= 0) ::shutdown(echoFd_, SHUT_RDWR);
        if (echo_.joinable()) echo_.join();
        if (echoFd_ >= 0) ::close(echoFd_);
        server_.Stop();
        nginx_.Stop();
        topo_.reset();
    }

    void Openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        tests::ProgramResult r = tests::RunProgram(args, std::chrono::seconds(60));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void Openvpn(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/openvpn");
        tests::ProgramResult r = tests::RunProgram(args, std::chrono::seconds(60));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // A CA, a server certificate for server authentication and a client certificate, EC keys.
    void MakePKI() {
        const fs::path d = dir_.Path();
        auto p = [&](const char* f) { return (d / f).string(); };
        Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj", "/CN=test ca"});
        std::ofstream(d / "server.ext")
            << "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyAgreement\n";
        std::ofstream(d / "client.ext")
            << "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature,keyAgreement\n";
        for (const char* who : {"server", "client"}) {
            const std::string w = who;
            Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     (d / (w + ".key")).string(), "-out", (d / (w + ".csr")).string(), "-subj", "/CN=" + w});
            Openssl({"x509", "-req", "-in", (d / (w + ".csr")).string(), "-CA", p("ca.crt"), "-CAkey",
                     p("ca.key"), "-CAcreateserial", "-out", (d / (w + ".crt")).string(), "-days", "2",
                     "-extfile", (d / (w + ".ext")).string()});
        }
        Openvpn({"--genkey", "secret", p("static.key")});
        Openvpn({"--genkey", "tls-crypt-v2-server", p("v2server.key")});
        Openvpn({"--tls-crypt-v2", p("v2server.key"), "--genkey", "tls-crypt-v2-client", p("v2client.key")});
        std::ofstream(d / "verify.sh") << "#!/bin/sh\n"
                                          "user=$(sed -n 1p \"$1\"); pass=$(sed -n 2p \"$1\")\n"
                                          "[ \"$user\" = alice ] && [ \"$pass\" = wonderland ]\n";
        fs::permissions(d / "verify.sh", fs::perms::owner_all);
    }

    void StartServer(const Row& r) {
        server_.Stop();
        const fs::path d = dir_.Path();
        const std::string log = (d / "openvpn.log").string();
        fs::remove(log);
        std::ofstream c(d / "server.conf");
        c << "dev tun\ndev-type tun\nlocal " << kServer << "\nport 1194\nproto "
          << (std::string(r.proto) == "udp" ? "udp4" : "tcp4-server") << "\n"
          << "ca " << (d / "ca.crt").string() << "\ncert " << (d / "server.crt").string() << "\nkey "
          << (d / "server.key").string() << "\ndh none\n"
          << "topology " << r.topology << "\nserver 10.8.0.0 255.255.255.0\n"
          << "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-128-CBC\nauth " << r.auth << "\n"
          << "verb 4\nduplicate-cn\n"
          << "push \"dhcp-option DNS 10.8.0.1\"\n";
        const std::string w = r.wrapping;
        if (w == "tls-auth") c << "tls-auth " << (d / "static.key").string() << " 0\n";
        if (w == "tls-crypt") c << "tls-crypt " << (d / "static.key").string() << "\n";
        if (w == "tls-crypt-v2") c << "tls-crypt-v2 " << (d / "v2server.key").string() << "\n";
        if (r.lzo) c << "comp-lzo yes\nallow-compression yes\n";
        if (r.password) {
            c << "script-security 2\nauth-user-pass-verify " << (d / "verify.sh").string()
              << " via-file\nverify-client-cert none\nusername-as-common-name\nauth-gen-token\ntmp-dir "
              << d.string() << "\n";
        }
        c << r.extra;
        c.close();
        auto p =
            tests::support::Process::Start({"/usr/sbin/ip", "netns", "exec", topo_->Server().Name(),
                                            "/usr/sbin/openvpn", "--config", (d / "server.conf").string()},
                                           log);
        ASSERT_TRUE(p) << p.Err().Message();
        server_ = std::move(*p);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ReadFile(log).find("Initialization Sequence Completed") == std::string::npos) {
            ASSERT_TRUE(server_.Running()) << "openvpn ended:\n" << ReadFile(log);
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "openvpn did not start:\n" << ReadFile(log);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ClientConfig ConfigFor(const Row& r) {
        const fs::path d = dir_.Path();
        ClientConfig c;
        c.RemoteHost = kServer;
        c.RemotePort = 1194;
        c.Proto = r.proto;
        c.Cipher = r.cipher;
        c.Auth = r.auth;
        c.CA = FileBytes(d / "ca.crt");
        if (r.password) {
            c.Username = "alice";
            c.Password = "wonderland";
        } else {
            c.Cert = FileBytes(d / "client.crt");
            c.Key = FileBytes(d / "client.key");
        }
        const std::string w = r.wrapping;
        if (w == "tls-auth") {
            c.TLSAuth = FileBytes(d / "static.key");
            c.KeyDirection = "1";
        }
        if (w == "tls-crypt") c.TLSCrypt = FileBytes(d / "static.key");
        if (w == "tls-crypt-v2") c.TLSCryptV2 = FileBytes(d / "v2client.key");
        if (r.lzo) c.CompLZO = "yes";
        return c;
    }

    std::string ServerLog() { return ReadFile(dir_.Path() / "openvpn.log"); }

    static constexpr size_t kPage = 300000;
    std::unique_ptr<tests::netns::Topology> topo_;
    std::unique_ptr<tests::netns::ScopedEnter> enter_;
    tests::support::TempDir dir_;
    tests::support::Process nginx_, server_;
    int echoFd_ = -1;
    std::thread echo_;
};

// The client's packets to and from a userspace stack at the pushed addresses.
struct Tunnel {
    ClientPtr client;
    platform::netstack::TunnelPtr stack;
    ContextPtr ctx;
    runtime::CancelFunc cancel;
    std::shared_ptr<runtime::Event> up = std::make_shared<runtime::Event>(),
                                    down = std::make_shared<runtime::Event>();

    void Start() {
        std::tie(ctx, cancel) = runtime::WithCancel(runtime::Context::Background());
        runtime::Spawn([](ClientPtr c, platform::netstack::TunnelPtr s, ContextPtr ctx,
                          std::shared_ptr<runtime::Event> done) -> Task<void> {
            std::vector<uint8_t> buf(65536);
            std::span<uint8_t> bufs[1] = {buf};
            size_t sizes[1] = {0};
            for (;;) {
                Result<size_t> n = co_await s->Read(bufs, sizes, 0);
                if (!n || ctx->Done()) break;
                if (Error err =
                        co_await c->WriteIPPacket(ctx, std::span<const uint8_t>(buf.data(), sizes[0])))
                    break;
            }
            done->Fire();
        }(client, stack, ctx, up));
        runtime::Spawn([](ClientPtr c, platform::netstack::TunnelPtr s, ContextPtr ctx,
                          std::shared_ptr<runtime::Event> done) -> Task<void> {
            for (;;) {
                Result<Bytes> p = co_await c->ReadIPPacket(ctx);
                if (!p) break;
                std::span<uint8_t> bufs[1] = {*p};
                (void)s->Write(bufs, 0);
            }
            done->Fire();
        }(client, stack, ctx, down));
    }
    Task<void> Stop() {
        cancel();
        client->Close();
        stack->Close();
        co_await up->Wait();
        co_await down->Wait();
    }
};

Task<Result<ClientPtr>> Dial(const ClientConfig* cfg) {
    const std::string network = cfg->Proto == "udp" ? "udp" : "tcp";
    Result<net::ConnPtr> conn =
        co_await dialer::DialContext(runtime::Context::Background(), network, RemoteAddress(*cfg));
    if (!conn) co_return conn.Err();
    PacketIOPtr io = cfg->Proto == "udp" ? NewDatagramPacketIO(*conn) : NewTCPPacketIO(*conn);
    co_return NewClient(cfg, io);
}

Task<std::string> HttpGet(net::ConnPtr c) {
    const std::string req = "GET /index.html HTTP/1.0\r\nHost: 10.8.0.1\r\n\r\n";
    co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    std::string all;
    std::vector<uint8_t> buf(16384);
    for (;;) {
        net::IoResult r = co_await c->Read(buf);
        all.append(reinterpret_cast<char*>(buf.data()), r.n);
        if (r.err) break;
    }
    const size_t body = all.find("\r\n\r\n");
    co_return body == std::string::npos ? std::string() : all.substr(body + 4);
}

TEST_F(OpenVPNPeer, HandshakesAndCarriesPagesAndDatagrams) {
    const Row rows[] = {
        {"udp, tls-auth, AES-256-GCM, net30", "udp", "tls-auth", "AES-256-GCM", "SHA1", "net30"},
        {"tcp, tls-crypt, CHACHA20-POLY1305", "tcp", "tls-crypt", "CHACHA20-POLY1305"},
        {"udp, tls-crypt-v2, AES-128-CBC with SHA1, comp-lzo", "udp", "tls-crypt-v2", "AES-128-CBC", "SHA1",
         "subnet", true},
        {"tcp, password and token", "tcp", "", "AES-256-GCM", "SHA256", "subnet", false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::unique_ptr<tests::netns::ScopedEnter> back;
            StartServer(r);
        }
        ClientConfig cfg = ConfigFor(r);
        ASSERT_FALSE(Prepare(&cfg)) << Prepare(&cfg).Message();
        RunSync([&]() -> Task<void> {
            Result<ClientPtr> c = co_await Dial(&cfg);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            auto [hctx, hcancel] =
                runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(60));
            Result<PushReply> push = co_await (*c)->Handshake(hctx);
            hcancel();
            EXPECT_TRUE(push) << push.Err().Message() << "\n" << ServerLog();
            if (!push) {
                (*c)->Close();
                co_return;
            }
            EXPECT_FALSE(push->Prefixes.empty()) << push->Raw;
            if (push->Prefixes.empty()) co_return;
            if (std::string(r.topology) == "net30") {
                EXPECT_EQ(push->Prefixes[0].Bits(), 32);
            } else {
                EXPECT_EQ(push->Prefixes[0].Bits(), 24);
            }
            if (r.password) {
                EXPECT_TRUE(std::get<2>(push->AuthToken()));
            }
            Result<platform::netstack::TunnelPtr> stack =
                platform::netstack::NewTunnel({.prefixes = push->Prefixes, .mtu = 1400});
            EXPECT_TRUE(stack);
            if (!stack) co_return;
            Tunnel t{*c, *stack};
            t.Start();
            Result<net::ConnPtr> conn = co_await t.stack->DialTCP(
                runtime::Context::Background(), {}, netip::AddrPort(*netip::ParseAddr("10.8.0.1"), 8080));
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (conn) {
                EXPECT_EQ(co_await HttpGet(*conn), tests::PatternBody(kPage));
                (*conn)->Close();
            }
            const netip::AddrPort echo(*netip::ParseAddr("10.8.0.1"), 7);
            Result<net::PacketConnPtr> pc =
                co_await t.stack->DialUDP(runtime::Context::Background(), {}, echo);
            EXPECT_TRUE(pc) << pc.Err().Message();
            if (pc) {
                const std::string hello = "hello through the tunnel";
                (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
                co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()},
                                        net::UDPAddr(echo));
                std::vector<uint8_t> buf(2048);
                net::ReadFromResult rr = co_await (*pc)->ReadFrom(buf);
                EXPECT_FALSE(rr.err) << rr.err.Message();
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), rr.n), hello);
                (*pc)->Close();
            }
            co_await t.Stop();
        });
    }
}

}  // namespace
}  // namespace core::openvpn
