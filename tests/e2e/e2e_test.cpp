// The whole road as a user drives it: the real core started through its pipe, a configuration
// written as a user writes it, and Debian's programs on loopback as the other ends (curl as the
// browser, nginx as the web, ss-server as the remote proxy, dnsmasq as the upstream resolver).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/engine/common/stdtls/stdtls.h"
#include "tests/support/caddy.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/doq/doq_front.h"
#include "tests/support/eventually.h"
#include "tests/support/gost/gost_relay.h"
#include "tests/support/held_download.h"
#include "tests/support/hysteria/hysteria_server.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/socks_udp.h"
#include "tests/support/sshd.h"
#include "tests/support/ssr/ssr_server.h"
#include "tests/support/tls_peers.h"

namespace {

using namespace std::chrono_literals;
using tests::support::CoreClient;
using tests::support::CurlRun;
using tests::support::FreePort;
using tests::support::FreeUDPPort;
using tests::support::HeldDownload;
using tests::support::SocksUdpRoundTrip;
using tests::support::TempDir;
using json = nlohmann::json;

constexpr const char* kSsMethod = "aes-256-gcm";
constexpr const char* kSsPassword = "e2e-pass";
constexpr size_t kBigSize = 4 << 20;

void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A socket of the type on 127.0.0.1, on a port the kernel picks; that port goes to port.
int boundLoopback(int type, uint16_t& port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A UDP server on 127.0.0.1 that sends each datagram back, on a thread of its own.
class UdpEcho {
  public:
    UdpEcho() {
        fd_ = boundLoopback(SOCK_DGRAM, port_);
        thread_ = std::thread([this] {
            std::vector<char> buf(65536);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                sockaddr_in from{};
                socklen_t fl = sizeof(from);
                ssize_t n =
                    ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n > 0) ::sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A TCP server on 127.0.0.1 that sends back what each connection brings, a thread per connection.
class TcpEcho {
  public:
    TcpEcho() {
        fd_ = boundLoopback(SOCK_STREAM, port_);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                std::lock_guard g(mu_);
                conns_.emplace_back([c] {
                    std::vector<char> buf(65536);
                    for (;;) {
                        ssize_t n = ::read(c, buf.data(), buf.size());
                        if (n <= 0) break;
                        for (ssize_t off = 0; off < n;) {
                            ssize_t w = ::write(c, buf.data() + off, size_t(n - off));
                            if (w <= 0) break;
                            off += w;
                        }
                    }
                    ::close(c);
                });
            }
        });
    }
    ~TcpEcho() {
        stop_ = true;
        thread_.join();
        for (auto& t : conns_) t.join();
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;  // guards conns_
    std::vector<std::thread> conns_;
};

// Sends size bytes of a pattern to 127.0.0.1:port while reading the echo; "" when every byte came
// back in order, else what went wrong.
std::string echoBulk(uint16_t port, size_t size) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } c{fd};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return "connect failed";
    auto byteAt = [](size_t i) { return char((i * 2654435761u) >> 13); };
    std::thread writer([fd, size, byteAt] {
        std::vector<char> buf(65536);
        for (size_t sent = 0; sent < size;) {
            size_t n = std::min(buf.size(), size - sent);
            for (size_t i = 0; i < n; i++) buf[i] = byteAt(sent + i);
            ssize_t w = ::write(fd, buf.data(), n);
            if (w <= 0) break;
            sent += size_t(w);
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::vector<char> buf(65536);
    size_t got = 0;
    std::string err;
    while (got < size && err.empty()) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 60000) <= 0) {
            err = fmt::format("no bytes for a minute after {}", got);
            break;
        }
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) {
            err = fmt::format("the echo ended after {} of {} bytes", got, size);
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[size_t(i)] != byteAt(got + size_t(i))) {
                err = fmt::format("byte {} differs", got + size_t(i));
                break;
            }
        }
        got += size_t(n);
    }
    if (!err.empty()) ::shutdown(fd, SHUT_RDWR);
    writer.join();
    return err;
}

// Datagrams to 127.0.0.1:port from one socket, in order; the first answer, or the reason there was
// none. The first datagram is sent until an answer comes, for a minute: it may be lost before the
// flow exists, and on a loaded machine the flow's first dial can outlast several resends.
std::string udpFirstAnswer(uint16_t port, const std::vector<std::string>& datagrams) {
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } c{udp};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const int attempts = 30;
    int refused = 0, sendError = 0;
    tests::support::StrayDatagrams strays;
    std::vector<char> buf(65536);
    for (int attempt = 0; attempt < attempts; attempt++) {
        bool none = true;  // of this attempt's datagrams, none left
        for (const std::string& d : datagrams) {
            if (::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
                sendError = errno;
            } else {
                none = false;
            }
        }
        refused += none;
        const ssize_t n = tests::support::ReceiveFromPeer(udp, reinterpret_cast<sockaddr*>(&to), buf,
                                                          std::chrono::seconds(2), strays);
        if (n < 0) continue;
        return std::string(buf.data(), size_t(n));
    }
    if (refused == attempts) return fmt::format("{}{}", tests::support::kSendRefused, std::strerror(sendError));
    sockaddr_in self{};
    socklen_t selfLen = sizeof(self);
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&self), &selfLen);
    return fmt::format("error: no answer ({} of {} attempts refused){}; sockets (drops last):\n{}", refused,
                       attempts, strays.Describe(),
                       tests::support::UdpSocketRows({ntohs(self.sin_port), port}));
}

