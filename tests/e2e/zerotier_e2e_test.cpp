// ZeroTier from a real core: the tests' stand-in plays root and controller on loopback (named by a
// local planet), a second node of our library bridges the network's frames to a TAP device in a
// namespace, nginx listens behind that device, and curl through the core's mixed port with a
// `zerotier` proxy fetches its page byte for byte.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/conn.h"
#include "core/engine/transport/zerotier/node.h"
#include "tests/e2e/two_cores.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/netns/netns.h"
#include "tests/support/peer.h"
#include "tests/support/zerotier/standin.h"

namespace {

namespace zt = core::zerotier;
using core::runtime::RunSync;
using tests::support::TempDir;
using tests::zerotier::StandIn;

// The bridge node's objects as files.
class DirFS final : public zt::StateFS {
  public:
    explicit DirFS(std::filesystem::path dir) : dir_(std::move(dir)) {}
    core::Result<zt::Bytes> Open(const std::string& name) override {
        std::ifstream in(dir_ / name, std::ios::binary);
        if (!in) return core::errors::New("absent");
        return zt::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    core::Error WriteFile(const std::string& name, zt::ByteView data, unsigned) override {
        std::filesystem::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return core::Error();
    }
    core::Error Remove(const std::string& name) override {
        std::filesystem::remove(dir_ / name);
        return core::Error();
    }

  private:
    std::filesystem::path dir_;
};

// A dialer of plain sockets for the bridge node.
class PlainDialer final : public core::constant::Dialer {
  public:
    core::runtime::Task<core::Result<core::net::ConnPtr>> DialContext(core::runtime::ContextPtr, std::string,
                                                                      std::string) override {
        co_return core::errors::New("no TCP here");
    }
    core::runtime::Task<core::Result<core::net::PacketConnPtr>> ListenPacket(core::runtime::ContextPtr, std::string,
                                                                             std::string, core::netip::AddrPort) override {
        co_return core::net::ListenUDP(core::netip::AddrPort(core::netip::Addr::IPv4Unspecified(), 0));
    }
};

// A node of our library whose network frames go to a TAP device and back.
class Bridge {
  public:
    Bridge(const StandIn& root, const std::filesystem::path& dir, zt::NetworkID net, int tap) : net_(net), tap_(tap) {
        RunSync([&]() -> core::runtime::Task<void> {
            zt::TransportConfig tc;
            tc.dialer = std::make_shared<PlainDialer>();
            tc.relay = "192.0.2.1:443";
            wire_ = *zt::Transport::New(tc);
            zt::NodeOptions no;
            no.store = std::make_shared<zt::StateStore>(std::make_shared<DirFS>(dir));
            no.sender = wire_;
            no.planet = root.Planet();
            no.onFrame = [this](zt::Frame& f) { toTap(f); };
            node_ = *zt::Node::New(std::move(no));
            std::tie(ctx_, cancel_) = core::runtime::WithCancel(core::runtime::Context::Background());
            core::Error err = co_await wire_->Start(ctx_, node_);
            EXPECT_FALSE(err) << err.Message();
            node_->Join(net_);
            core::runtime::Spawn([](zt::NodePtr n, core::runtime::ContextPtr c) -> core::runtime::Task<void> {
                co_await n->Run(c);
            }(node_, ctx_));
        });
        reader_ = std::thread([this] { readTap(); });
    }
    ~Bridge() {
        stop_ = true;
        reader_.join();
        RunSync([this]() -> core::runtime::Task<void> {
            cancel_();
            wire_->Close();
            node_->Close();
            co_return;
        });
    }
    zt::Address Address() const { return node_->NodeAddress(); }
    std::string Mac() const {
        const zt::MAC m = zt::MacFor(node_->NodeAddress(), net_);
        return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (m >> 40) & 0xff, (m >> 32) & 0xff,
                           (m >> 24) & 0xff, (m >> 16) & 0xff, (m >> 8) & 0xff, m & 0xff);
    }

  private:
    void toTap(const zt::Frame& f) {
        std::vector<uint8_t> b;
        for (zt::MAC m : {f.destination, f.source}) {
            for (int i = 5; i >= 0; --i) b.push_back(uint8_t(m >> (8 * i)));
        }
        b.push_back(uint8_t(f.etherType >> 8));
        b.push_back(uint8_t(f.etherType));
        b.insert(b.end(), f.payload.begin(), f.payload.end());
        (void)!::write(tap_, b.data(), b.size());
    }
    void readTap() {
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{tap_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(tap_, buf.data(), buf.size());
            if (n < 14) continue;
            auto mac = [&](size_t at) {
                zt::MAC m = 0;
                for (size_t i = 0; i < 6; ++i) m = (m << 8) | buf[at + i];
                return m;
            };
            const zt::MAC dst = mac(0), src = mac(6);
            const uint16_t et = uint16_t(buf[12] << 8 | buf[13]);
            auto payload = std::make_shared<zt::Bytes>(buf.begin() + 14, buf.begin() + n);
            zt::NodePtr node = node_;
            const zt::NetworkID net = net_;
            boost::asio::post(core::runtime::LoopExecutor(core::runtime::LoopAt(0)), [node, net, src, dst, et, payload] {
                (void)node->SendFrame(net, src, dst, et, *payload);
            });
        }
    }

