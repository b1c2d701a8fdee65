// The TUN inbound in network namespaces: a client namespace with the device and the core, a server
// namespace behind a veth pair with the peers. Runs as root and skips where namespaces or TUN
// devices are missing.

#include "core/engine/listener/sing_tun/sing_tun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"
#include "platform/tun/monitor.h"
#include "platform/tun/tun.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/netns/netns.h"

namespace core::sing_tun {
namespace {

namespace netns = tests::netns;

constexpr const char* kServerIP = "10.231.9.1";  // on the server's loopback, reached through its veth
constexpr const char* kServerIP6 = "fd00:231:9::1";
constexpr const char* kClientVeth6 = "fd00:231:1::1";
// A /126 holds four addresses, ::0 to ::3. The device takes ::1, which leaves ::2 as the address
// after it that the listener hijacks for DNS.
constexpr const char* kTunPrefix6 = "fdfe:dcba:9876::1/126";

// Fills ss for a numeric address and returns the length that bind and connect expect for its
// family. A colon selects IPv6, since no IPv4 literal contains one, and no name is resolved.
// Clearing the whole storage first matters for IPv6, whose flow label and scope id would otherwise
// hold leftovers.
socklen_t sockaddrOf(const std::string& ip, uint16_t port, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (ip.find(':') == std::string::npos) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &sa->sin_addr);
        return sizeof(sockaddr_in);
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr);
    return sizeof(sockaddr_in6);
}

// Reads the port in host order from an address filled in by the kernel. Whatever is not AF_INET is
// read as IPv6, so ss must already hold one of these two families.
uint16_t portOf(const sockaddr_storage& ss) {
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                                         : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
}

// Gives the address without its port. Tests compare the text directly with constants such as
// kClientVeth6, so those constants have to be written in the compressed lower-case form that
// inet_ntop produces.
std::string hostOf(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
    return text;
}

// A socket of the given type bound (listen: true) or connected to ip and port; -1 on failure.
int socketAt(const std::string& ip, uint16_t port, int type, bool listen) {
    sockaddr_storage ss;
    socklen_t len = sockaddrOf(ip, port, ss);
    int fd = socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    // The flag named listen selects bind and nothing more; the call to listen() is left to the
    // stream server, so datagram sockets can use the same path. Connecting a datagram socket fixes
    // its peer: the kernel then delivers just what comes from that address and port, so an echo
    // must return through the device with the server's own source.
    int rc = listen ? bind(fd, reinterpret_cast<sockaddr*>(&ss), len)
                    : connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Servers here bind port 0 and let the kernel pick a free one, and this is how they learn which
// port it was.
uint16_t localPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return portOf(ss);
}