// Whether the core listens on every port within half a minute.
bool listensOnAll(CoreClient& core, std::initializer_list<uint16_t> ports) {
    for (uint16_t port : ports) {
        bool listening = false;
        for (int i = 0; i < 1500 && !(listening = tests::support::ListensOn(core.Pid(), port)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!listening) return false;
    }
    return true;
}

// The established TCP connections to port on loopback, as ss counts them (its output goes to dir).
long establishedTo(const std::filesystem::path& dir, uint16_t port) {
    const std::filesystem::path out = dir / "ss.txt";
    if (tests::support::Run({"/usr/bin/ss", "-Htn", "state", "established", fmt::format("( dport = :{} )", port)},
                            out.string()) != 0)
        return -1;
    const std::string text = tests::support::ReadFile(out);
    return std::count(text.begin(), text.end(), '\n');
}

// The peers every case shares: one nginx and one ss-server per test binary.
struct Shared {
    TempDir web;
    std::unique_ptr<tests::support::Nginx> nginx;
    std::unique_ptr<tests::support::SsPeer> ss;
    std::string missing;
};
Shared* shared = nullptr;

class E2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared = new Shared();
        for (const char* p : {"curl", "nginx", "ss-server"}) {
            if (tests::support::FindProgram(p).empty()) {
                shared->missing = std::string(p) + " is not installed";
                return;
            }
        }
        writeText(shared->web.Path() / "small.txt", "hello through the core\n");
        writeText(shared->web.Path() / "big.bin", std::string(kBigSize, 'b'));
        auto nginx = tests::support::Nginx::Start(shared->web.Path());
        if (!nginx) {
            shared->missing = "nginx did not start: " + nginx.Err().Message();
            return;
        }
        shared->nginx = std::move(*nginx);
        auto ss = tests::support::SsPeer::Server({kSsMethod, kSsPassword, "", "", true});
        if (!ss) {
            shared->missing = "ss-server did not start: " + ss.Err().Message();
            return;
        }
        shared->ss = std::move(*ss);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        if (!shared->missing.empty()) GTEST_SKIP() << shared->missing;
        mixed_ = FreePort();
    }

    uint16_t web() const { return shared->nginx->Port(); }
    std::string url(const std::string& host, const std::string& path) const {
        return fmt::format("http://{}:{}/{}", host, web(), path);
    }

    // A Shadowsocks proxy entry as a user writes it.
    static std::string ssProxy(const std::string& name, uint16_t port) {
        return fmt::format(
            "  - name: {}\n    type: ss\n    server: 127.0.0.1\n    port: {}\n    cipher: {}\n"
            "    password: {}\n    udp: true\n",
            name, port, kSsMethod, kSsPassword);
    }

    // The head of every profile: the mixed port on loopback, rule mode.
    std::string head() const {
        return fmt::format(
            "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
            "hosts:\n  direct.test: 127.0.0.1\n  first.test: 127.0.0.1\n  second.test: 127.0.0.1\n"
            "  third.test: 127.0.0.1\n  fourth.test: 127.0.0.1\n  fifth.test: 127.0.0.1\n"
            "  sixth.test: 127.0.0.1\n",
            mixed_);
    }

    std::unique_ptr<CoreClient> startCore(const std::filesystem::path& home) {
        CoreClient::Options o;
        o.binary = ZV_CORE_BINARY;
        auto core = CoreClient::Start(o);
        if (!core) {
            ADD_FAILURE() << core.Err().Message();
            return nullptr;
        }
        json init = (*core)->Result("initVarnel", {{"home-dir", home.string()}, {"version", 10}});
        EXPECT_EQ(init, true);
        return std::move(*core);
    }

    // Writes the profile as the home's config.yaml and applies it; the core's answer ("" is success).
    std::string apply(CoreClient& core, const std::string& doc, const json& selected = json::object()) {
        writeText(home_.Path() / "config.yaml", doc);
        json answer = core.Result("setupConfig",
                                  {{"selected-map", selected}, {"test-url", url("127.0.0.1", "small.txt")}});
        return answer.is_string() ? answer.get<std::string>() : answer.dump();
    }

    // Starts the core on the profile with the listeners on. Another test's program may take the
    // mixed port between its pick and the core's bind: the core then runs again on another port.
    void run(std::string doc, const json& selected = json::object(), bool logs = false) {
        for (int attempt = 1;; ++attempt) {
            core_ = startCore(home_.Path());
            ASSERT_TRUE(core_);
            if (logs) ASSERT_EQ(core_->Result("startLog", nullptr), true);
            ASSERT_EQ(apply(*core_, doc, selected), "") << core_->Stderr();
            ASSERT_EQ(core_->Result("startListener", nullptr), true);
            if (holdsMixedPort()) return;
            ASSERT_LT(attempt, 3) << "the core never held its mixed port: " << core_->Stderr();
            const std::string was = fmt::format("mixed-port: {}\n", mixed_);
            mixed_ = FreePort();
            ASSERT_EQ(doc.rfind(was, 0), 0u) << "the profile does not start with head()";
            doc.replace(0, was.size(), fmt::format("mixed-port: {}\n", mixed_));
        }
    }

    // Whether the core itself listens on the mixed port, waiting for it; false at once when it
    // said that it could not open it.
    bool holdsMixedPort() {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (tests::support::ListensOn(core_->Pid(), mixed_)) return true;
            if (core_->Stderr().find("Start Mixed(http+socks) server error") != std::string::npos) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    CurlRun get(const std::string& target, std::vector<std::string> extra = {},
                const std::string& scheme = "http") const {
        std::vector<std::string> args{"-x", fmt::format("{}://127.0.0.1:{}", scheme, mixed_)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(target);
        return tests::support::RunCurl(args);
    }

    // A path's first connection between two fresh cores can spend more than the tunnel's 5 s dial
    // budget on a loaded machine: checks through it begin once one page has come through whole.
    void awaitPath(const std::string& host) {
        for (int i = 0; i < 10; ++i)
            if (get(url(host, "small.txt"), {"-f"}).out == "hello through the core\n") return;
        ADD_FAILURE() << "nothing came through " << host << "\n" << core_->Stderr();
    }

    // The first event past the first `after` for which pred holds, waiting for it.
    std::optional<json> eventAfter(size_t after, const std::function<bool(const json&)>& pred) {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            auto events = core_->Events();
            for (size_t i = after; i < events.size(); i++) {
                if (pred(events[i])) return events[i];
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // The ports of the core's tunnels, each of a network ("udp" or "tcp") through a proxy, from the
    // lines it logs once they are bound (run with logs on), waiting for them; the log goes off after,
    // as its lines share a queue with the request events that tests wait for. A tunnel on port 0
    // takes a port that no other program can be holding, as one picked before the core binds it may.
    std::vector<uint16_t> tunnelPorts(const std::vector<std::pair<std::string, std::string>>& tunnels) {
        std::vector<uint16_t> ports;
        for (const auto& [network, proxy] : tunnels) {
            const std::string opening = "Tunnel(" + network + "/";
            const std::string mark = " proxy " + proxy + " listening at: 127.0.0.1:";
            auto logged = eventAfter(0, [&](const json& e) {
                if (e["type"] != "log") return false;
                const std::string& line = e["data"]["Payload"].get_ref<const std::string&>();
                return line.find(opening) != std::string::npos && line.find(mark) != std::string::npos;
            });
            if (!logged) {
                ADD_FAILURE() << "no " << network << " tunnel through " << proxy;
                ports.push_back(0);
                continue;
            }
            const std::string line = (*logged)["data"]["Payload"].get<std::string>();
            ports.push_back(
                uint16_t(std::strtoul(line.c_str() + line.find(mark) + mark.size(), nullptr, 10)));
        }
        EXPECT_EQ(core_->Result("stopLog", nullptr), true);
        return ports;
    }

    // Ends the core's connections and flows and waits until none is listed. Rows that switch a
    // selector begin with it: a client's new socket may take the port of an earlier client whose
    // flow still lives, and its datagrams would go on through that flow, to the earlier proxy.
    void endFlows() {
        EXPECT_EQ(core_->Result("closeConnections", nullptr), true);
        EXPECT_TRUE(tests::Eventually([&] { return core_->Result("getConnections", nullptr)["connections"].empty(); }));
    }

    // The first request event after `after` events for this host (or address) and the web port.
    std::optional<json> requestFor(const std::string& host, size_t after = 0) {
        return eventAfter(after, [&](const json& e) {
            if (e["type"] != "request") return false;
            const auto& m = e["data"]["metadata"];
            return (m["host"] == host || m["destinationIP"] == host) &&
                   m["destinationPort"] == std::to_string(web());
        });
    }

    std::string now(const std::string& group) {
        auto p = core_->Result("getProxies", nullptr)["proxies"];
        if (!p.contains(group) || !p[group].contains("now")) return "";
        return p[group]["now"].get<std::string>();
    }

    TempDir home_;
    std::unique_ptr<CoreClient> core_;
    uint16_t mixed_ = 0;
};

// One host DIRECT, one through ss-server, one REJECT, through both faces of the mixed port; then the
// selector that carries the second host is switched while the core runs.
TEST_F(E2E, RulesRouteDirectShadowsocksAndReject) {
    run(head() + "proxies:\n" + ssProxy("ss1", shared->ss->Port()) +
            "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [ss1, DIRECT]\n"
            "rules:\n  - DOMAIN,direct.test,DIRECT\n  - DOMAIN-SUFFIX,blocked.test,REJECT\n"
            "  - IP-CIDR,127.0.0.1/32,Proxy,no-resolve\n  - MATCH,REJECT\n",
        {{"Proxy", "ss1"}});

    struct Case {
        std::string host, chain;
        bool reaches;
    };
    const std::vector<Case> cases = {
        {"direct.test", "DIRECT", true}, {"127.0.0.1", "ss1", true}, {"ads.blocked.test", "REJECT", false}};
    for (const std::string scheme : {"http", "socks5h"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(scheme + " " + c.host);
            size_t before = core_->Events().size();
            auto r = get(url(c.host, "small.txt"), {}, scheme);
            if (c.reaches) {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(r.out, "hello through the core\n");
            } else {
                EXPECT_EQ(r.out.find("hello"), std::string::npos) << r.out;
            }
            auto ev = requestFor(c.host, before);
            ASSERT_TRUE(ev) << core_->Stderr();
            EXPECT_EQ((*ev)["data"]["chains"][0], c.chain);
        }
    }

    EXPECT_EQ(core_->Result("changeProxy", {{"group-name", "Proxy"}, {"proxy-name", "DIRECT"}}), "");
    EXPECT_EQ(now("Proxy"), "DIRECT");
    size_t before = core_->Events().size();
    auto r = get(url("127.0.0.1", "small.txt"));
    EXPECT_EQ(r.out, "hello through the core\n");
    auto ev = requestFor("127.0.0.1", before);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["data"]["chains"][0], "DIRECT");
    EXPECT_EQ(core_->Result("changeProxy", {{"group-name", "Proxy"}, {"proxy-name", "ss1"}}), "");
    before = core_->Events().size();
    r = get(url("127.0.0.1", "small.txt"));
    EXPECT_EQ(r.out, "hello through the core\n");
    ev = requestFor("127.0.0.1", before);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["data"]["chains"][0], "ss1");
}

// A URL-test group whose best member's server goes away moves to the member that still answers.
TEST_F(E2E, UrlTestGroupLosesItsBestMember) {
    std::map<std::string, std::unique_ptr<tests::support::SsPeer>> servers;
    for (const char* name : {"ssA", "ssB"}) {
        auto s = tests::support::SsPeer::Server({kSsMethod, kSsPassword, "", "", false});
        ASSERT_TRUE(s) << s.Err().Message();
        servers[name] = std::move(*s);
    }
    run(head() + "proxies:\n" + ssProxy("ssA", servers["ssA"]->Port()) +
        ssProxy("ssB", servers["ssB"]->Port()) +
        fmt::format("proxy-groups:\n  - name: Auto\n    type: url-test\n    proxies: [ssA, ssB]\n"
                    "    url: {}\n    interval: 1\n    lazy: false\n",
                    url("127.0.0.1", "small.txt")) +
        "rules:\n  - MATCH,Auto\n");

    // A few rounds of the group's own checks; whichever member it then uses is the one to take away.
    EXPECT_EQ(get(url("127.0.0.1", "small.txt")).out, "hello through the core\n");
    std::this_thread::sleep_for(2500ms);
    std::string best = now("Auto");
    ASSERT_FALSE(best.empty()) << core_->Stderr();
    std::string other = best == "ssA" ? "ssB" : "ssA";

    servers.erase(best);
    bool moved = false;
    for (int i = 0; i < 300 && !moved; i++) {
        moved = now("Auto") == other;
        if (!moved) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(moved) << "still on " << now("Auto");
    size_t before = core_->Events().size();
    EXPECT_EQ(get(url("127.0.0.1", "small.txt")).out, "hello through the core\n");
    auto ev = requestFor("127.0.0.1", before);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["data"]["chains"][0], other);
}

// A rule set and a proxy provider fetched from the web server, changed there and refreshed.
TEST_F(E2E, RuleSetAndProxyProviderRefreshedOverHttp) {
    const auto rules = shared->web.Path() / "e2e-rules.yaml";
    const auto proxies = shared->web.Path() / "e2e-proxies.yaml";
    writeText(rules, "payload:\n  - first.test\n");
    writeText(proxies, "proxies:\n" + ssProxy("p1", shared->ss->Port()));
    run(head() +
        fmt::format(
            "rule-providers:\n  blocklist:\n    type: http\n    behavior: domain\n    url: {}\n"
            "    path: ./rules/blocklist.yaml\n    interval: 0\n"
            "proxy-providers:\n  remote:\n    type: http\n    url: {}\n    path: ./proxies/remote.yaml\n"
            "    interval: 0\n    health-check: {{enable: false}}\n",
            url("127.0.0.1", "e2e-rules.yaml"), url("127.0.0.1", "e2e-proxies.yaml")) +
        "proxy-groups:\n  - name: Remote\n    type: select\n    use: [remote]\n"
        "rules:\n  - RULE-SET,blocklist,REJECT\n  - DOMAIN,second.test,Remote\n  - MATCH,DIRECT\n");

    auto loaded = [&](const std::string& name, int64_t count) {
        for (int i = 0; i < 200; i++) {
            auto p = core_->Result("getExternalProvider", name);
            if (p.is_object() && p["count"] == count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(loaded("blocklist", 1)) << core_->Stderr();
    ASSERT_TRUE(loaded("remote", 1)) << core_->Stderr();
    EXPECT_EQ(get(url("first.test", "small.txt")).out.find("hello"), std::string::npos);
    size_t before = core_->Events().size();
    EXPECT_EQ(get(url("second.test", "small.txt")).out, "hello through the core\n");
    auto ev = requestFor("second.test", before);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["data"]["chains"][0], "p1");

    writeText(rules, "payload:\n  - second.test\n  - third.test\n");
    writeText(proxies, "proxies:\n" + ssProxy("p2", shared->ss->Port()) + ssProxy("p3", shared->ss->Port()));
    EXPECT_EQ(core_->Result("updateExternalProvider", "blocklist"), "");
    EXPECT_EQ(core_->Result("updateExternalProvider", "remote"), "");
    EXPECT_EQ(core_->Result("getExternalProvider", "blocklist")["count"], 2);
    EXPECT_EQ(core_->Result("getExternalProvider", "remote")["count"], 2);
    auto all = core_->Result("getProxies", nullptr)["proxies"]["Remote"]["all"];
    EXPECT_EQ(all, (json{"p2", "p3"}));

    EXPECT_EQ(get(url("second.test", "small.txt")).out.find("hello"), std::string::npos);
    before = core_->Events().size();
    EXPECT_EQ(get(url("first.test", "small.txt")).out, "hello through the core\n");
    ev = requestFor("first.test", before);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["data"]["chains"][0], "DIRECT");
    // The refreshed files are what the next start reads.
    EXPECT_NE(tests::support::ReadFile(home_.Path() / "rules/blocklist.yaml").find("third.test"),
              std::string::npos);
}

// The core's DNS listener answers a fake address; a connection to it is routed by the domain.
TEST_F(E2E, FakeIpAnswerRoutedByDomain) {
    if (auto why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto upstream = tests::dns::Dnsmasq::Start({"--address=/web.test/127.0.0.1"});
    ASSERT_TRUE(upstream);
    uint16_t dns = FreeUDPPort();
    run(head() +
        fmt::format("dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: fake-ip\n"
                    "  fake-ip-range: 198.18.0.1/16\n  nameserver:\n    - 127.0.0.1:{}\n",
                    dns, upstream->Port()) +
        "rules:\n  - DOMAIN,web.test,DIRECT\n  - MATCH,REJECT\n");
    ASSERT_TRUE(tests::support::WaitForUdpPort(dns));

    std::string answer =
        tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dns), "web.test", "A", "+short", "+time=10"});
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
    ASSERT_EQ(answer.rfind("198.18.", 0), 0u) << answer;

    // curl resolves the name itself (to the fake address) and asks the SOCKS5 face for that address.
    size_t before = core_->Events().size();
    auto r = get(url("web.test", "small.txt"), {"--resolve", fmt::format("web.test:{}:{}", web(), answer)},
                 "socks5");
    EXPECT_EQ(r.out, "hello through the core\n");
    auto ev = requestFor("web.test", before);
    ASSERT_TRUE(ev) << core_->Stderr();
    EXPECT_EQ((*ev)["data"]["chains"][0], "DIRECT");
    EXPECT_EQ((*ev)["data"]["rule"], "Domain");
}

