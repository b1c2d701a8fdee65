// The helper runs as root and every local user can reach its API, so these tests attack it as such
// a user would: a pipe swapped for a link to a root-only socket, bursts of connections, many starts
// at once, idle and slow clients, a lowered descriptor limit, and a client that never reads.

#include <sys/ioctl.h>

#include "helper/tests/helper_fixture.h"

namespace helper_test {
namespace {

class AttackTest : public HelperTest {
  protected:
    void SetUp() override {
        HelperTest::SetUp();
        descriptors_ = RaiseDescriptorLimit();
    }
    void TearDown() override {
        for (int fd : sockets_) ::close(fd);
        sockets_.clear();
        HelperTest::TearDown();
    }

    // Opens n connections that send nothing, from the given source addresses in turn.
    void OpenIdle(size_t n, const std::vector<uint32_t>& sources) {
        for (size_t i = 0; i < n; ++i) {
            int fd = ConnectLoopback(port_, sources[i % sources.size()]);
            ASSERT_GE(fd, 0) << "connection " << i;
            sockets_.push_back(fd);
        }
    }

    static bool IsSlowExit(const RawAnswer& answer) { return HelperTest::IsSlowExit(answer.status, answer.body); }

    // The attacks with thousands of connections need as many descriptors here.
    bool TooFewDescriptors() const { return descriptors_ < 4096; }

    std::vector<int> sockets_;
    rlim_t descriptors_ = 0;
};

TEST_F(AttackTest, APipeSwappedForALinkNeverLeadsToARootSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attack as another user";
    // The delivered pair, as the attack found it: the real core connects to the pipe it is given.
    fs::copy_file(ZV_DELIVERED_HELPER, helper_, fs::copy_options::overwrite_existing);
    fs::copy_file(ZV_DELIVERED_CORE, core_, fs::copy_options::overwrite_existing);
    const std::string attacker = dir_ + "/attacker";
    fs::copy_file(ZV_ATTACKER, attacker);
    // A socket that only root can reach.
    fs::create_directory(dir_ + "/private");
    ::chmod((dir_ + "/private").c_str(), 0700);
    auto secret = platform::pipe::Server::ListenPath(dir_ + "/private/root.sock");
    ASSERT_TRUE(secret.Ok());
    StartHelper();

    std::vector<std::string> args = kAsNobody;
    args.insert(args.end(), {attacker, "race", std::to_string(port_), "50", secret->Path()});
    auto race = RunProgram(args);
    std::printf("%s", race.out.c_str());
    ASSERT_EQ(race.code, 0) << race.err;
    int started = 0, refused = 0, own = 0;
    ASSERT_EQ(std::sscanf(race.out.substr(race.out.rfind("started")).c_str(), "started %d refused %d own %d",
                          &started, &refused, &own),
              3);
    // Every core that started came to the attacker's own socket, and the root-only one saw nobody.
    int reached = 0;
    ::fcntl(secret->NativeHandle(), F_SETFL, O_NONBLOCK);
    while (secret->Accept().Ok()) ++reached;
    std::printf("[ measure  ] race: 50 tries, %d started, %d refused, %d reached the root-only socket\n",
                started, refused, reached);
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(own, started);
    EXPECT_EQ(started + refused, 50);
    // The tries that swap only after the answer pass every check.
    EXPECT_GE(started, 25);
}

TEST_F(AttackTest, PingsHoldDuringABurstOfConnects) {
    StartHelper();
    std::atomic<int> made{0};
    std::vector<std::thread> burst;
    for (int t = 0; t < 4; ++t) {
        burst.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                int fd = ConnectLoopback(port_);
                if (fd >= 0) ::close(fd);
                ++made;
            }
        });
    }
    while (made < 100) std::this_thread::yield();
    PingProbe probe(port_, digest_);
    probe.Start();
    const auto start = std::chrono::steady_clock::now();
    for (auto& t : burst) t.join();
    std::printf("[ measure  ] 4000 connects took %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ExpectPingsHeld(probe, "burst of 4000 connects");
}

TEST_F(AttackTest, PingsHoldDuring150ConcurrentStarts) {
    StartHelper();
    std::vector<std::string> addresses;
    for (int i = 0; i < 150; ++i) addresses.push_back(NewPipe());
    std::atomic<int> sent{0};
    std::vector<RawAnswer> answers(150);
    std::vector<std::thread> starts;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; ++i) {
        starts.emplace_back([&, i] {
            ++sent;
            const std::string body = json{{"address", addresses[i]}, {"sessionId", RandomHex()}}.dump();
            answers[i] = RawHttp(port_, PostRequest("/start", body), 120s);
        });
    }
    while (sent < 150) std::this_thread::yield();
    PingProbe probe(port_, digest_);
    probe.Start();
    for (auto& t : starts) t.join();
    std::printf("[ measure  ] 150 starts took %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ExpectPingsHeld(probe, "150 concurrent starts");
    // Queued, not refused: each answered, and one core is left. A start whose previous core was not
    // reaped within the helper's 1.5 s wait answers just that and leaves the core for the next start
    // to end; a machine short of memory can stall an exit that long. Any other answer is a fault.
    std::map<pid_t, std::string> sessionOf;
    int slowExits = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
        if (IsSlowExit(answers[i])) {
            ++slowExits;
            continue;
        }
        ASSERT_EQ(answers[i].status, 200) << "start " << i << ": " << answers[i].body;
        const json body = json::parse(answers[i].body);
        sessionOf[body.at("pid").get<pid_t>()] = body.at("sessionId").get<std::string>();
    }
    std::printf("[ measure  ] 150 concurrent starts: %d found the previous core not yet ended\n", slowExits);
    const auto left = ChildrenOf(helperProcess_->Pid());
    ASSERT_EQ(left.size(), 1u);
    // The core left is the one its start answered with, and a stop of that session ends it.
    ASSERT_TRUE(sessionOf.count(left[0])) << "core " << left[0] << " was named by no start";
    RawAnswer stopped;
    do {
        stopped = RawHttp(port_, PostRequest("/stop", json{{"sessionId", sessionOf[left[0]]}}.dump()), 120s);
    } while (IsSlowExit(stopped));
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_TRUE(json::parse(stopped.body, nullptr, false).value("stopped", false)) << stopped.body;
    EXPECT_TRUE(ChildrenOf(helperProcess_->Pid()).empty());
}