// One xorshift step: it advances the state x and returns it. The state must not be zero, because
// zero maps to itself. Sender and receiver stay in step by starting from the same seed and calling
// this once for each 8-byte word, so no copy of the data has to be kept.
uint64_t next(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Accepts on a socket of the server namespace and sends each client `bytes` of a fixed sequence.
class sendingServer {
  public:
    // A socket stays in the network namespace it was created in, and so do the sockets accepted
    // from it. Creating it inside Run is therefore enough, and the accept thread need not enter
    // the server namespace. The thread starts after fd_ and port_ are set, so both can be read
    // without the lock.
    sendingServer(const netns::Namespace& ns, uint64_t bytes, const std::string& ip = kServerIP)
        : bytes_(bytes) {
        ns.Run([&] {
            fd_ = socketAt(ip, 0, SOCK_STREAM, true);
            if (fd_ < 0 || listen(fd_, 16) != 0) throw std::runtime_error("server bind");
            port_ = localPort(fd_);
        });
        thread_ = std::thread([this] {
            for (;;) {
                sockaddr_storage peer{};
                socklen_t len = sizeof peer;
                int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
                // The destructor's shutdown makes accept fail, which ends the thread. Clients are
                // served one after another; others wait in the backlog meanwhile.
                if (c < 0) return;
                {
                    // The peer is recorded before the first byte goes out, so a test that has read
                    // its data finds its own connection in Peer() and not an earlier one.
                    std::lock_guard lock(mu_);
                    peer_ = hostOf(peer);
                }
                std::vector<uint64_t> block(8192);
                // The seed is set again for each client, so every connection carries the sequence
                // from its start. receiveSequence begins with the same number, and changing one
                // without the other makes the words differ.
                uint64_t x = 88172645463325252ull;
                for (uint64_t sent = 0; sent < bytes_;) {
                    for (uint64_t& w : block) w = next(x);
                    // A block is 8192 words, or 65536 bytes, and the last one is cut to what
                    // remains. With 256 MiB this gives 4096 full blocks; with 100000 bytes it
                    // would be one of 65536 and one of 34464.
                    size_t n = std::min<uint64_t>(block.size() * 8, bytes_ - sent);
                    const char* p = reinterpret_cast<const char*>(block.data());
                    for (size_t off = 0; off < n;) {
                        // A send may take less than it was given, so the loop continues at the
                        // offset reached. MSG_NOSIGNAL turns a client that has gone away into an
                        // error return; without it SIGPIPE would end the whole test process.
                        ssize_t w = send(c, p + off, n - off, MSG_NOSIGNAL);
                        if (w <= 0) break;
                        off += size_t(w);
                    }
                    sent += n;
                }
                // Closing marks the end of the data: the receiver's recv returns 0, which is how
                // it knows that the stream is complete.
                close(c);
            }
        });
    }
    ~sendingServer() {
        // It is the shutdown that wakes a thread blocked in accept. On Linux close alone would
        // leave it waiting, and the join would not return.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t Port() const { return port_; }
    std::string Peer() const {
        std::lock_guard lock(mu_);
        return peer_;
    }

  private:
    uint64_t bytes_;
    int fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mu_;  // guards peer_
    std::string peer_;
    std::thread thread_;
};

// nginx in the server namespace on kServerIP, serving one file; stopped when destroyed.
class nsNginx {
  public:
    // Starts nginx as a daemon, so the command returns while the server keeps running, and the pid
    // file is what lets the destructor find it. The temporary paths all point into this object's
    // directory, so nothing depends on the directories nginx was built with. The process id in the
    // directory name keeps concurrent test processes apart.
    explicit nsNginx(const netns::Namespace& ns)
        : dir_(std::filesystem::temp_directory_path() / ("zv-tun-nginx-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir_ / "www");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before nginx is started. The same holds for the configuration below.
        std::ofstream(dir_ / "www" / "hello.txt") << "hello through the tunnel\n";
        std::ofstream(dir_ / "nginx.conf")
            << "daemon on; user root; pid " << (dir_ / "nginx.pid").string() << "; error_log "
            << (dir_ / "error.log").string() << ";\nevents {}\nhttp { access_log "
            << (dir_ / "access.log").string() << "; client_body_temp_path " << dir_.string()
            << "; proxy_temp_path " << dir_.string() << "; fastcgi_temp_path " << dir_.string()
            << "; uwsgi_temp_path " << dir_.string() << "; scgi_temp_path " << dir_.string()
            << ";\n server { listen " << kServerIP << ":18080; root " << (dir_ / "www").string() << "; } }\n";
        netns::Exec({"ip", "netns", "exec", ns.Name(), "nginx", "-p", dir_.string(), "-c",
                     (dir_ / "nginx.conf").string()});
    }
    ~nsNginx() {
        std::ifstream pid(dir_ / "nginx.pid");
        long p = 0;
        if (pid >> p && p > 0) ::kill(pid_t(p), SIGTERM);
        // Signal 0 delivers nothing and merely tests whether the process exists. The daemon is not
        // a child of this process and cannot be waited for, so its exit is polled. The directory
        // is removed afterwards because nginx keeps its logs and pid file there while it runs.
        tests::Eventually([&] { return ::kill(pid_t(p), 0) != 0; });
        std::filesystem::remove_all(dir_);
    }
    // Reads the file afresh on each call, so a caller can poll it for a line that nginx writes
    // after the response has been sent. A file that does not exist yet gives an empty string.
    std::string AccessLog() const {
        std::ifstream f(dir_ / "access.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

  private:
    std::filesystem::path dir_;
};

// Echoes datagrams on a socket of the server namespace.
class udpEchoServer {
  public:
    // The replies leave by the bound socket, so their source is exactly the address and port the
    // client connected to. A client with a connected socket would not receive them from elsewhere.
    explicit udpEchoServer(const netns::Namespace& ns, const std::string& ip = kServerIP) {
        ns.Run([&] {
            fd_ = socketAt(ip, 0, SOCK_DGRAM, true);
            if (fd_ < 0) throw std::runtime_error("udp bind");
            port_ = localPort(fd_);
        });
        thread_ = std::thread([this] {
            // No UDP payload reaches 65536 bytes, so a datagram is not cut before it is echoed.
            std::vector<char> buf(65536);
            for (;;) {
                sockaddr_storage peer{};
                socklen_t len = sizeof peer;
                ssize_t n =
                    recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
                // An empty datagram and a socket that has been shut down both give a length of 0.
                // The flag tells them apart, so an empty datagram is echoed and does not end the
                // thread.
                if (n < 0 || stop_) return;
                sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
            }
        });
    }
    ~udpEchoServer() {
        // The flag is set before the shutdown so that the woken thread sees it. The descriptor is
        // closed after the join, since its number could otherwise be given to another socket while
        // the thread still uses it.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads what a sendingServer sends to one client: the bytes received and the 8-byte words that
// differ from the sequence.
std::pair<uint64_t, uint64_t> receiveSequence(const std::string& ip, uint16_t port) {
    // The connection is made from the calling thread, so that thread's namespace decides the
    // route. In these tests it is the client namespace, where the route leads into the device.
    int fd = socketAt(ip, port, SOCK_STREAM, false);
    if (fd < 0) {
        ADD_FAILURE() << "connect " << ip << ": " << std::strerror(errno);
        return {0, 0};
    }
    // A stalled stream ends the loop after 60 seconds without data rather than hanging the test.
    // The caller then sees fewer bytes than it expected.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint64_t> got(8192);
    uint64_t x = 88172645463325252ull, received = 0, mismatches = 0;
    // Holds bytes that do not yet make up a whole word, because a stream can be split anywhere. If
    // recv gives 1460 bytes, 182 words are checked and 4 bytes stay; another 1460 make 1464, which
    // is exactly 183 words.
    std::vector<uint8_t> pending;
    for (;;) {
        ssize_t n = recv(fd, reinterpret_cast<char*>(got.data()), got.size() * 8, 0);
        if (n <= 0) break;
        pending.insert(pending.end(), reinterpret_cast<uint8_t*>(got.data()),
                       reinterpret_cast<uint8_t*>(got.data()) + n);
        size_t words = pending.size() / 8;
        for (size_t i = 0; i < words; ++i) {
            uint64_t w;
            // The bytes are copied into a word because the byte buffer may not be read directly as
            // 64-bit integers.
            std::memcpy(&w, pending.data() + i * 8, 8);
            // The expected sequence advances whether or not the word matched. One altered word
            // therefore counts once, while a lost or inserted byte shifts the rest and makes
            // nearly every later word differ.
            if (w != next(x)) ++mismatches;
        }
        pending.erase(pending.begin(), pending.begin() + long(words * 8));
        // Counts raw bytes, including up to 7 trailing ones that do not fill a word and are not
        // compared. The totals used by the tests are multiples of 8, so a complete stream is
        // checked to its last byte.
        received += uint64_t(n);
    }
    close(fd);
    return {received, mismatches};
}

// Sends 500 datagrams of a sequence to an echo server and compares each answer: the answers and
// the answers that differ from what was sent.
std::pair<int, int> echoDatagrams(const std::string& ip, uint16_t port) {
    int fd = socketAt(ip, port, SOCK_DGRAM, false);
    if (fd < 0) {
        ADD_FAILURE() << "connect " << ip << ": " << std::strerror(errno);
        return {0, 0};
    }
    timeval tv{5, 0};
    // Five seconds is the longest wait for one answer. A lost datagram costs that wait and the
    // loop then goes on to the next number.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint64_t x = 12345;
    int answered = 0, corrupted = 0;
    // Each datagram starts with its number, so that an answer that comes after its wait (a loaded
    // machine) is told from a changed one: it is checked against what was sent with that number.
    std::vector<std::vector<uint64_t>> sent;
    // Room for 1600 bytes where 1200 are expected. An answer that grew on the way shows its wrong
    // length instead of being cut to the right one.
    std::vector<uint64_t> in(200);
    for (int i = 0; i < 500; ++i) {
        // 150 words make a payload of 1200 bytes. With 8 bytes of UDP and 40 of IPv6 header the
        // packet has 1248 bytes, which fits the device's MTU of 1500 without fragments. The
        // reference stays valid for this round, as the outer vector grows again at the start of
        // the next one.
        std::vector<uint64_t>& out = sent.emplace_back(150);
        out[0] = uint64_t(i);
        for (size_t w = 1; w < out.size(); ++w) out[w] = next(x);
        if (send(fd, out.data(), out.size() * 8, 0) != ssize_t(out.size() * 8)) break;
        // Reads until the answer with this round's number arrives. If number 7 missed its wait and
        // turns up in round 8, it is compared with sent[7] and counted, and the loop keeps waiting
        // for 8. Without this each later answer would be taken for the wrong datagram.
        for (;;) {
            ssize_t n = recv(fd, in.data(), in.size() * 8, 0);
            if (n < 0) break;  // a datagram may be lost; none may be changed
            ++answered;
            const uint64_t number = n >= 8 ? in[0] : ~uint64_t(0);
            // The order of the tests matters: the number comes from the network and indexes sent,
            // so it is checked against i before the comparison uses it. An answer too short to
            // hold a number fails on its length first.
            if (size_t(n) != out.size() * 8 || number > uint64_t(i) ||
                std::memcmp(in.data(), sent[number].data(), size_t(n)) != 0) {
                ++corrupted;
                break;
            }
            if (number == uint64_t(i)) break;
        }
    }
    close(fd);
    return {answered, corrupted};
}

// Every stack kind, with the device's offload where it changes how the stack reads.
struct StackCase {
    // The tests put Name() into their trace, so a failure inside the loop tells which stack and
    // offload setting it belongs to.
    constant::TUNStack stack;
    bool gso;
    std::string Name() const { return std::string(constant::String(stack)) + (gso ? " with offload" : ""); }
};
constexpr StackCase kStackCases[] = {{constant::TUNStack::System, false},
                                     {constant::TUNStack::System, true},
                                     {constant::TUNStack::Mixed, true},
                                     {constant::TUNStack::GVisor, false},
                                     {constant::TUNStack::GVisor, true}};

// Turns a failing command into a result, for tests that expect failure, such as showing a link
// that should be gone. The 1 is a marker for a thrown exception, not the command's own exit
// status, and the text is then the exception's message.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    try {
        return {0, netns::Exec(argv)};
    } catch (const std::exception& e) {
        return {1, e.what()};
    }
}

// One topology for every suite of the file: the runtime's loops (and the tunnel's UDP workers on
// them, which live as long as the process) start in the client namespace once and serve every
// test; it goes when the last suite has run.
class TunNetns : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The test framework calls this for each suite built on the fixture, the parameterised one
        // included, so an existing topology is kept. Where the system lacks support nothing is
        // created, and SetUp then reports each test as skipped.
        if (topo_ || !netns::Unsupported().empty() || !platform::tun::Unsupported().empty()) return;
        topo_ = new netns::Topology();
        // The returned name is that of the client's end of the pair. It stands for the physical
        // interface in the tests: the core's own dials are expected to leave by it.
        veth_ = topo_->AddLink({.clientAddrs = {"10.231.1.1/24", std::string(kClientVeth6) + "/64"},
                                .serverAddrs = {"10.231.1.2/24", "fd00:231:1::2/64"}});
        topo_->Server().Ip({"addr", "add", std::string(kServerIP) + "/32", "dev", "lo"});
        topo_->Server().Ip({"-6", "addr", "add", std::string(kServerIP6) + "/128", "dev", "lo"});
        topo_->Server().Ip({"route", "add", "default", "via", "10.231.1.1"});
        topo_->Server().Ip({"-6", "route", "add", "default", "via", kClientVeth6});
        topo_->Client().Ip({"route", "add", "default", "via", "10.231.1.2"});
        topo_->Client().Ip({"-6", "route", "add", "default", "via", "fd00:231:1::2"});
        // Reverse path filtering drops a packet whose source address would be routed out through
        // another interface. With the device's routes installed, answers from the server that
        // arrive on the veth can look like that.
        netns::Exec({"ip", "netns", "exec", topo_->Client().Name(), "sysctl", "-q", "-w",
                     "net.ipv4.conf.all.rp_filter=0"});
        // A thread inherits the network namespace of the thread that creates it. The loops are
        // stopped before entering, so those started later belong to the client namespace; ones
        // left running would dial from the old one.
        runtime::Shutdown();
        enter_ = new netns::ScopedEnter(topo_->Client());
        iface::FlushCache();  // the table of the namespace the process started in
    }

  public:
    // Undoes the setup in reverse: the tunnel is reset while its loops still run, then the loops
    // stop, and the thread leaves the client namespace before the topology is removed. Without a
    // topology, as when every test was skipped, it does nothing.
    static void TearDownTopology() {
        if (!topo_) return;
        tunnel::ResetForTest();
        runtime::Shutdown();
        delete enter_;
        delete topo_;
        enter_ = nullptr;
        topo_ = nullptr;
    }

  protected:
    void SetUp() override {
        if (std::string why = netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        if (std::string why = platform::tun::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(topo_);
        // The tunnel is global to the process, so each test starts it from a reset state. With
        // DIRECT as the one proxy and the mode set to Direct, whatever enters the device is
        // dialled again by the core itself, which is what lets the tests see the address and
        // interface it leaves by.
        tunnel::ResetForTest();
        auto proxies = std::make_shared<std::map<std::string, constant::ProxyPtr>>();
        (*proxies)["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
        tunnel::UpdateProxies(proxies, nullptr);
        tunnel::SetMode(tunnel::TunnelMode::Direct);
        tunnel::OnRunning();
    }
    void TearDown() override {
        // Tests that loop over cases close and drop their listener themselves. The first test
        // closes it but keeps the pointer, so here Close runs a second time and must again return
        // no error.
        if (listener_) {
            EXPECT_FALSE(listener_->Close());
        }
        listener_.reset();
    }

    listenerconfig::Tun options(constant::TUNStack stack = constant::TUNStack::System) {
        listenerconfig::Tun t;
        t.Enable = true;
        t.Device = "zvtun0";
        t.Stack = stack;
        t.AutoRoute = true;
        t.AutoDetectInterface = true;
        t.MTU = 1500;
        t.Inet4Address = std::vector<netip::Prefix>{*netip::ParsePrefix("198.18.0.1/30")};
        return t;
    }
    void start(listenerconfig::Tun t) {
        auto l = New(tunnel::DefaultTunnel(), {}, std::move(t));
        ASSERT_TRUE(l) << l.Err().Message();
        listener_ = *l;
    }
    std::pair<int, std::string> inClient(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", topo_->Client().Name()});
        return run(argv);
    }

    // The topology, the entered namespace and the link name are static because the suites share
    // them, while the listener belongs to a single test.
    static inline netns::Topology* topo_ = nullptr;
    static inline netns::ScopedEnter* enter_ = nullptr;
    static inline std::string veth_;
    ListenerPtr listener_;
};

// An environment is torn down after all suites have finished, which a fixture's own hook cannot
// provide. The framework owns the registered object and deletes it.
class topologyTeardown final : public ::testing::Environment {
  public:
    void TearDown() override { TunNetns::TearDownTopology(); }
};
::testing::Environment* const kTopologyTeardown = ::testing::AddGlobalTestEnvironment(new topologyTeardown);

TEST_F(TunNetns, DeviceCarriesItsSettingsAndCloseLeavesNothing) {
    auto t = options();
    t.Inet6Address = std::vector<netip::Prefix>{*netip::ParsePrefix("fdfe:dcba:9876::1/126")};
    t.MTU = 1400;
    start(t);
    EXPECT_EQ(
        listener_->Address(),
        "zvtun0([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 1400, auto route: true, auto redir: false, "
        "ip stack: System");
    EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
    const std::string link = topo_->Client().Ip({"addr", "show", "dev", "zvtun0"});
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find("198.18.0.1/30"), std::string::npos) << link;
    EXPECT_NE(link.find("fdfe:dcba:9876::1/126"), std::string::npos) << link;
    EXPECT_NE(topo_->Client().Ip({"rule", "show"}).find("lookup 2022"), std::string::npos);
    EXPECT_NE(topo_->Client().Ip({"-6", "rule", "show"}).find("lookup 2022"), std::string::npos);

    // A second device with interface auto-detection is refused and leaves the first untouched.
    auto second = options();
    second.Device = "zvtun1";
    second.Inet4Address = std::vector<netip::Prefix>{*netip::ParsePrefix("198.19.0.1/30")};
    auto refused = New(tunnel::DefaultTunnel(), {}, second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Err().Message(), "not allowed two tun listener using auto-detect-interface");
    EXPECT_TRUE(dialer::GlobalInterfaceFinder.Load() != nullptr);
    // The link must not exist at all, which shows that the refusal left no half-built device
    // behind.
    EXPECT_EQ(run({"ip", "-n", topo_->Client().Name(), "link", "show", "zvtun1"}).first, 1);

    // Reload puts the finder back into an emptied slot.
    auto held = dialer::GlobalInterfaceFinder.Load();
    dialer::GlobalInterfaceFinder.Store(nullptr);
    listener_->OnReload();
    EXPECT_EQ(dialer::GlobalInterfaceFinder.Load(), held);

    // From here on each trace of the listener is looked for: the link, the policy rules of both
    // address families, routes in any table, the blacklisted DNS address and the dialer's finder
    // slot.
    EXPECT_FALSE(listener_->Close());
    EXPECT_EQ(run({"ip", "-n", topo_->Client().Name(), "link", "show", "zvtun0"}).first, 1);
    EXPECT_EQ(topo_->Client().Ip({"rule", "show"}).find("lookup 2022"), std::string::npos);
    EXPECT_EQ(topo_->Client().Ip({"-6", "rule", "show"}).find("lookup 2022"), std::string::npos);
    EXPECT_EQ(topo_->Client().Ip({"route", "show", "table", "all"}).find("zvtun0"), std::string::npos);
    EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
    EXPECT_EQ(dialer::GlobalInterfaceFinder.Load(), nullptr);
}

TEST_F(TunNetns, StrictRouteAndExclusionsDecideWhatEntersTheDevice) {
    struct Case {
        bool strict;
        std::vector<const char*> excludes;
        const char* dst;
        const char* dev;  // the device the route leaves by
    } cases[] = {
        {false, {}, kServerIP, "zvtun0"},
        {false, {}, "10.231.1.2", "veth"},  // the main table's more specific route wins
        {true, {}, "10.231.1.2", "zvtun0"},
        {true, {"10.231.9.0/24"}, kServerIP, "veth"},
        {true, {"10.231.9.0/24"}, "10.231.1.2", "zvtun0"},
    };
    for (const Case& c : cases) {
        auto t = options();
        // No traffic is dialled in this test, so the finder is not needed; the routing rules alone
        // are under test.
        t.AutoDetectInterface = false;
        t.StrictRoute = c.strict;
        std::vector<netip::Prefix> ex;
        for (const char* e : c.excludes) ex.push_back(*netip::ParsePrefix(e));
        t.RouteExcludeAddress = ex;
        start(t);
        // Asks the kernel for its decision without sending a packet, so the answer depends on
        // rules and routes and not on whether the peer replies.
        std::string route = topo_->Client().Ip({"route", "get", c.dst});
        const std::string want = std::string(c.dev) == "veth" ? veth_ : c.dev;
        EXPECT_NE(route.find("dev " + want), std::string::npos)
            << c.dst << " strict " << c.strict << ": " << route;
        EXPECT_FALSE(listener_->Close());
        listener_.reset();
    }
}

// The selection lists become policy rules in front of the device's table: `ip route get` with a
// user, a port or the host's own traffic shows which of them the device captures.
TEST_F(TunNetns, SelectionListsDecideWhatEntersTheDevice) {
    struct Probe {
        std::vector<std::string> args;  // after `ip route get <server>`
        const char* dev;
    };
    struct Case {
        const char* name;
        std::function<void(listenerconfig::Tun&)> set;
        std::vector<Probe> probes;
    } cases[] = {
        {"excluded users and ports",
         [](listenerconfig::Tun& t) {
             // The probes sit on both sides of the limits: 1000 is listed, 2500 lies within 2000
             // to 2999, and 3000 is just past the end. The source port range is written in
             // hexadecimal to exercise the base prefixes; it spans 4096 to 4351, which contains
             // the probed 4200.
             t.ExcludeUID = std::vector<uint32_t>{1000};
             t.ExcludeUIDRange = std::vector<std::string>{"2000:2999"};
             t.ExcludeDstPort = std::vector<uint16_t>{5353};
             t.ExcludeSrcPortRange = std::vector<std::string>{"0x1000:0x10ff"};
         },
         {{{"uid", "0"}, "zvtun0"},
          {{"uid", "1000"}, "veth"},
          {{"uid", "2500"}, "veth"},
          {{"uid", "3000"}, "zvtun0"},
          {{"ipproto", "udp", "dport", "5353"}, "veth"},
          {{"ipproto", "udp", "dport", "53"}, "zvtun0"},
          {{"ipproto", "tcp", "sport", "4200", "dport", "80"}, "veth"}}},
        {"included users of the host's own traffic",
         [](listenerconfig::Tun& t) {
             // In policy rules the input interface lo matches packets the host itself generates,
             // so including it selects local traffic and the user lists narrow it further. User 0
             // is in neither list and keeps the veth.
             t.IncludeInterface = std::vector<std::string>{"lo"};
             t.IncludeUID = std::vector<uint32_t>{1500};
             t.IncludeUIDRange = std::vector<std::string>{"3000:3999"};
         },
         {{{"uid", "1500"}, "zvtun0"}, {{"uid", "3500"}, "zvtun0"}, {{"uid", "0"}, "veth"}}},
        {"an included interface other than the host's",
         [](listenerconfig::Tun& t) { t.IncludeInterface = std::vector<std::string>{"zvnone0"}; },
         {{{"uid", "0"}, "veth"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = options();
        t.AutoDetectInterface = false;
        t.StrictRoute = true;
        c.set(t);
        start(t);
        for (const Probe& probe : c.probes) {
            std::vector<std::string> args{"route", "get", kServerIP};
            args.insert(args.end(), probe.args.begin(), probe.args.end());
            const std::string route = topo_->Client().Ip(args);
            const std::string want = std::string(probe.dev) == "veth" ? veth_ : probe.dev;
            EXPECT_NE(route.find("dev " + want), std::string::npos) << route;
        }
        // Closing inside the loop matters because rules of one case left in place would decide the
        // probes of the next.
        EXPECT_FALSE(listener_->Close());
        listener_.reset();
        EXPECT_EQ(topo_->Client().Ip({"rule", "show"}).find("900"), std::string::npos)
            << topo_->Client().Ip({"rule", "show"});
    }
    // An excluded interface keeps what arrives on it out of the device.
    auto t = options();
    t.AutoDetectInterface = false;
    t.ExcludeInterface = std::vector<std::string>{veth_};
    start(t);
    EXPECT_NE(topo_->Client().Ip({"rule", "show"}).find("iif " + veth_ + " lookup main"), std::string::npos)
        << topo_->Client().Ip({"rule", "show"});
}

// The inbound's finder answers from the interface cache and refreshes it once for an interface
// that appeared after it was built.
TEST_F(TunNetns, InterfaceFinderRefreshesForANewInterface) {
    defaultInterfaceFinder& finder = InterfaceFinder();
    EXPECT_FALSE(finder.Interfaces().empty());
    std::string err;
    // The name is missing even after the refresh, so the finder reports an error. This lookup also
    // leaves a table without zvnew0 behind, which makes the later success depend on refreshing
    // again.
    EXPECT_FALSE(finder.ByName("zvnew0", err));
    EXPECT_EQ(err, "interface not found");
    topo_->Client().Ip({"link", "add", "zvnew0", "type", "veth", "peer", "name", "zvnew1"});
    // Removes the link when the test ends, also when an assertion returns early, since the
    // namespace is shared with later tests. Deleting one end of a veth pair takes the other with
    // it. run is used because an exception must not leave a destructor.
    struct Remove {
        netns::Namespace& ns;
        ~Remove() { (void)run({"ip", "-n", ns.Name(), "link", "del", "zvnew0"}); }
    } remove{topo_->Client()};
    err.clear();
    auto found = finder.ByName("zvnew0", err);
    ASSERT_TRUE(found) << err;
    EXPECT_EQ(found->Name, "zvnew0");
    auto byIndex = finder.ByIndex(found->Index, err);
    ASSERT_TRUE(byIndex) << err;
    EXPECT_EQ(byIndex->Name, "zvnew0");
    EXPECT_FALSE(finder.ByIndex(999999, err));
    EXPECT_EQ(err, "interface not found");

    platform::tun::IPPrefix own;
    const uint8_t veth[4] = {10, 231, 1, 1}, onLink[4] = {10, 231, 1, 77}, nowhere[4] = {203, 0, 113, 9};
    for (auto [bytes, want] :
         {std::pair{veth, veth_}, std::pair{onLink, veth_}, std::pair{nowhere, std::string()}}) {
        std::memcpy(own.addr.data(), bytes, 4);
        err.clear();
        auto i = finder.ByAddr(own, err);
        EXPECT_EQ(i ? i->Name : std::string(), want) << err;
    }
}

// With the monitors running, a default route that comes and goes with a link moves the finder's
// answer and is logged.
TEST_F(TunNetns, MonitorFollowsTheDefaultInterface) {
    netns::Namespace& ns = topo_->Client();
    ns.Ip({"link", "add", "zvdef0", "type", "veth", "peer", "name", "zvdef1"});
    ns.Ip({"link", "set", "zvdef1", "up"});
    ns.Ip({"addr", "add", "10.232.0.1/24", "dev", "zvdef0"});
    // The veth's IPv4 default moves behind the test link's; IPv6's has metric 1024 already.
    ns.Ip({"route", "del", "default", "via", "10.231.1.2"});
    ns.Ip({"route", "add", "default", "via", "10.231.1.2", "metric", "200"});
    // Puts the shared topology's default routes back whatever state the test stopped in. Failures
    // are ignored, as the test may already have deleted a route, and replace works whether or not
    // one exists.
    struct Restore {
        netns::Namespace& ns;
        ~Restore() {
            (void)run({"ip", "-n", ns.Name(), "link", "del", "zvdef0"});
            (void)run(
                {"ip", "-n", ns.Name(), "route", "del", "default", "via", "10.231.1.2", "metric", "200"});
            (void)run({"ip", "-n", ns.Name(), "route", "replace", "default", "via", "10.231.1.2"});
            (void)run({"ip", "-n", ns.Name(), "-6", "route", "replace", "default", "via", "fd00:231:1::2"});
        }
    } restore{ns};

    tests::support::LogLines logs;
    start(options());
    dialer::InterfaceFinderPtr finder = dialer::GlobalInterfaceFinder.Load();
    ASSERT_TRUE(finder);
    // An address with no route of its own, so the default route alone decides which interface is
    // named for it.
    const netip::Addr far = *netip::ParseAddr("203.0.113.9");
    EXPECT_EQ(finder->FindInterfaceName(far), veth_);

    // Polls for about a minute at most and returns the count it found. Comparing that with 1 fails
    // when the line is missing and also when it has already been logged more than once.
    auto waitForLine = [&](const std::string& line, int times) {
        // Each change is seen once the monitor's thread has called back.
        for (int i = 0; i < 60000 && logs.Count(line) < times; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return logs.Count(line);
    };
    ns.Ip({"link", "set", "zvdef0", "up"});
    // The lowest metric wins: 10 goes ahead of the veth's 200 for IPv4, so the monitor has to
    // report zvdef0.
    ns.Ip({"route", "add", "default", "dev", "zvdef0", "metric", "10"});
    EXPECT_EQ(waitForLine("[TUN] default interface changed by monitor, => zvdef0", 1), 1) << logs.All();
    EXPECT_EQ(finder->FindInterfaceName(far), "zvdef0");

    // Down, the link loses its route and the veth is the default again.
    ns.Ip({"link", "set", "zvdef0", "down"});
    EXPECT_EQ(waitForLine("[TUN] default interface changed by monitor, => " + veth_, 1), 1) << logs.All();
    EXPECT_EQ(finder->FindInterfaceName(far), veth_);

    // Without any default route the finder gives a name that binds nowhere.
    ns.Ip({"route", "del", "default", "via", "10.231.1.2", "metric", "200"});
    ns.Ip({"-6", "route", "del", "default", "via", "fd00:231:1::2"});
    EXPECT_EQ(waitForLine("[TUN] default interface lost by monitor", 1), 1) << logs.All();
    EXPECT_EQ(finder->FindInterfaceName(far), "<invalid>");
    // A single call to the finder makes three attempts, each logging the empty name, before it
    // gives up with the one line checked next.
    EXPECT_EQ(logs.Count("[TUN] Auto detect interface for 203.0.113.9 get empty name."), 3) << logs.All();
    EXPECT_EQ(logs.Count("[TUN] Auto detect interface for 203.0.113.9 failed, return '<invalid>' to avoid "
                         "lookback"),
              1);

    EXPECT_FALSE(listener_->Close());
    listener_.reset();
}

TEST_F(TunNetns, SystemStackCarriesTcpOutDirectOnTheRealInterface) {
    tests::support::LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    // 256 MiB, or 268435456 bytes, for each stack. One server serves all cases, as it restarts its
    // sequence with each connection.
    constexpr uint64_t kBytes = 256ull << 20;
    sendingServer server(topo_->Server(), kBytes);
    for (const StackCase& c : kStackCases) {
        SCOPED_TRACE(c.Name());
        auto t = options(c.stack);
        t.GSO = c.gso;
        start(t);

        // The test thread is in the client namespace: its socket is routed into the device.
        auto [received, mismatches] = receiveSequence(kServerIP, server.Port());
        EXPECT_EQ(received, kBytes);
        EXPECT_EQ(mismatches, 0u);
        // The server saw the client namespace's real address: the core's own dial left by the veth.
        EXPECT_EQ(server.Peer(), "10.231.1.1");
        EXPECT_GT(logs.Count("[TUN] Auto detect interface for 10.231.9.1 --> " + veth_), 0) << logs.All();
        EXPECT_FALSE(listener_->Close());
        listener_.reset();
    }
}

TEST_F(TunNetns, CurlReachesThePeerThroughTheDevice) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    start(options());
    nsNginx nginx(topo_->Server());
    auto [rc, out] = inClient(
        {"curl", "-sS", "--max-time", "30", "http://" + std::string(kServerIP) + ":18080/hello.txt"});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "hello through the tunnel\n");
    // The request left by the veth with its address, not back into the device.
    EXPECT_TRUE(tests::Eventually([&] { return nginx.AccessLog().find("10.231.1.1 ") == 0; }))
        << nginx.AccessLog();
}

TEST_F(TunNetns, DnsHijackAndPingAreAnsweredByTheCore) {
    auto t = options();
    t.GSO = true;
    start(t);
    for (const char* transport : {"+notcp", "+tcp"}) {
        auto [rc, out] = inClient(
            {"kdig", "@198.18.0.2", "-p", "53", transport, "+timeout=5", "+retry=0", "example.com", "A"});
        // The header line is printed for any DNS response, an error included. That is enough here:
        // the isolated network need not resolve the name, and it is the arrival of an answer over
        // both transports that is tested.
        EXPECT_NE(out.find("->>HEADER<<-"), std::string::npos) << transport << ": " << out;
    }
    auto [rc, out] = inClient({"ping", "-c", "2", "-i", "0.2", "-W", "5", "198.18.0.2"});
    EXPECT_EQ(rc, 0) << out;
}

class TunUdp : public TunNetns, public ::testing::WithParamInterface<constant::TUNStack> {};

TEST_P(TunUdp, DatagramsArriveWithoutCorruption) {
    auto t = options(GetParam());
    t.GSO = true;  // the system stack reads datagrams with the offload header, writes replies with one
    start(t);
    udpEchoServer echo(topo_->Server());
    auto [answered, corrupted] = echoDatagrams(kServerIP, echo.Port());
    // Up to 49 of the 500 answers may be missing, since UDP permits loss, but not a single one may
    // be altered.
    EXPECT_GT(answered, 450);
    EXPECT_EQ(corrupted, 0);

    // iperf3 at a fixed rate: its control stream and datagrams both go through the device.
    std::string dir = std::filesystem::temp_directory_path() / ("zv-iperf-" + std::to_string(getpid()));
    auto [src, serr] = run({"ip", "netns", "exec", topo_->Server().Name(), "iperf3", "-s", "-1", "-D", "-B",
                            kServerIP, "-p", "15201", "-I", dir + ".pid"});
    ASSERT_EQ(src, 0) << serr;
    bool up = tests::Eventually([&] { return std::filesystem::exists(dir + ".pid"); });
    ASSERT_TRUE(up);
    // The pid file does not prove that the server is listening yet, so the socket itself is looked
    // for. The -H option leaves out the heading, so empty output means there is no listener.
    ASSERT_TRUE(tests::Eventually([&] {
        auto [rc, out] =
            run({"ip", "netns", "exec", topo_->Server().Name(), "ss", "-Htln", "sport", "=", ":15201"});
        return rc == 0 && !out.empty();
    }));
    // JSON output is requested so that the loss figure can be found by its key. Its presence shows
    // that the datagram test ran to its end; the value is not judged.
    auto [crc, cout] =
        inClient({"iperf3", "-c", kServerIP, "-p", "15201", "-u", "-b", "20M", "-t", "2", "-J"});
    EXPECT_EQ(crc, 0) << cout;
    EXPECT_NE(cout.find("\"lost_percent\""), std::string::npos) << cout;
    // iperf3 -1 ends after one test; make sure it did, even when the client failed.
    std::ifstream pidFile(dir + ".pid");
    long pid = 0;
    if (pidFile >> pid && pid > 0) ::kill(pid_t(pid), SIGTERM);
    std::filesystem::remove(dir + ".pid");
}

// The framework builds test names from these strings, so each has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Stacks, TunUdp,
                         ::testing::Values(constant::TUNStack::System, constant::TUNStack::Mixed,
                                           constant::TUNStack::GVisor),
                         [](const auto& info) { return std::string(constant::String(info.param)); });

TEST_F(TunNetns, IPv6CrossesEveryStack) {
    // The direct dial refuses IPv6 destinations while IPv6 is off, as it is by default.
    struct ipv6On {
        // The switch is global to the process, so the destructor restores the default even when an
        // assertion leaves the test early, and later tests see IPv6 off again.
        ipv6On() { resolver::SetDisableIPv6(false); }
        ~ipv6On() { resolver::SetDisableIPv6(true); }
    } ipv6;
    constexpr uint64_t kBytes = 32ull << 20;
    sendingServer server(topo_->Server(), kBytes, kServerIP6);
    udpEchoServer echo(topo_->Server(), kServerIP6);
    for (const StackCase& c : kStackCases) {
        SCOPED_TRACE(c.Name());
        auto t = options(c.stack);
        t.GSO = c.gso;
        // This is added to the IPv4 address from options(), so the device carries both families
        // while the test sends over IPv6.
        t.Inet6Address = std::vector<netip::Prefix>{*netip::ParsePrefix(kTunPrefix6)};
        start(t);
        auto [received, mismatches] = receiveSequence(kServerIP6, server.Port());
        EXPECT_EQ(received, kBytes);
        EXPECT_EQ(mismatches, 0u);
        EXPECT_EQ(server.Peer(), kClientVeth6);
        auto [answered, corrupted] = echoDatagrams(kServerIP6, echo.Port());
        EXPECT_GT(answered, 450);
        EXPECT_EQ(corrupted, 0);
        EXPECT_FALSE(listener_->Close());
        listener_.reset();
    }
}

TEST_F(TunNetns, PingsToRoutedAddressesGoDirect) {
    tests::support::LogLines logs;
    constexpr const char* kNoHost = "10.231.9.77";  // routed to the server, which has no such address
    for (constant::TUNStack stack :
         {constant::TUNStack::System, constant::TUNStack::Mixed, constant::TUNStack::GVisor}) {
        SCOPED_TRACE(constant::String(stack));
        auto t = options(stack);
        t.Inet6Address = std::vector<netip::Prefix>{*netip::ParsePrefix(kTunPrefix6)};
        start(t);
        auto [rc, out] = inClient({"ping", "-c", "2", "-i", "0.2", "-W", "5", kServerIP});
        EXPECT_EQ(rc, 0) << out;
        auto [rc6, out6] = inClient({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "5", kServerIP6});
        EXPECT_EQ(rc6, 0) << out6;
        // Forwarded, so only the real host answers: nobody does here.
        auto [rcNone, outNone] = inClient({"ping", "-c", "1", "-W", "1", kNoHost});
        // Failure is the expected result: a reply would mean that the core answered for a host
        // that does not exist. The one-second wait keeps this short.
        EXPECT_NE(rcNone, 0) << outNone;
        EXPECT_GT(logs.Count(std::string("--> ") + kServerIP + " using DIRECT"), 0) << logs.All();
        EXPECT_GT(logs.Count(std::string("--> ") + kServerIP6 + " using DIRECT"), 0) << logs.All();
        EXPECT_FALSE(listener_->Close());
        listener_.reset();

        // With forwarding off the stack answers every ping itself.
        t.DisableICMPForwarding = true;
        start(t);
        auto [rcFake, outFake] = inClient({"ping", "-c", "1", "-W", "5", kNoHost});
        EXPECT_EQ(rcFake, 0) << outFake;
        EXPECT_GT(logs.Count(std::string("--> ") + kNoHost + " using fake ping echo"), 0) << logs.All();
        EXPECT_FALSE(listener_->Close());
        listener_.reset();
    }
}

TEST_F(TunNetns, TheUserspaceStackAnswersDnsAndPings) {
    start(options(constant::TUNStack::GVisor));
    for (const char* transport : {"+notcp", "+tcp"}) {
        auto [rc, out] = inClient(
            {"kdig", "@198.18.0.2", "-p", "53", transport, "+timeout=5", "+retry=0", "example.com", "A"});
        EXPECT_NE(out.find("->>HEADER<<-"), std::string::npos) << transport << ": " << out;
    }
    auto [rc, out] = inClient({"ping", "-c", "2", "-i", "0.2", "-W", "5", "198.18.0.2"});
    EXPECT_EQ(rc, 0) << out;
    // The listener's description names the stack in use, which confirms that the answers above
    // came from this stack and not from another kind.
    EXPECT_NE(listener_->Address().find("ip stack: gVisor"), std::string::npos);
}

}  // namespace
}  // namespace core::sing_tun