// Nameservers over QUIC ("quic://") and HTTP/3 ("https://...#h3=true") in a real core: kdig through
// the core's DNS listener gets dnsmasq's answer through a front of the test's own on each.
TEST_F(E2E, NameserversOverQuicAndHTTP3) {
    if (auto why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto upstream = tests::dns::Dnsmasq::Start({"--address=/quic.test/10.0.0.7"});
    ASSERT_TRUE(upstream);
    auto pki = tests::support::MakeTestPki("ec", {"DNS:front.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    for (bool doh3 : {false, true}) {
        SCOPED_TRACE(doh3 ? "h3" : "quic");
        auto front = tests::doq::Front::Start(*pki, upstream->Addr(), doh3);
        ASSERT_TRUE(front) << front.Err().Message();
        const std::string ns =
            doh3 ? fmt::format("https://127.0.0.1:{}/dns-query#h3=true&skip-cert-verify=true", (*front)->Port())
                 : fmt::format("quic://127.0.0.1:{}#skip-cert-verify=true", (*front)->Port());
        uint16_t dns = FreeUDPPort();
        run(head() + fmt::format("dns:\n  enable: true\n  ipv6: false\n  listen: 127.0.0.1:{}\n"
                                 "  nameserver:\n    - '{}'\n",
                                 dns, ns));
        ASSERT_TRUE(tests::support::WaitForUdpPort(dns));
        std::string answer =
            tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dns), "quic.test", "A", "+short", "+time=10"});
        while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
        EXPECT_EQ(answer, "10.0.0.7") << core_->Stderr();
        tests::doq::Seen seen = (*front)->Snapshot();
        ASSERT_FALSE(seen.ids.empty());
        for (uint16_t id : seen.ids) EXPECT_EQ(id, 0);
        for (const std::string& alpn : seen.alpns) EXPECT_EQ(alpn, doh3 ? "h3" : "doq");
    }
}

// SOCKS5 UDP ASSOCIATE through the mixed port, straight out and through ss-server.
TEST_F(E2E, Socks5UdpDirectAndThroughShadowsocks) {
    UdpEcho direct, proxied;
    run(head() + "proxies:\n" + ssProxy("ss1", shared->ss->Port()) +
        fmt::format("rules:\n  - DST-PORT,{},DIRECT\n  - DST-PORT,{},ss1\n  - MATCH,REJECT\n", direct.Port(),
                    proxied.Port()));
    for (auto* echo : {&direct, &proxied}) {
        std::string payload = fmt::format("datagram to {}", echo->Port());
        EXPECT_EQ(SocksUdpRoundTrip(mixed_, echo->Port(), payload), payload);
    }
    for (const auto& [port, chain] : {std::pair{direct.Port(), "DIRECT"}, std::pair{proxied.Port(), "ss1"}}) {
        auto ev = eventAfter(0, [&](const json& e) {
            return e["type"] == "request" && e["data"]["metadata"]["network"] == "udp" &&
                   e["data"]["metadata"]["destinationPort"] == std::to_string(port);
        });
        ASSERT_TRUE(ev) << chain;
        EXPECT_EQ((*ev)["data"]["chains"][0], chain);
    }
}

// Datagrams of every size UDP carries pass whole through a tunnel and SOCKS5 UDP ASSOCIATE, straight
// out and through ss-server; one that Shadowsocks cannot carry is dropped, and the flow goes on.
TEST_F(E2E, LargeDatagramsPassWhole) {
    UdpEcho direct, proxied;
    // ss-server's own datagram buffers are sized by its MTU setting.
    auto ss = tests::support::SsPeer::Server({kSsMethod, kSsPassword, "", "", true, 65535});
    ASSERT_TRUE(ss) << ss.Err().Message();
    run(head() + "proxies:\n" + ssProxy("ss1", (*ss)->Port()) +
            fmt::format("tunnels:\n  - udp,127.0.0.1:0,127.0.0.1:{},DIRECT\n"
                        "  - udp,127.0.0.1:0,127.0.0.1:{},ss1\n"
                        "rules:\n  - DST-PORT,{},DIRECT\n  - DST-PORT,{},ss1\n  - MATCH,REJECT\n",
                        direct.Port(), proxied.Port(), direct.Port(), proxied.Port()),
        {}, true);
    const std::vector<uint16_t> bound = tunnelPorts({{"udp", "DIRECT"}, {"udp", "ss1"}});
    const uint16_t tunnelDirect = bound[0], tunnelProxied = bound[1];
    const auto payload = [](size_t n) {
        std::string p(n, '\0');
        for (size_t i = 0; i < n; i++) p[i] = char('a' + i % 23);
        return p;
    };
    // A SOCKS5 datagram spends 10 bytes on its header; a Shadowsocks one, salt, tag and address.
    struct Case {
        const char* path;
        uint16_t tunnel;
        uint16_t echo;
        bool socks;
        size_t size;
    };
    const Case whole[] = {
        {"tunnel DIRECT", tunnelDirect, direct.Port(), false, 20000},
        {"tunnel DIRECT", tunnelDirect, direct.Port(), false, 32000},
        {"tunnel DIRECT", tunnelDirect, direct.Port(), false, 65507},
        {"tunnel ss1", tunnelProxied, proxied.Port(), false, 20000},
        {"tunnel ss1", tunnelProxied, proxied.Port(), false, 32000},
        {"tunnel ss1", tunnelProxied, proxied.Port(), false, 65400},
        {"SOCKS5 DIRECT", 0, direct.Port(), true, 20000},
        {"SOCKS5 DIRECT", 0, direct.Port(), true, 32000},
        {"SOCKS5 DIRECT", 0, direct.Port(), true, 65497},
        {"SOCKS5 ss1", 0, proxied.Port(), true, 32000},
        {"SOCKS5 ss1", 0, proxied.Port(), true, 65400},
    };
    for (const Case& c : whole) {
        SCOPED_TRACE(fmt::format("{} {}", c.path, c.size));
        const std::string p = payload(c.size);
        std::string got = c.socks ? SocksUdpRoundTrip(mixed_, c.echo, p) : udpFirstAnswer(c.tunnel, {p});
        // A machine short of memory may refuse a datagram this large before it leaves the test.
        if (got.starts_with(tests::support::kSendRefused)) {
            std::cout << "[ SKIPPED  ] " << c.path << " " << c.size << ": " << got << "\n";
            continue;
        }
        EXPECT_EQ(got.size(), p.size()) << (got.starts_with("error: ") ? got : got.substr(0, 40));
        EXPECT_TRUE(got == p);
    }
    // Too large for Shadowsocks: the small datagram sent after it is the first answer.
    EXPECT_EQ(udpFirstAnswer(tunnelProxied, {payload(65507), "small"}), "small");
}