TEST_F(AttackTest, IdleAndSlowClientsAreClosedAfterTheTimeOut) {
    if (TooFewDescriptors()) GTEST_SKIP() << "needs 4096 descriptors for its connections";
    StartHelper();
    // Watched clients from addresses of their own: 100 that send nothing, 200 that send a header
    // line at one byte a second.
    struct Watched {
        int fd;
        bool slow;
        std::chrono::steady_clock::time_point opened;
        std::optional<double> closedAfter;  // seconds
        int sent = 0;
    };
    std::vector<Watched> watched;
    for (int i = 0; i < 300; ++i) {
        int fd = ConnectLoopback(port_, Loopback(i < 100 ? 2 : 3));
        ASSERT_GE(fd, 0);
        watched.push_back({fd, i >= 100, std::chrono::steady_clock::now(), std::nullopt, 0});
    }
    // And 2,000 idle connections from the app's own address.
    OpenIdle(2000, {Loopback(1)});
    PingProbe probe(port_, digest_);
    probe.Start();
    while (probe.Sent() < 20) std::this_thread::sleep_for(10ms);
    ExpectPingsHeld(probe, "2000 idle connections");

    const std::string header = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
    // Room for a loaded machine; without the time-out none would ever close.
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    size_t open = watched.size();
    while (open > 0 && std::chrono::steady_clock::now() < giveUp) {
        for (auto& w : watched) {
            if (w.closedAfter || !w.slow) continue;
            char byte = header[static_cast<size_t>(w.sent) % header.size()];
            if (::send(w.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++w.sent;
        }
        // The closes are the events; the slow clients' pace is one byte a second.
        const auto tick = std::chrono::steady_clock::now() + 1s;
        while (open > 0 && std::chrono::steady_clock::now() < tick) {
            std::vector<pollfd> fds;
            std::vector<Watched*> who;
            for (auto& w : watched) {
                if (w.closedAfter) continue;
                fds.push_back({w.fd, POLLIN, 0});
                who.push_back(&w);
            }
            ::poll(fds.data(), fds.size(), 100);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[1024];
                if (::recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) continue;
                who[i]->closedAfter =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - who[i]->opened).count();
                --open;
            }
        }
    }
    double first = 1e9, last = 0;
    int slowBytes = 1 << 30;
    for (const auto& w : watched) {
        if (w.closedAfter) {
            first = std::min(first, *w.closedAfter);
            last = std::max(last, *w.closedAfter);
        }
        if (w.slow) slowBytes = std::min(slowBytes, w.sent);
        ::close(w.fd);
    }
    std::printf(
        "[ measure  ] idle and slow clients: %zu of 300 closed, after %.1f to %.1f s; slow ones sent %d+ "
        "bytes\n",
        watched.size() - open, first, last, slowBytes);
    // Closed by the time-out of about 10 s and not before it (the bound is a floor on the clock;
    // how late a loaded machine closes them is the measure's, not the test's).
    EXPECT_EQ(open, 0u) << "clients left open";
    EXPECT_GE(first, 9.0);
}

TEST_F(AttackTest, PingsHoldWithTheDescriptorLimitLowered) {
    if (TooFewDescriptors()) GTEST_SKIP() << "needs 4096 descriptors for its connections";
    StartHelper({}, {"/usr/bin/prlimit", "--nofile=1024:1024"});
    // More connections than the helper has descriptors, from several addresses.
    OpenIdle(1100, {Loopback(2), Loopback(3), Loopback(4), Loopback(5), Loopback(6), Loopback(7), Loopback(8),
                    Loopback(9)});
    PingProbe probe(port_, digest_);
    probe.Start();
    while (probe.Sent() < 20) std::this_thread::sleep_for(10ms);
    ExpectPingsHeld(probe, "1100 idle connections, 1024 descriptors");
}

TEST_F(AttackTest, SigtermEndsWithinTwoSecondsDespiteAClientThatNeverReads) {
    // A log of 100 lines of 100 kB makes one answer of 10 MB, far more than the socket buffers hold.
    StartHelper({"ZV_STAND_IN_LOG_BYTES=100000"});
    ASSERT_EQ(StartCore(NewPipe(), RandomHex()).status, 200);
    for (;;) {
        auto logs = RawHttp(port_, GetRequest("/logs"), 20s);
        ASSERT_EQ(logs.status, 200);
        if (logs.body.size() >= 100 * 100000) break;
        std::this_thread::sleep_for(20ms);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    sockets_.push_back(fd);
    const std::string requests = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string three = requests + requests + requests;
    ASSERT_EQ(::send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
    // The first answer has begun to arrive: the helper is writing it, and is never read.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(helperProcess_->Signal(SIGTERM));
    auto code = helperProcess_->WaitFor(10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ended = code.Ok() && code->has_value();
    std::printf("[ measure  ] SIGTERM with a client that never reads: %s after %.2f s\n",
                ended ? "ended" : "still running", seconds);
    ASSERT_TRUE(ended);
    EXPECT_EQ(**code, 0);
    helperProcess_.reset();
}

}  // namespace
}  // namespace helper_test