    zt::NetworkID net_;
    int tap_;
    zt::TransportPtr wire_;
    zt::NodePtr node_;
    core::runtime::ContextPtr ctx_;
    core::runtime::CancelFunc cancel_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

int OpenTap(const tests::netns::Namespace& ns, const std::string& name) {
    int fd = -1;
    ns.Run([&] {
        fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        ifreq ifr{};
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
        if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
            ::close(fd);
            fd = -1;
        }
    });
    return fd;
}

TEST(ZeroTierE2E, CurlThroughTheCoresZeroTierProxyReachesNginxBehindATapBridge) {
    if (std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "needs nginx";
    if (tests::support::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
    TempDir dir;
    // Named as the other tests' namespaces are, so that a later run removes it should this one crash.
    tests::netns::Namespace ns(fmt::format("zvt-{}-zt", ::getpid()));
    const int tap = OpenTap(ns, "zt0");
    if (tap < 0) GTEST_SKIP() << "no TAP device could be made";

    StandIn root;
    const zt::NetworkID net = root.Network(0x17);
    Bridge bridge(root, dir.Path() / "bridge", net, tap);
    ns.Ip({"link", "set", "zt0", "address", bridge.Mac()});
    ns.Ip({"addr", "add", "10.147.20.2/24", "dev", "zt0"});
    ns.Ip({"link", "set", "zt0", "mtu", "2800", "up"});
    zt::NetworkConfig bridgeConfig;
    bridgeConfig.name = "e2e";
    bridgeConfig.addresses = {*core::netip::ParsePrefix("10.147.20.2/24")};
    bridgeConfig.routes = {{*core::netip::ParsePrefix("10.147.20.0/24"), {}}};
    root.Set(net, bridge.Address(), bridgeConfig);

    // nginx behind the TAP device.
    const auto www = dir.Path() / "nginx";
    std::filesystem::create_directories(www / "logs");
    std::filesystem::create_directories(www / "html");
    std::string page;
    for (int i = 0; i < 20000; ++i) page += fmt::format("line {} of the page behind the bridge\n", i);
    std::ofstream(www / "html" / "index.html", std::ios::binary) << page;
    std::ofstream(www / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\npid "
                                      << (www / "nginx.pid").string() << ";\nerror_log " << (www / "logs/error.log").string()
                                      << ";\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path "
                                      << (www / "tmp").string() << ";\n  server {\n    listen 10.147.20.2:8080;\n    root "
                                      << (www / "html").string() << ";\n  }\n}\n";
    auto nginx = tests::support::Process::Start({"/usr/sbin/ip", "netns", "exec", ns.Name(), "/usr/sbin/nginx", "-p",
                                                 www.string(), "-c", (www / "nginx.conf").string(), "-e",
                                                 (www / "logs/error.log").string()},
                                                (www / "logs/stderr.log").string());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    {
        // The readiness check reads the socket tables of the calling thread's namespace.
        tests::netns::ScopedEnter inServer(ns);
        ASSERT_TRUE(nginx->WaitListening(8080, std::chrono::seconds(30))) << "nginx did not start; see " << www;
    }

    // The core's member identity, made first so that the controller knows it.
    TempDir home;
    const zt::Identity member = zt::Identity::Generate();
    std::filesystem::create_directories(home.Path() / "zt-state");
    std::ofstream(home.Path() / "zt-state" / "identity.secret") << member.SecretText();
    root.WritePlanet(home.Path() / "planet");
    zt::NetworkConfig memberConfig;
    memberConfig.name = "e2e";
    memberConfig.addresses = {*core::netip::ParsePrefix("10.147.20.1/24")};
    memberConfig.routes = bridgeConfig.routes;
    root.Set(net, member.address, memberConfig);

    tests::e2e::MixedCore core = tests::e2e::runCoreOnMixedPort(
        home.Path(),
        [&](uint16_t mixed) {
            return fmt::format(
                "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\nipv6: false\n"
                "proxies:\n  - name: zt\n    type: zerotier\n    network: '{:016x}'\n    planet: planet\n"
                "    state-dir: zt-state\n    udp: true\nrules:\n  - MATCH,zt\n",
                mixed, net);
        },
        true);
    ASSERT_TRUE(core.core) << "the core could not listen on its mixed port";
    tests::support::CurlRun got = tests::support::RunCurl(
        {"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", core.mixed), "http://10.147.20.2:8080/index.html"});
    EXPECT_TRUE(got.out == page + "\n200") << got.out.size() << " bytes, ends "
                                             << got.out.substr(got.out.size() > 200 ? got.out.size() - 200 : 0)
                                             << ", curl status " << got.status << "\n"
                                             << core.core->Stderr();
    EXPECT_TRUE(root.Members().count(member.address));
    nginx->Stop();
    ::close(tap);
}

}  // namespace