// The same sizes through the VMess, VLESS, Trojan and Shadowsocks packet paths: tunnels out through
// each protocol to the core's own server of it, and from there straight to the echo (65400 bytes
// for Shadowsocks, whose salt, tag and address share the datagram).
TEST_F(E2E, LargeDatagramsPassWholeThroughEachProtocol) {
    UdpEcho echo;
    auto pki = tests::support::MakeTestPki("ec", {"DNS:core.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    writeText(home_.Path() / "server.crt", pki->certPem);
    writeText(home_.Path() / "server.key", pki->keyPem);
    const char* uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    const uint16_t vmess = FreePort(), vless = FreePort(), trojan = FreePort(), ss = FreePort();
    struct Path {
        const char* proxy;
        size_t largest = 65507;
    };
    const Path paths[] = {{"vm1"}, {"vm-xudp"}, {"vl1"}, {"tj1"}, {"ss-own", 65400}};
    std::string tunnels = "tunnels:\n";
    for (const Path& p : paths)
        tunnels += fmt::format("  - udp,127.0.0.1:0,127.0.0.1:{},{}\n", echo.Port(), p.proxy);
    run(head() +
            fmt::format(
                "listeners:\n"
                "  - {{name: in-vmess, type: vmess, listen: 127.0.0.1, port: {0}, proxy: DIRECT,"
                " users: [{{username: u, uuid: {3}, alterId: 0}}]}}\n"
                "  - {{name: in-vless, type: vless, listen: 127.0.0.1, port: {1}, proxy: DIRECT,"
                " allow-insecure: true, users: [{{username: u, uuid: {3}}}]}}\n"
                "  - {{name: in-trojan, type: trojan, listen: 127.0.0.1, port: {2}, proxy: DIRECT,"
                " certificate: server.crt, private-key: server.key, users: [{{username: u, password: "
                "pw}}]}}\n"
                "  - {{name: in-ss, type: shadowsocks, listen: 127.0.0.1, port: {4}, proxy: DIRECT, udp: "
                "true,"
                " cipher: {5}, password: {6}}}\n"
                "proxies:\n"
                "  - {{name: vm1, type: vmess, server: 127.0.0.1, port: {0}, uuid: {3}, alterId: 0,"
                " cipher: auto, udp: true}}\n"
                "  - {{name: vm-xudp, type: vmess, server: 127.0.0.1, port: {0}, uuid: {3}, alterId: 0,"
                " cipher: auto, udp: true, packet-encoding: xudp}}\n"
                "  - {{name: vl1, type: vless, server: 127.0.0.1, port: {1}, uuid: {3}, udp: true}}\n"
                "  - {{name: tj1, type: trojan, server: 127.0.0.1, port: {2}, password: pw, udp: true,"
                " sni: core.test, skip-cert-verify: true}}\n"
                "  - {{name: ss-own, type: ss, server: 127.0.0.1, port: {4}, cipher: {5}, password: {6}, "
                "udp: "
                "true}}\n",
                vmess, vless, trojan, uuid, ss, kSsMethod, kSsPassword) +
            tunnels + "rules:\n  - MATCH,DIRECT\n",
        {}, true);
    std::vector<std::pair<std::string, std::string>> named;
    for (const Path& p : paths) named.emplace_back("udp", p.proxy);
    const std::vector<uint16_t> bound = tunnelPorts(named);
    for (size_t i = 0; i < std::size(paths); i++) {
        const Path& p = paths[i];
        const uint16_t tunnel = bound[i];
        for (size_t size : {size_t(20000), size_t(32000), p.largest}) {
            SCOPED_TRACE(fmt::format("{} {}", p.proxy, size));
            std::string payload(size, '\0');
            for (size_t i = 0; i < size; i++) payload[i] = char('a' + i % 29);
            std::string got = udpFirstAnswer(tunnel, {payload});
            EXPECT_EQ(got.size(), payload.size())
                << (got.starts_with("error: ") ? got + "\n" + core_->Stderr() : got.substr(0, 40));
            EXPECT_TRUE(got == payload);
        }
    }
}

// GOST relay proxies, each in front of a relay server of our own, and Shadowsocks over gost-plugin
// through our GOST WebSocket tunnel to ss-server, picked in turn in one selector: curl through the
// mixed port fetches nginx's big page byte for byte through each; through each relay, a SOCKS5
// UDP datagram comes back from the echo, and dnsmasq answers kdig through a UDP tunnel and a
// SOCKS5 client's query through the mixed port.
TEST_F(E2E, GostRowsFetchThePageAndCarryUdp) {
    using Server = tests::support::GostRelayServer;
    using Websocket = tests::support::GostWebsocketServer;
    UdpEcho echo;
    auto pki = tests::support::MakeTestPki("ec", {"DNS:core.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    auto tls = std::make_shared<core::stdtls::Config>();
    tls->Certificates.push_back(*core::stdtls::X509KeyPair(pki->certPem, pki->keyPem));
    const std::pair<std::string, std::string> user{"gu", "gp"};
    struct Row {
        const char* name;
        Server::Options server;
        std::string keys;  // the proxy entry's own keys
        bool udp = true;
    };
    const Row rows[] = {
        {"g-plain", {}, ""},
        {"g-tls", {.tls = tls}, "tls: true, sni: core.test, skip-cert-verify: true"},
        {"g-mux", {.mux = true}, "mux: true"},
        {"g-user", {.user = user}, "username: gu, password: gp"},
        {"g-all",
         {.user = user, .mux = true, .tls = tls},
         "tls: true, sni: core.test, skip-cert-verify: true, mux: true, username: gu, password: gp"},
        {"g-forward", {.forward = "127.0.0.1:" + std::to_string(web())}, "forward: true", false},
    };
    struct PluginRow {
        const char* name;
        Websocket::Options server;
        std::string opts;  // plugin-opts beside the mode
    };
    const std::string ssTarget = "127.0.0.1:" + std::to_string(shared->ss->Port());
    const PluginRow pluginRows[] = {
        {"ws-plain", {.target = ssTarget}, "host: ws.test, path: /gost, mux: false"},
        {"ws-mux", {.target = ssTarget, .mux = true}, "host: ws.test, path: /gost"},  // mux is the default
        {"ws-tls-mux",
         {.target = ssTarget, .mux = true, .tls = tls},
         "host: core.test, path: /gost, tls: true, skip-cert-verify: true, mux: true"},
    };
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<std::unique_ptr<Websocket>> tunnelsOut;
    std::string proxies = "proxies:\n", names;
    for (const Row& r : rows) {
        servers.push_back(std::make_unique<Server>(r.server));
        proxies +=
            fmt::format("  - {{name: {}, type: gost-relay, server: 127.0.0.1, port: {}, udp: true{}{}}}\n",
                        r.name, servers.back()->Port(), r.keys.empty() ? "" : ", ", r.keys);
        names += (names.empty() ? "" : ", ") + std::string(r.name);
    }
    for (const PluginRow& r : pluginRows) {
        tunnelsOut.push_back(std::make_unique<Websocket>(r.server));
        proxies += fmt::format(
            "  - {{name: {}, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: {},"
            " plugin: gost-plugin, plugin-opts: {{mode: websocket, {}}}}}\n",
            r.name, tunnelsOut.back()->Port(), kSsMethod, kSsPassword, r.opts);
        names += ", " + std::string(r.name);
    }
    // Where dnsmasq runs, a DNS tunnel through the same selector too.
    std::unique_ptr<tests::dns::Dnsmasq> dns;
    if (tests::dns::Unsupported().empty())
        dns = tests::dns::Dnsmasq::Start({"--address=/gost.test/127.0.0.9"});
    const std::string tunnels =
        dns ? fmt::format("tunnels:\n  - udp,127.0.0.1:0,127.0.0.1:{},GOST\n", dns->Port()) : "";
    run(head() + proxies + "proxy-groups:\n  - name: GOST\n    type: select\n    proxies: [" + names + "]\n" +
            tunnels + "rules:\n  - MATCH,GOST\n",
        {}, dns != nullptr);
    const uint16_t dnsTunnel = dns ? tunnelPorts({{"udp", "GOST"}})[0] : 0;
    auto fetch = [&](const std::string& name) {
        ASSERT_EQ(core_->Result("changeProxy", {{"group-name", "GOST"}, {"proxy-name", name}}), "");
        CurlRun r = get(url("127.0.0.1", "big.bin"));
        EXPECT_EQ(r.status, 0) << r.out.substr(0, 200);
        EXPECT_TRUE(r.out == std::string(kBigSize, 'b')) << "got " << r.out.size() << " bytes";
    };
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        endFlows();
        fetch(rows[i].name);
        if (rows[i].udp) {
            const std::string payload = std::string("gost datagram ") + rows[i].name;
            EXPECT_EQ(SocksUdpRoundTrip(mixed_, echo.Port(), payload), payload);
            if (dns) {
                const std::string answer =
                    tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dnsTunnel), "gost.test", "A", "+short",
                                      "+timeout=10", "+retry=3"});
                EXPECT_NE(answer.find("127.0.0.9"), std::string::npos) << answer;
                // The same question as a SOCKS5 client's datagram through the mixed port.
                const std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04gost\x04test\x00\x00\x01\x00\x01",
                                        27);
                const std::string reply = SocksUdpRoundTrip(mixed_, dns->Port(), query);
                EXPECT_NE(reply.find(std::string("\x7f\x00\x00\x09", 4)), std::string::npos) << reply;
            }
        }
        EXPECT_GE(servers[i]->requests.load(), rows[i].udp ? (dns ? 4 : 2) : 1);
        EXPECT_EQ(servers[i]->refused.load(), 0);
    }
    for (size_t i = 0; i < std::size(pluginRows); i++) {
        SCOPED_TRACE(pluginRows[i].name);
        fetch(pluginRows[i].name);
        EXPECT_GE(tunnelsOut[i]->upgrades.load(), 1);
        EXPECT_EQ(tunnelsOut[i]->upgrades.load(), tunnelsOut[i]->streams.load());
    }
}

// Hysteria (v1) proxies against the test server (written from the protocol's layouts; there is no
// Debian Hysteria), one per packet layer: curl fetches nginx's big page byte for byte through each,
// and kdig gets dnsmasq's answer through a UDP tunnel over each.
TEST_F(E2E, HysteriaRowsFetchThePageAndCarryDNS) {
    if (auto why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto pki = tests::support::MakeTestPki("ec", {"DNS:hy.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    struct Row {
        const char* name;
        tests::hysteria::ServerOptions server;
        std::string extra;  // the proxy's keys for its packet layer
    };
    Row rows[] = {
        {"hy-udp", {.auth = "pw", .maxRecvBPS = 5000000}, ""},
        {"hy-xplus", {.auth = "pw", .obfs = "mask words"}, "    obfs: mask words\n"},
        {"hy-wechat", {.auth = "pw", .wechat = true}, "    protocol: wechat-video\n"},
        {"hy-hop", {.auth = "pw", .ports = 3}, "    hop-interval: 1\n"},
    };
    std::vector<std::unique_ptr<tests::hysteria::Server>> servers;
    std::string proxies = "proxies:\n", names;
    for (Row& r : rows) {
        auto s = tests::hysteria::Server::Start(*pki, r.server);
        ASSERT_TRUE(s) << s.Err().Message();
        servers.push_back(std::move(*s));
        const std::vector<uint16_t>& ports = servers.back()->Ports();
        std::string where = fmt::format("    port: {}\n", ports.front());
        if (ports.size() > 1) where = fmt::format("    ports: \"{}\"\n", fmt::join(ports, ","));
        proxies += fmt::format(
            "  - name: {}\n    type: hysteria\n    server: 127.0.0.1\n{}    auth-str: pw\n    up: 50\n"
            "    down: 100\n    sni: hy.test\n    skip-cert-verify: true\n{}",
            r.name, where, r.extra);
        names += std::string(names.empty() ? "" : ", ") + r.name;
    }
    auto dns = tests::dns::Dnsmasq::Start({"--address=/hy.test/127.0.0.7"});
    ASSERT_TRUE(dns);
    std::string profile = head();
    profile.replace(profile.find("log-level: info"), 15, "log-level: debug");
    run(profile + proxies + "proxy-groups:\n  - name: HY\n    type: select\n    proxies: [" + names + "]\n" +
            fmt::format("tunnels:\n  - udp,127.0.0.1:0,127.0.0.1:{},HY\n", dns->Port()) + "rules:\n  - MATCH,HY\n",
        {}, true);
    const uint16_t dnsTunnel = tunnelPorts({{"udp", "HY"}})[0];
    ASSERT_EQ(core_->Result("startLog", nullptr), true);  // for the rate lines below
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_EQ(core_->Result("changeProxy", {{"group-name", "HY"}, {"proxy-name", rows[i].name}}), "");
        CurlRun r = get(url("127.0.0.1", "big.bin"));
        EXPECT_EQ(r.status, 0) << r.out.substr(0, 200) << core_->Stderr();
        EXPECT_TRUE(r.out == std::string(kBigSize, 'b')) << "got " << r.out.size() << " bytes";
        const std::string answer = tests::dns::Kdig(
            {"@127.0.0.1", "-p", std::to_string(dnsTunnel), "hy.test", "A", "+short", "+timeout=10", "+retry=3"});
        EXPECT_NE(answer.find("127.0.0.7"), std::string::npos) << answer;
        const tests::hysteria::Stats& seen = servers[i]->Seen();
        EXPECT_GE(seen.hellos.load(), 1u);
        EXPECT_EQ(seen.refused.load(), 0u);
        EXPECT_GE(seen.tcp.load(), 1u);
        EXPECT_GE(seen.udpSessions.load(), 1u);
        EXPECT_EQ(seen.clientSendBPS.load(), 6250000u);
        EXPECT_EQ(seen.clientRecvBPS.load(), 12500000u);
    }
    // Each proxy sends paced at the rate its server granted: the first's caps the 50 Mbps announced.
    for (const std::string want :
         {"[Hysteria] hy-udp: sending at 5000000 B/s", "[Hysteria] hy-xplus: sending at 6250000 B/s"}) {
        EXPECT_TRUE(eventAfter(0, [&](const json& e) {
            return e["type"] == "log" && e["data"]["Payload"].get<std::string>().find(want) != std::string::npos;
        })) << want;
    }
    // The hopping row's traffic reached more than one of its ports (hops every second).
    EXPECT_TRUE(tests::Eventually([&] {
        EXPECT_EQ(get(url("127.0.0.1", "small.txt")).out, "hello through the core\n");
        return servers.back()->Seen().portsUsed.load() > 1;
    })) << servers.back()->Seen().portsUsed.load();
    // The connection outlives its hops.
    EXPECT_EQ(get(url("127.0.0.1", "small.txt")).out, "hello through the core\n");
    EXPECT_EQ(servers.back()->Seen().hellos.load(), 1u);
}

// SSH proxies in a profile, in front of Debian's sshd: curl through the mixed port fetches nginx's
// big page byte for byte over direct TCP channels, twice over each proxy's one SSH connection: one
// proxy dials sshd itself, the other through ss-server as its dialer proxy.
TEST_F(E2E, SshProxyFetchesThePage) {
    auto key = tests::support::MakeSshKey(home_.Path(), "id_ssh", "ed25519", "e2e words");
    ASSERT_TRUE(key) << key.Err().Message();
    auto sshd = tests::support::Sshd::Start({.authorizedKeys = {key->publicLine}});
    if (!sshd) GTEST_SKIP() << sshd.Err().Message();
    std::string proxies = "proxies:\n" + ssProxy("ss-hop", shared->ss->Port());
    for (const char* name : {"ssh-out", "ssh-via-ss"}) {
        proxies += fmt::format(
            "  - name: {}\n    type: ssh\n    server: 127.0.0.1\n    port: {}\n    username: root\n"
            "    private-key: id_ssh\n    private-key-passphrase: e2e words\n    host-key:\n      - \"{}\"\n",
            name, (*sshd)->Port(), (*sshd)->HostKeyLine());
    }
    proxies += "    dialer-proxy: ss-hop\n";
    run(head() + proxies + "rules:\n  - DOMAIN,first.test,ssh-out\n  - DOMAIN,second.test,ssh-via-ss\n");
    for (const std::string host : {"first.test", "second.test"}) {
        SCOPED_TRACE(host);
        // The proxy's SSH connection is made by the first request, within that request's dial
        // budget, which a loaded machine can outlast (the more so through ss-hop).
        awaitPath(host);
        const int logins = (*sshd)->Logins();
        const size_t events = core_->Events().size();
        for (int i = 0; i < 2; i++) {
            CurlRun r = get(url(host, "big.bin"));
            EXPECT_EQ(r.status, 0) << r.out.substr(0, 200) << core_->Stderr();
            EXPECT_TRUE(r.out == std::string(kBigSize, 'b')) << "got " << r.out.size() << " bytes";
        }
        auto ev = requestFor(host, events);
        ASSERT_TRUE(ev);
        EXPECT_EQ((*ev)["data"]["chains"][0], host == "first.test" ? "ssh-out" : "ssh-via-ss");
        // Both pages came over the connection that was there.
        EXPECT_EQ((*sshd)->Logins(), logins) << (*sshd)->Log();
    }
    EXPECT_GE((*sshd)->Logins(), 2) << (*sshd)->Log();
}

// ShadowsocksR proxies in a profile, each in front of a server of our own, picked in turn in one
// selector: curl through the mixed port fetches nginx's big page byte for byte through each, a
// SOCKS5 UDP datagram comes back from the echo, and kdig gets dnsmasq's answer through a UDP tunnel.
TEST_F(E2E, ShadowsocksRRowsFetchThePageAndCarryUdp) {
    using Server = tests::support::SsrServer;
    UdpEcho echo;
    const Server::Options rows[] = {
        {"none", "n0", "plain", "origin", ""},
        {"rc4-md5", "r1", "http_simple", "auth_sha1_v4", ""},
        {"aes-128-ctr", "c2", "http_post", "auth_aes128_md5", "1234:keyone"},
        {"AES-256-CFB", "f3", "random_head", "auth_aes128_sha1", ""},
        {"chacha20", "h4", "tls1.2_ticket_auth", "auth_chain_a", "77:chain"},
        {"chacha20-ietf", "i5", "tls1.2_ticket_fastauth", "auth_chain_b", ""},
        {"xchacha20", "x6", "plain", "auth_chain_b", "5:five"},
        {"none", "n7", "tls1.2_ticket_auth", "auth_chain_a", ""},
    };
    std::vector<std::unique_ptr<Server>> servers;
    std::string proxies = "proxies:\n", names;
    for (size_t i = 0; i < std::size(rows); i++) {
        const Server::Options& r = rows[i];
        servers.push_back(std::make_unique<Server>(r));
        proxies += fmt::format(
            "  - {{name: r{}, type: ssr, server: 127.0.0.1, port: {}, cipher: {}, password: {}, obfs: {}, "
            "protocol: {}{}, udp: true}}\n",
            i, servers.back()->Port(), r.cipher, r.password, r.obfs, r.protocol,
            r.protocolParam.empty() ? "" : ", protocol-param: '" + r.protocolParam + "'");
        names += (i ? ", r" : "r") + std::to_string(i);
    }
    // Where dnsmasq runs, a DNS tunnel through the same selector too.
    std::unique_ptr<tests::dns::Dnsmasq> dns;
    if (tests::dns::Unsupported().empty())
        dns = tests::dns::Dnsmasq::Start({"--address=/ssr.test/127.0.0.9"});
    const std::string tunnels =
        dns ? fmt::format("tunnels:\n  - udp,127.0.0.1:0,127.0.0.1:{},SSR\n", dns->Port()) : "";
    run(head() + proxies + "proxy-groups:\n  - name: SSR\n    type: select\n    proxies: [" + names + "]\n" +
            tunnels + "rules:\n  - MATCH,SSR\n",
        {}, true);
    const uint16_t dnsTunnel = dns ? tunnelPorts({{"udp", "SSR"}})[0] : 0;
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].cipher + " " + rows[i].obfs + " " + rows[i].protocol + " " +
                     rows[i].protocolParam);
        const std::string name = "r" + std::to_string(i);
        endFlows();
        ASSERT_EQ(core_->Result("changeProxy", {{"group-name", "SSR"}, {"proxy-name", name}}), "");
        CurlRun r = get(url("127.0.0.1", "big.bin"));
        EXPECT_EQ(r.status, 0) << r.out.substr(0, 200);
        EXPECT_TRUE(r.out == std::string(kBigSize, 'b')) << "got " << r.out.size() << " bytes";
        const std::string payload = "ssr datagram " + name;
        EXPECT_EQ(SocksUdpRoundTrip(mixed_, echo.Port(), payload), payload);
        if (dns) {
            const std::string answer =
                tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dnsTunnel), "ssr.test", "A", "+short",
                                  "+timeout=10", "+retry=3"});
            EXPECT_NE(answer.find("127.0.0.9"), std::string::npos) << answer;
        }
        EXPECT_GE(servers[i]->authenticated.load(), 1);
        EXPECT_GE(servers[i]->datagrams.load(), dns ? 2 : 1);
        EXPECT_EQ(servers[i]->refused.load(), 0);
    }
}

// A second core serves TUIC (`tuic-server`) to both versions on one socket; the first proxies
// through it with each version and UDP relay: QUIC datagrams (a version 5 datagram past the relay
// size goes in fragments, also with a relay size of 1168), unidirectional streams, and
// UDP-over-stream in both versions, directly and with ss-server as the dialer proxy that carries the
// QUIC packets; the first row keeps tickets for 0-RTT, so its UDP client, dialled after the web
// requests, starts with early data. kdig gets dnsmasq's answer through a UDP tunnel over each, and 64 MiB
// come back byte for byte from a TCP echo through a TCP tunnel. The server's version 5 requests carry the
// UUID in lower case, its version 4 requests no user.
TEST_F(E2E, TuicBetweenTwoCoresCarriesTcpAndEachUdpRelay) {
    const std::string uuid = "5B1E08F8-4C0D-4F39-9A2B-D46C8E1F02AA";
    const std::string user = "5b1e08f8-4c0d-4f39-9a2b-d46c8e1f02aa";
    TempDir serverHome;
    uint16_t tuicPort = FreeUDPPort();
    auto server = startCore(serverHome.Path());
    ASSERT_TRUE(server);
    const uint16_t serverMixed = FreePort();
    auto serverProfile = [&](int authTimeout) {
        return fmt::format(
            "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
            "tuic-server:\n  enable: true\n  listen: 127.0.0.1:{}\n  users:\n    {}: tuic-pass\n"
            "  token:\n    - tuic-token\n  congestion-controller: bbr\n  authentication-timeout: {}\n"
            "rules:\n  - MATCH,DIRECT\n",
            serverMixed, tuicPort, uuid, authTimeout);
    };
    writeText(serverHome.Path() / "config.yaml", serverProfile(1000));
    json answer = server->Result("setupConfig", {{"selected-map", json::object()}});
    ASSERT_EQ(answer, "") << server->Stderr();
    // The server's start line; its log goes off after, as its lines would crowd out the request
    // events read below.
    ASSERT_EQ(server->Result("startLog", nullptr), true);
    ASSERT_EQ(server->Result("startListener", nullptr), true);
    ASSERT_TRUE(tests::support::WaitForUdpPort(tuicPort)) << server->Stderr();
    const std::string started = fmt::format("Tuic proxy listening at: 127.0.0.1:{}", tuicPort);
    auto startLines = [&] {
        int n = 0;
        for (const json& e : server->Events())
            if (e["type"] == "log" &&
                e["data"]["Payload"].get<std::string>().find(started) != std::string::npos)
                n++;
        return n;
    };
    ASSERT_TRUE(tests::Eventually([&] { return startLines() == 1; })) << server->Stderr();
    ASSERT_EQ(server->Result("stopLog", nullptr), true);

    struct Relay {
        const char* name;
        int version;
        const char* keys;
        const char* host;  // a host whose web requests take this proxy, if any
        size_t udpSize;    // version 4 has no fragments: it stays within the relay size
    };
    const Relay relays[] = {
        {"t-native", 5, "    reduce-rtt: true\n", "first.test", 1800},
        {"t-quic", 5, "    udp-relay-mode: quic\n", "second.test", 1800},
        {"t-uot1", 5, "    udp-over-stream: true\n", nullptr, 1800},
        {"t-uot2", 5, "    udp-over-stream: true\n    udp-over-stream-version: 2\n", nullptr, 1800},
        {"t4-native", 4, "", "third.test", 1000},
        {"t4-quic", 4, "    udp-relay-mode: quic\n", "fourth.test", 1800},
        {"t-via-ss", 5, "    dialer-proxy: ss-hop\n", "fifth.test", 1800},
        {"t4-via-ss", 4, "    dialer-proxy: ss-hop\n", "sixth.test", 1000},
        {"t-frag", 5, "    max-udp-relay-packet-size: 1168\n", nullptr, 3000},
    };
    std::unique_ptr<tests::dns::Dnsmasq> dns;
    if (tests::dns::Unsupported().empty())
        dns = tests::dns::Dnsmasq::Start({"--address=/tuic.test/127.0.0.9"});
    std::vector<std::unique_ptr<UdpEcho>> echoes;
    std::string proxies = "proxies:\n" + ssProxy("ss-hop", shared->ss->Port()), rules = "rules:\n",
                tunnels = "tunnels:\n";
    for (const Relay& r : relays) {
        std::string auth = r.version == 4 ? "    token: tuic-token\n"
                                          : fmt::format("    uuid: {}\n    password: tuic-pass\n", uuid);
        proxies += fmt::format(
            "  - name: {}\n    type: tuic\n    server: 127.0.0.1\n    port: {}\n{}"
            "    skip-cert-verify: true\n    congestion-controller: cubic\n{}",
            r.name, tuicPort, auth, r.keys);
        echoes.push_back(std::make_unique<UdpEcho>());
        if (r.host) rules += fmt::format("  - DOMAIN,{},{}\n", r.host, r.name);
        rules += fmt::format("  - DST-PORT,{},{}\n", echoes.back()->Port(), r.name);
        if (dns) {
            tunnels += fmt::format("  - udp,127.0.0.1:0,127.0.0.1:{},{}\n", dns->Port(), r.name);
        }
    }
    TcpEcho tcpEcho;
    tunnels += fmt::format("  - tcp,127.0.0.1:0,127.0.0.1:{},t-native\n", tcpEcho.Port());
    run(head() + proxies + tunnels + rules + "  - MATCH,REJECT\n", {}, true);
    std::vector<std::pair<std::string, std::string>> named;
    if (dns)
        for (const Relay& r : relays) named.emplace_back("udp", r.name);
    named.emplace_back("tcp", "t-native");
    const std::vector<uint16_t> dnsTunnels = tunnelPorts(named);
    EXPECT_EQ(echoBulk(dnsTunnels.back(), size_t(64) << 20), "") << core_->Stderr();

    for (const Relay& r : relays) {
        if (!r.host) continue;
        SCOPED_TRACE(r.name);
        auto small = get(url(r.host, "small.txt"));
        EXPECT_EQ(small.out, "hello through the core\n") << core_->Stderr();
        auto big = get(url(r.host, "big.bin"));
        EXPECT_EQ(big.out.size(), kBigSize);
        EXPECT_EQ(big.out, std::string(kBigSize, 'b'));
    }
    for (size_t i = 0; i < echoes.size(); i++) {
        SCOPED_TRACE(relays[i].name);
        std::string payload(relays[i].udpSize, char('a' + i));
        EXPECT_EQ(SocksUdpRoundTrip(mixed_, echoes[i]->Port(), payload), payload) << core_->Stderr();
        if (dns) {
            const std::string answer =
                tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dnsTunnels[i]), "tuic.test", "A",
                                  "+short", "+timeout=10", "+retry=3"});
            EXPECT_NE(answer.find("127.0.0.9"), std::string::npos) << answer << core_->Stderr();
        }
    }
    for (size_t i = 0; i < echoes.size(); i++) {
        auto ev = eventAfter(0, [&](const json& e) {
            return e["type"] == "request" && e["data"]["metadata"]["network"] == "udp" &&
                   e["data"]["metadata"]["destinationPort"] == std::to_string(echoes[i]->Port());
        });
        ASSERT_TRUE(ev) << relays[i].name;
        EXPECT_EQ((*ev)["data"]["chains"][0], relays[i].name);
    }
    // On the server: the requests came in as TUIC, from the user named by the UUID in lower case for
    // version 5 and from no user for version 4.
    std::set<std::string> tcpUsers;
    for (const json& e : server->Events()) {
        if (e["type"] != "request") continue;
        const auto& m = e["data"]["metadata"];
        EXPECT_EQ(m["inboundName"], "DEFAULT-TUIC") << m.dump();
        if (m["network"] == "tcp" && m["destinationPort"] == std::to_string(web()))
            tcpUsers.insert(m["inboundUser"].get<std::string>());
        for (size_t i = 0; i < echoes.size(); i++) {
            if (m["network"] != "udp" || m["destinationPort"] != std::to_string(echoes[i]->Port())) continue;
            // UDP-over-stream rows arrive as TCP streams; the rest as UDP packets of their version.
            EXPECT_EQ(m["inboundUser"], relays[i].version == 5 ? user : "") << relays[i].name << m.dump();
        }
    }
    EXPECT_EQ(tcpUsers, (std::set<std::string>{"", user})) << server->Stderr();

    // Through the pipe: updateConfig keeps the unchanged server running, stopListener closes it
    // (its port is free), startListener starts it again and the client is served once more.
    ASSERT_EQ(server->Result("startLog", nullptr), true);
    EXPECT_EQ(server->Result("updateConfig", {{"mode", "rule"}}), "");
    EXPECT_EQ(get(url("first.test", "small.txt")).out, "hello through the core\n") << core_->Stderr();
    EXPECT_EQ(startLines(), 1);
    EXPECT_EQ(server->Result("stopListener", nullptr), true);
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(tuicPort);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << "the TUIC port is still held";
        ::close(fd);
    }
    EXPECT_EQ(server->Result("startListener", nullptr), true);
    EXPECT_TRUE(tests::Eventually([&] { return startLines() == 2; })) << server->Stderr();
    EXPECT_EQ(get(url("first.test", "small.txt")).out, "hello through the core\n") << core_->Stderr();
    // An applied profile with changed TUIC settings re-creates the server on the same port at once.
    writeText(serverHome.Path() / "config.yaml", serverProfile(2000));
    EXPECT_EQ(server->Result("setupConfig", {{"selected-map", json::object()}}), "") << server->Stderr();
    EXPECT_TRUE(tests::Eventually([&] { return startLines() == 3; })) << server->Stderr();
    EXPECT_EQ(get(url("first.test", "small.txt")).out, "hello through the core\n") << core_->Stderr();
}

// VLESS over XHTTP between two cores: the server core's VLESS listeners with `xhttp-config` (one
// with a certificate, one without), the client core's proxies with `network: xhttp` in each mode on
// HTTP/2 and HTTP/1.1 over TLS and on cleartext HTTP/2; curl through the client's mixed port gets
// nginx's big page byte for byte, and a UDP tunnel over packet-up gets its datagram back and
// dnsmasq's answer to kdig; packet-up on HTTP/3 through caddy in front of the cleartext listener;
// with `max-connections` 2 parallel downloads share two HTTP/2 connections.
TEST_F(E2E, XHTTPBetweenTwoCoresInEachModeAndWire) {
    const char* uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    auto pki = tests::support::MakeTestPki("ec", {"DNS:core.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    TempDir serverHome;
    writeText(serverHome.Path() / "server.crt", pki->certPem);
    writeText(serverHome.Path() / "server.key", pki->keyPem);
    const uint16_t tlsPort = FreePort(), plainPort = FreePort(), sharedPort = FreePort();
    auto server = startCore(serverHome.Path());
    ASSERT_TRUE(server);
    writeText(
        serverHome.Path() / "config.yaml",
        fmt::format(
            "mixed-port: {0}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
            "listeners:\n"
            "  - {{name: xh-tls, type: vless, listen: 127.0.0.1, port: {1}, proxy: DIRECT,"
            " certificate: server.crt, private-key: server.key, users: [{{username: u, uuid: {3}}}],"
            " xhttp-config: {{path: /xhttp, host: core.test}}}}\n"
            "  - {{name: xh-plain, type: vless, listen: 127.0.0.1, port: {2}, proxy: DIRECT,"
            " allow-insecure: true, users: [{{username: u, uuid: {3}}}], xhttp-config: {{path: /xhttp}}}}\n"
            "  - {{name: xh-shared, type: vless, listen: 127.0.0.1, port: {4}, proxy: DIRECT,"
            " certificate: server.crt, private-key: server.key, users: [{{username: u, uuid: {3}}}],"
            " xhttp-config: {{path: /xhttp}}}}\n"
            "rules:\n  - MATCH,DIRECT\n",
            FreePort(), tlsPort, plainPort, uuid, sharedPort));
    json answer = server->Result("setupConfig", {{"selected-map", json::object()}});
    ASSERT_EQ(answer, "") << server->Stderr();
    ASSERT_EQ(server->Result("startListener", nullptr), true);
    ASSERT_TRUE(listensOnAll(*server, {tlsPort, plainPort, sharedPort})) << server->Stderr();

    struct Row {
        const char* name;
        const char* mode;
        bool tls;
        const char* alpn;
    };
    const Row rows[] = {
        {"h2-one", "stream-one", true, "[h2]"},     {"h2-up", "stream-up", true, "[h2]"},
        {"h2-packet", "packet-up", true, "[h2]"},   {"h1-one", "stream-one", true, "[http/1.1]"},
        {"h1-up", "stream-up", true, "[http/1.1]"}, {"h1-packet", "packet-up", true, "[http/1.1]"},
        {"h2c-one", "stream-one", false, "[h2]"},   {"h2c-up", "stream-up", false, "[h2]"},
        {"h2c-packet", "packet-up", false, "[h2]"},
    };
    // caddy speaks HTTP/3 to the client and HTTP/1.1 to the cleartext listener.
    auto caddy = tests::support::Caddy::Start(
        "core.test", pki->certPem, pki->keyPem,
        fmt::format("  reverse_proxy /xhttp/* 127.0.0.1:{} {{\n    flush_interval -1\n  }}", plainPort));
    if (!caddy) std::cerr << "no HTTP/3 row: " << caddy.Err().Message() << "\n";
    std::unique_ptr<tests::dns::Dnsmasq> dns;
    if (tests::dns::Unsupported().empty()) dns = tests::dns::Dnsmasq::Start({"--address=/xhttp.test/127.0.0.9"});
    UdpEcho echo;
    std::string hosts, proxies = "proxies:\n", rules = "rules:\n";
    for (const Row& r : rows) {
        hosts += fmt::format("  {}.test: 127.0.0.1\n", r.name);
        proxies += fmt::format(
            "  - {{name: {0}, type: vless, server: 127.0.0.1, port: {1}, uuid: {2}, udp: true, network: "
            "xhttp,"
            " tls: {3}, servername: core.test, skip-cert-verify: true, alpn: {4},"
            " xhttp-opts: {{path: /xhttp, mode: {5}}}}}\n",
            r.name, r.tls ? tlsPort : plainPort, uuid, r.tls ? "true" : "false", r.alpn, r.mode);
        rules += fmt::format("  - DOMAIN,{}.test,{}\n", r.name, r.name);
    }
    if (caddy) {
        hosts += "  h3-packet.test: 127.0.0.1\n";
        proxies += fmt::format(
            "  - {{name: h3-packet, type: vless, server: 127.0.0.1, port: {}, uuid: {}, network: xhttp, tls: true,"
            " servername: core.test, skip-cert-verify: true, alpn: [h3], xhttp-opts: {{path: /xhttp, mode: "
            "packet-up}}}}\n",
            (*caddy)->Port(), uuid);
        rules += "  - DOMAIN,h3-packet.test,h3-packet\n";
    }
    hosts += "  shared.test: 127.0.0.1\n";
    proxies += fmt::format(
        "  - {{name: shared, type: vless, server: 127.0.0.1, port: {}, uuid: {}, network: xhttp, tls: true,"
        " servername: core.test, skip-cert-verify: true,"
        " xhttp-opts: {{path: /xhttp, mode: stream-up, reuse-settings: {{max-connections: '2'}}}}}}\n",
        sharedPort, uuid);
    rules += "  - DOMAIN,shared.test,shared\n";
    std::string tunnels = fmt::format("tunnels:\n  - udp,127.0.0.1:0,127.0.0.1:{},h2-packet\n", echo.Port());
    if (dns) tunnels += fmt::format("  - udp,127.0.0.1:0,127.0.0.1:{},h2c-packet\n", dns->Port());
    run(head() + hosts + proxies + tunnels + rules + "  - MATCH,REJECT\n", {}, true);
    std::vector<std::pair<std::string, std::string>> named = {{"udp", "h2-packet"}};
    if (dns) named.emplace_back("udp", "h2c-packet");
    const std::vector<uint16_t> tunnel = tunnelPorts(named);
    std::vector<std::string> names;
    for (const Row& r : rows) names.push_back(r.name);
    if (caddy) names.push_back("h3-packet");
    awaitPath(names.front() + ".test");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto big = get(url(name + ".test", "big.bin"));
        EXPECT_EQ(big.out.size(), kBigSize) << core_->Stderr();
        EXPECT_TRUE(big.out == std::string(kBigSize, 'b'));
    }
    const std::string datagram(1200, 'u');
    EXPECT_EQ(udpFirstAnswer(tunnel[0], {datagram}), datagram) << core_->Stderr();
    if (dns) {
        const std::string answer = tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(tunnel[1]), "xhttp.test",
                                                     "A", "+short", "+timeout=10", "+retry=3"});
        EXPECT_NE(answer.find("127.0.0.9"), std::string::npos) << answer << core_->Stderr();
    }
    // max-connections 2: eight parallel downloads share two HTTP/2 connections, which stay open.
    std::vector<std::thread> curls;
    std::vector<CurlRun> shared(8);
    for (CurlRun& r : shared) curls.emplace_back([&] { r = get(url("shared.test", "big.bin")); });
    for (std::thread& t : curls) t.join();
    for (const CurlRun& r : shared) EXPECT_TRUE(r.out == std::string(kBigSize, 'b')) << r.out.size();
    EXPECT_EQ(establishedTo(serverHome.Path(), sharedPort), 2);
    size_t seen = 0;
    for (const json& e : server->Events()) {
        if (e["type"] != "request") continue;
        EXPECT_EQ(e["data"]["metadata"]["inboundUser"], "u");
        ++seen;
    }
    EXPECT_GE(seen, names.size()) << server->Stderr();
}

// VLESS over XHTTP under REALITY between two cores: the client's mode "auto" runs stream-one against
// a listener that serves only stream-one, and with `download-settings` naming the listener's second
// port, stream-up against one that serves only stream-up, the download held on that second port.
TEST_F(E2E, XHTTPAutoUnderREALITYBetweenTwoCores) {
    const char* uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    // A fixed X25519 pair for the test: private key on the server, public key on the client.
    const char* privateKey = "0DoGwX2RIb5kpmvQPLXv55BWBahqCWdubFTtRWFKQk0";
    const char* publicKey = "vv2fuczHLbI0TfP6i6Gzvs-hmMMq2WrhNdmsvpjcVB4";
    TempDir serverHome;
    const uint16_t onePort = FreePort(), upPort = FreePort(), downPort = FreePort();
    auto server = startCore(serverHome.Path());
    ASSERT_TRUE(server);
    const std::string reality = fmt::format(
        " reality-config: {{dest: '127.0.0.1:1', private-key: {}, short-id: ['0102'], server-names: [dest.test]}},",
        privateKey);
    writeText(serverHome.Path() / "config.yaml",
              fmt::format("mixed-port: {0}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                          "listeners:\n"
                          "  - {{name: xh-one, type: vless, listen: 127.0.0.1, port: {1}, proxy: DIRECT,{4}"
                          " users: [{{username: u, uuid: {3}}}], xhttp-config: {{path: /xhttp, mode: stream-one}}}}\n"
                          "  - {{name: xh-up, type: vless, listen: 127.0.0.1, port: '{2},{5}', proxy: DIRECT,{4}"
                          " users: [{{username: u, uuid: {3}}}], xhttp-config: {{path: /xhttp, mode: stream-up}}}}\n"
                          "rules:\n  - MATCH,DIRECT\n",
                          FreePort(), onePort, upPort, uuid, reality, downPort));
    ASSERT_EQ(server->Result("setupConfig", {{"selected-map", json::object()}}), "") << server->Stderr();
    ASSERT_EQ(server->Result("startListener", nullptr), true);
    ASSERT_TRUE(listensOnAll(*server, {onePort, upPort, downPort})) << server->Stderr();
    const std::string client = fmt::format(
        " uuid: {}, network: xhttp, tls: true, servername: dest.test, client-fingerprint: chrome,"
        " reality-opts: {{public-key: {}, short-id: '0102'}},",
        uuid, publicKey);
    run(head() + "  one.test: 127.0.0.1\n  up.test: 127.0.0.1\nproxies:\n" +
            fmt::format("  - {{name: one, type: vless, server: 127.0.0.1, port: {},{} xhttp-opts: {{path: /xhttp}}}}\n",
                        onePort, client) +
            fmt::format("  - {{name: up, type: vless, server: 127.0.0.1, port: {},{} xhttp-opts: {{path: /xhttp,"
                        " download-settings: {{port: {}}}}}}}\n",
                        upPort, client, downPort) +
            "rules:\n  - DOMAIN,one.test,one\n  - DOMAIN,up.test,up\n  - MATCH,REJECT\n",
        {}, true);
    awaitPath("one.test");
    for (const char* host : {"one.test", "up.test"}) {
        SCOPED_TRACE(host);
        auto big = get(url(host, "big.bin"));
        EXPECT_TRUE(big.out == std::string(kBigSize, 'b')) << big.out.size() << core_->Stderr() << server->Stderr();
    }
    // While a download through "up" is held, the client has connections to both ports.
    HeldDownload held(mixed_, "up.test", web(), "big.bin");
    ASSERT_TRUE(held.Read(64 * 1024));
    for (uint16_t port : {upPort, downPort}) EXPECT_GE(establishedTo(serverHome.Path(), port), 1) << port;
    ASSERT_TRUE(held.ReadAll());
    EXPECT_EQ(held.Body(), kBigSize);
    std::set<std::string> inbounds;
    for (const json& e : server->Events()) {
        if (e["type"] != "request") continue;
        EXPECT_EQ(e["data"]["metadata"]["inboundUser"], "u");
        inbounds.insert(e["data"]["metadata"]["inboundName"].get<std::string>());
    }
    EXPECT_EQ(inbounds.size(), 2u) << server->Stderr();
}

// The connection list shows a download while it runs, and the totals match what curl moved.
TEST_F(E2E, ConnectionsAndTrafficMatchCurl) {
    run(head() + "proxies:\n" + ssProxy("ss1", shared->ss->Port()) +
        "rules:\n  - DOMAIN,direct.test,ss1\n"
        "  - MATCH,DIRECT\n");
    for (const std::string host : {"127.0.0.1", "direct.test"}) {
        SCOPED_TRACE(host);
        std::string chain = host == "direct.test" ? "ss1" : "DIRECT";
        EXPECT_EQ(core_->Result("resetTraffic", nullptr), true);
        HeldDownload held(mixed_, host, web(), "big.bin");
        ASSERT_TRUE(held.Read(64 * 1024));
        json seen;
        for (int i = 0; i < 400 && seen.is_null(); i++) {
            auto conns = core_->Result("getConnections", nullptr)["connections"];
            for (auto& c : conns) {
                if (c["metadata"]["destinationPort"] == std::to_string(web()) &&
                    c["download"].get<int64_t>() > 0)
                    seen = c;
            }
            if (seen.is_null()) std::this_thread::sleep_for(25ms);
        }
        ASSERT_FALSE(seen.is_null());
        EXPECT_EQ(seen["chains"][0], chain);
        if (host == "direct.test") {
            EXPECT_EQ(seen["metadata"]["host"], host);
        }
        EXPECT_LE(seen["download"].get<int64_t>(), int64_t(kBigSize) + 64 * 1024);
        ASSERT_TRUE(held.ReadAll());
        ASSERT_EQ(held.Body(), kBigSize) << held.Head();

        json total;
        for (int i = 0; i < 200; i++) {
            total = core_->Result("getTotalTraffic", false);
            if (total["down"].get<int64_t>() >= int64_t(kBigSize)) break;
            std::this_thread::sleep_for(25ms);
        }
        // The body plus nginx's header down; the request, a line and a header, up.
        EXPECT_GE(total["down"].get<int64_t>(), int64_t(kBigSize));
        EXPECT_LT(total["down"].get<int64_t>(), int64_t(kBigSize) + 4096);
        EXPECT_GT(total["up"].get<int64_t>(), 0);
        EXPECT_LT(total["up"].get<int64_t>(), 4096);
        // Once closed it leaves the list.
        bool gone = false;
        for (int i = 0; i < 200 && !gone; i++) {
            gone = core_->Result("getConnections", nullptr)["connections"].empty();
            if (!gone) std::this_thread::sleep_for(25ms);
        }
        EXPECT_TRUE(gone);
    }
}

// Profiles re-applied while downloads run: connections the new profile still routes the same way
// keep going to their end.
TEST_F(E2E, ReappliedProfileKeepsEstablishedConnections) {
    auto profile = [&](const std::string& extraRule, const std::string& level) {
        std::string h = head();
        h.replace(h.find("log-level: info"), 15, "log-level: " + level);
        return h + "proxies:\n" + ssProxy("ss1", shared->ss->Port()) +
               "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [ss1, DIRECT]\n"
               "rules:\n" +
               extraRule + "  - DOMAIN,direct.test,Proxy\n  - MATCH,DIRECT\n";
    };
    run(profile("", "info"), {{"Proxy", "ss1"}});

    // Two downloads, through ss-server and straight out, held half-read across the applies.
    std::vector<std::unique_ptr<HeldDownload>> held;
    for (const std::string host : {"direct.test", "127.0.0.1"}) {
        held.push_back(std::make_unique<HeldDownload>(mixed_, host, web(), "big.bin"));
        ASSERT_TRUE(held.back()->Read(64 * 1024)) << host;
    }
    // A bounded loop of short downloads alongside; when each failed one ran, and when each apply.
    using Clock = std::chrono::steady_clock;
    using Span = std::pair<Clock::time_point, Clock::time_point>;
    std::mutex mu;  // guards failedSpans
    std::vector<Span> failedSpans, applySpans;
    std::atomic<bool> stop{false};
    std::atomic<int> shortOk{0};
    std::thread loop([&] {
        for (int n = 0; n < 200 && !stop; n++) {
            const auto from = Clock::now();
            auto r = get(url("127.0.0.1", "small.txt"));
            if (r.out == "hello through the core\n") {
                shortOk++;
            } else {
                std::lock_guard lock(mu);
                failedSpans.emplace_back(from, Clock::now());
            }
        }
    });
    for (int round = 0; round < 3; round++) {
        const auto from = Clock::now();
        EXPECT_EQ(apply(*core_,
                        profile(fmt::format("  - DOMAIN,round{}.test,REJECT\n", round),
                                round % 2 ? "info" : "debug"),
                        {{"Proxy", "ss1"}}),
                  "");
        applySpans.emplace_back(from, Clock::now());
        std::this_thread::sleep_for(300ms);
    }
    for (auto& h : held) {
        EXPECT_TRUE(h->ReadAll());
        EXPECT_EQ(h->Body(), kBigSize) << h->Head();
    }
    stop = true;
    loop.join();
    // A connection that arrives while an apply holds the tunnel suspended is turned away; the rest
    // go through, and so does the first one after the applies. How many fail depends on how long
    // the applies take, so each failure must have overlapped one.
    EXPECT_GT(shortOk.load(), 0);
    for (const Span& f : failedSpans) {
        bool overlapped = false;
        for (const Span& a : applySpans) overlapped = overlapped || (f.first <= a.second && a.first <= f.second);
        EXPECT_TRUE(overlapped) << "a short download failed while no apply ran";
    }
    EXPECT_EQ(get(url("127.0.0.1", "small.txt")).out, "hello through the core\n");
}

// The core killed while it applies a profile; started again on the same home, it finds what it had
// stored in cache.db: the fake-IP pool, each name at its address. (Group choices are the app's to
// keep: it sends them with every setupConfig.)
TEST_F(E2E, KilledMidApplyLosesNothingOfTheCacheFile) {
    if (auto why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto upstream = tests::dns::Dnsmasq::Start({"--address=/web.test/127.0.0.1"});
    ASSERT_TRUE(upstream);
    uint16_t dns = FreeUDPPort();
    auto profile = [&](int extra) {
        std::string doc = head() +
                          fmt::format(
                              "profile:\n  store-selected: true\n  store-fake-ip: true\n"
                              "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: fake-ip\n"
                              "  fake-ip-range: 198.18.0.1/16\n  nameserver:\n    - 127.0.0.1:{}\n",
                              dns, upstream->Port()) +
                          "proxies:\n" + ssProxy("ss1", shared->ss->Port());
        // A large profile keeps the apply busy long enough to be cut short.
        for (int n = 0; n < extra; n++) doc += ssProxy(fmt::format("bulk{}", n), 1 + n % 60000);
        doc += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [ss1, DIRECT]\nrules:\n";
        for (int n = 0; n < extra; n++) doc += fmt::format("  - DOMAIN-SUFFIX,bulk{}.test,REJECT\n", n);
        return doc + "  - MATCH,Proxy\n";
    };
    auto fakeIp = [&](const std::string& name) {
        std::string a =
            tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dns), name, "A", "+short", "+time=10"});
        while (!a.empty() && std::isspace(static_cast<unsigned char>(a.back()))) a.pop_back();
        return a;
    };

    run(profile(0));
    ASSERT_TRUE(tests::support::WaitForUdpPort(dns));
    std::map<std::string, std::string> pool;
    for (const char* name : {"web.test", "one.test", "two.test"}) {
        pool[name] = fakeIp(name);
        ASSERT_EQ(pool[name].rfind("198.18.", 0), 0u) << pool[name];
    }

    // A re-apply in the running core keeps them.
    ASSERT_EQ(apply(*core_, profile(0)), "");
    for (const auto& [name, ip] : pool) EXPECT_EQ(fakeIp(name), ip) << name;

    // Kill it while it applies the large profile.
    writeText(home_.Path() / "config.yaml", profile(5000));
    ASSERT_TRUE(core_->SendFrame(R"({"id":"apply","method":"setupConfig","arguments":{"selected-map":{}}})"));
    std::this_thread::sleep_for(100ms);
    core_->Kill(SIGKILL);
    ASSERT_TRUE(core_->WaitExit(10s));
    core_.reset();

    // The app sends its stored choices again; the fake-IP answers come from the file.
    run(profile(0), {{"Proxy", "DIRECT"}});
    ASSERT_TRUE(tests::support::WaitForUdpPort(dns));
    EXPECT_EQ(core_->Stderr().find("damaged cache file"), std::string::npos) << core_->Stderr();
    for (const auto& [name, ip] : pool) EXPECT_EQ(fakeIp(name), ip) << name;
    // And the restored state carries traffic.
    auto r = get(url("web.test", "small.txt"),
                 {"--resolve", fmt::format("web.test:{}:{}", web(), pool["web.test"])}, "socks5");
    EXPECT_EQ(r.out, "hello through the core\n");
}

}  // namespace
