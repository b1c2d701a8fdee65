// The helper service's client against a fake helper that the test scripts: one answer per
// request, written raw.

#include "app/core/desktop/helper_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/qt_test_support.h"
#include "app/core/desktop/lifecycle.h"
#include "tests/support/ports.h"

namespace app::core::desktop {
namespace helper_client_test {
namespace {

using namespace std::chrono_literals;

// Both values pass the client's own checks: 64 lower-case digits for the digest, 32 for the
// session.
const std::string kDigest(64, 'a');
const std::string kSession = "0123456789abcdef0123456789abcdef";
// No such file has to exist, because the client compares the paths as text.
const std::string kHelperPath = "/opt/zv/ZelkVarnelHelperService";

// Answers each request with what `answer` makes of it; an empty answer keeps the connection open
// without a word until the fake ends.
class FakeHelper {
  public:
    // An answer that starts with this is sent a byte at a time.
    static inline const std::string kTrickle = "<trickle>";
    using Answer = std::function<std::string(const std::string& request)>;
    explicit FakeHelper(Answer answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one, and getsockname writes it back into
        // the same structure. Tests can then run side by side without agreeing on ports.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // Started last, when the socket already listens. A client that connects before the first
        // accept waits in the queue.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread must have ended before the descriptors are closed, as it uses both the listening
    // socket and held_. Connections held open are closed here, so a client sees silence until the
    // fake ends.
    ~FakeHelper() {
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, since the serving thread may add a request at any time.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

  private:
    // Serves one connection after another, with one answer for each. While a trickled answer is
    // being sent, no other client is accepted.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Waits at most 20 ms at a time, which is how soon an idle fake notices that it has to
            // stop.
            if (::poll(&p, 1, 20) != 1) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string request = readRequest(c);
            {
                // The request is recorded before its answer is made, so a test that has the answer
                // also finds the request. The block releases the lock first, so the answer
                // function runs without it.
                std::lock_guard lock(mu_);
                requests_.push_back(request);
            }
            const std::string reply = answer_(request);
            if (reply.empty()) {
                // Kept open without a reply; this is what drives the client into its receive
                // time-out or its deadline.
                held_.push_back(c);
                continue;
            }
            if (reply.rfind(kTrickle, 0) == 0) {
                // A byte at a time, slowly, until the client gives up or the fake ends.
                for (char ch : reply.substr(kTrickle.size())) {
                    // MSG_NOSIGNAL turns a write to a client that has gone into an error return;
                    // otherwise SIGPIPE would end the test process.
                    if (stop_ || ::send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(200ms);
                }
                ::close(c);
                continue;
            }
            std::size_t off = 0;
            // A send may take only part of a large reply, so the rest is sent in further rounds.
            // With the 50 MiB bodies the client hangs up early, and the failing send ends the
            // loop.
            while (off < reply.size() && !stop_) {
                const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    // Reads until the head and the announced body are complete. When the peer closes, an error
    // occurs or a minute passes in silence, it returns what it has, so the thread does not hang on
    // one client.
    static std::string readRequest(int c) {
        std::string data;
        char buf[4096];
        for (;;) {
            const auto head = data.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::size_t length = 0;
                const auto at = data.find("Content-Length: ");
                // The position must lie before the blank line, so the same words inside a body are
                // not taken for a header. 16 is the length of the searched text, which leaves
                // stoul at the digits.
                if (at != std::string::npos && at < head) length = std::stoul(data.substr(at + 16));
                // The 4 is the blank line itself: with the head ending at 100 and a length of 45,
                // the request is whole at 149 bytes.
                if (data.size() >= head + 4 + length) return data;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 60000) != 1) return data;
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return data;
            data.append(buf, static_cast<std::size_t>(n));
        }
    }

    Answer answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the test's thread sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> held_;  // touched by the serving thread, then by the destructor after the join
    std::mutex mu_;
    std::vector<std::string> requests_;  // guarded by mu_
};

// Builds a well-formed answer whose Content-Length matches the body. Without a protocol the header
// is left out altogether, which the client reports as null. The reason phrase X is ignored by the
// client.
std::string Http(int status, const std::string& body, std::optional<std::string> protocol = std::nullopt,
                 const std::string& type = "application/json") {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (protocol) r += "x-zelkvarnel-helper-protocol: " + *protocol + "\r\n";
    return r + "\r\n" + body;
}

// Time-outs that a loaded machine does not reach, but where a test is about them.
constexpr HelperClient::Timeouts kPatient{60s, 60s, 60s, 60s};

// Sets every option, so neither the port variable of the test machine nor a manifest beside the
// test binary has an influence.
HelperClient::Options For(std::uint16_t port, HelperClient::Timeouts timeouts = kPatient) {
    return {.port = port, .timeouts = timeouts, .helperPath = kHelperPath, .readCoreSha256 = [] {
                return kDigest;
            }};
}

// The client's sockets and timers run on this thread's event loop, so waiting has to keep that
// loop turning. A failed result is thrown again by get and fails the test.
template <class T>
T Wait(Deferred<T> d) {
    EXPECT_TRUE(common::SpinUntil([&] { return d.done(); }));
    return d.get();
}

// Puts the outcome into one text, "ok" or the code and message, so that tables can compare it. An
// exception of another type is not caught and fails the test.
template <class T>
std::string CodeOf(Deferred<T> d) {
    EXPECT_TRUE(common::SpinUntil([&] { return d.done(); }));
    try {
        d.get();
        return "ok";
    } catch (const HelperException& e) {
        return e.code() + ": " + e.message();
    }
}

TEST(HelperClient, ReadinessFromEachPingAnswer) {
    common::TestApp();
    struct Case {
        std::string reply;
        HelperReadiness readiness;
        std::string report;  // the warning, or empty
    };
    // The first reply has blanks and line ends around the path, which the client trims. The last
    // announces 52428800 bytes against a limit of 1048576, so it is refused from its head.
    const Case cases[] = {
        {Http(200, "\n  " + kHelperPath + " \r\n", "6", "text/plain"), HelperReadiness::ready, ""},
        {Http(200, kHelperPath, "5", "text/plain"), HelperReadiness::notReady, "helper protocol mismatch: 5"},
        {Http(200, kHelperPath, std::nullopt, "text/plain"), HelperReadiness::notReady,
         "helper protocol mismatch: null"},
        // Another copy of the helper, even one spelled in other letters, is not used.
        {Http(200, "/opt/ZV/ZelkVarnelHelperService", "6", "text/plain"), HelperReadiness::notReady,
         "helper executable path mismatch"},
        {Http(409, R"({"code":"coreSha256Mismatch","message":"m"})", "6"), HelperReadiness::notReady,
         "Helper Core SHA256 mismatch"},
        {Http(409, "no core", "6", "text/plain"), HelperReadiness::notReady,
         "helper could not access the Core executable"},
        {Http(409, "{", std::nullopt), HelperReadiness::notReady,
         "helper returned an unrecognized conflict (protocol null)"},
        {Http(503, "", "6"), HelperReadiness::notReady, "helper ping returned HTTP 503 (protocol 6)"},
        {"garbage\r\n\r\n", HelperReadiness::notReady, "helper ping failed: "},
        {Http(200, std::string(50 << 20, 'x'), "6"), HelperReadiness::notReady,
         "helper ping failed: helper answer exceeds 1048576 bytes"},
    };
    for (const auto& c : cases) {
        common::LogCapture logs;
        // The fake is declared before the client, so the client is destroyed first and its
        // connection is gone when the fake joins its thread.
        FakeHelper fake([&](const std::string&) { return c.reply; });
        HelperClient client(For(fake.port()));
        EXPECT_EQ(Wait(client.readiness()), c.readiness) << c.report;
        const auto lines = logs.texts();
        if (c.report.empty()) {
            EXPECT_TRUE(lines.empty()) << c.report;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.report;
            // 6 is the length of "[APP] ". Only the start of the line is compared, because the
            // garbage case adds an error text of its own after the colon.
            EXPECT_EQ(lines[0].substr(0, 6 + c.report.size()), "[APP] " + c.report);
        }
        // Asked once, whatever the answer: no request is sent again.
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].rfind("GET /ping?coreSha256=" + kDigest + " HTTP/1.1\r\n", 0), 0u);
    }
}

TEST(HelperClient, ReadinessWithinItsDeadlineAndWithoutAManifest) {
    common::TestApp();
    common::LogCapture logs;
    FakeHelper silent([](const std::string&) { return std::string(); });
    // Patient but for the ping's own receive time-out.
    const HelperClient::Timeouts pingOnly{60s, HelperClient::kPingTimeout, 60s, 60s};
    HelperClient client(For(silent.port(), pingOnly));
    EXPECT_EQ(Wait(client.readiness(0ms)), HelperReadiness::notReady);
    // A time of 0 ms is answered before any socket is opened, so the fake has seen nothing.
    EXPECT_TRUE(silent.requests().empty());
    EXPECT_EQ(Wait(client.readiness(1000ms)), HelperReadiness::notReady);
    // The 1 s deadline runs out before the 2 s receive time-out, and the text shows which of the
    // two ended the ping.
    EXPECT_EQ(logs.texts().back(), "[APP] helper ping failed: helper ping deadline exceeded");
    // Without a deadline, the receive time-out ends it.
    EXPECT_EQ(Wait(client.readiness()), HelperReadiness::notReady);
    EXPECT_EQ(logs.texts().back(), "[APP] helper ping failed: helper receive timed out");
    // At 200 ms a byte, this answer of more than 100 bytes needs over 20 s. Bytes keep coming, yet
    // the ping ends after 2 s, because data does not restart the receive timer.
    FakeHelper slow(
        [](const std::string&) { return FakeHelper::kTrickle + Http(200, kHelperPath, "6", "text/plain"); });
    HelperClient patient(For(slow.port(), pingOnly));
    EXPECT_EQ(Wait(patient.readiness()), HelperReadiness::notReady);
    EXPECT_EQ(logs.texts().back(), "[APP] helper ping failed: helper receive timed out");

    // A missing or invalid manifest sends nothing; a valid one is read once and kept.
    char tmpl[] = "/tmp/zv-manifest-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why the template is a
    // writable array.
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto manifest = dir / "manifest.json";
    FakeHelper fake([](const std::string&) { return Http(200, kHelperPath, "6", "text/plain"); });
    HelperClient reading(
        {.port = fake.port(), .timeouts = kPatient, .helperPath = kHelperPath, .readCoreSha256 = [manifest] {
             return CoreManifest::readCoreSha256(manifest).value_or("");
         }});
    // In order: no file, an upper-case digest, an array, broken JSON, a digest one digit short,
    // and a good digest in a file of over 100000 bytes. The last is valid JSON and fails only by
    // the limit of 65536 bytes.
    const std::string manifests[] = {"",
                                     R"({"coreSha256":")" + std::string(64, 'A') + "\"}",
                                     "[1]",
                                     "{not json",
                                     R"({"coreSha256":")" + std::string(63, 'a') + "\"}",
                                     "{\"coreSha256\":\"" + kDigest + "\"," + std::string(100000, ' ') + "}"};
    for (const auto& text : manifests) {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the client reads it. The empty entry writes nothing, which leaves the manifest
        // missing.
        if (!text.empty()) std::ofstream(manifest, std::ios::trunc) << text;
        EXPECT_EQ(Wait(reading.readiness()), HelperReadiness::manifestMissing) << text.substr(0, 40);
    }
    EXPECT_EQ(logs.texts().back(), "[APP] Core manifest is missing or invalid");
    EXPECT_TRUE(fake.requests().empty());
    // The same client now finds a good manifest, which shows that the earlier failures were not
    // kept.
    std::ofstream(manifest, std::ios::trunc) << "{\"coreSha256\":\"" << kDigest << "\"}";
    EXPECT_EQ(Wait(reading.readiness()), HelperReadiness::ready);
    // With the file gone, the next ping can succeed only from the digest that the client kept.
    std::filesystem::remove(manifest);
    EXPECT_EQ(Wait(reading.readiness()), HelperReadiness::ready);
    std::filesystem::remove_all(dir);
}

TEST(HelperClient, StartAndStopAnswersBecomeTypedResults) {
    common::TestApp();
    common::LogCapture logs;
    // Well formed but not the session that was asked for, so only the comparison of the ids can
    // refuse it.
    const std::string other(32, 'f');
    auto start = [&](const std::string& sid, std::int64_t pid) {
        return Http(200, "{\"sessionId\":\"" + sid + "\",\"pid\":" + std::to_string(pid) + "}");
    };
    struct Case {
        std::string reply;
        std::string start;  // "ok" or the code and message
    };
    // A 200 with wrong content is invalidResponse, another 2xx is unexpectedStatus, and a refusal
    // with a code and message keeps them. The rest becomes transportError, whether the status was
    // 500 or the answer broke. 2147483648 is one above the largest pid accepted.
    const Case starts[] = {
        {start(kSession, 4242), "ok"},
        {start(kSession, 0), "invalidResponse: Helper returned an invalid start response"},
        {start(kSession, -5), "invalidResponse: Helper returned an invalid start response"},
        {start(kSession, 2147483648), "invalidResponse: Helper returned an invalid start response"},
        {start(other, 4242), "invalidResponse: Helper returned an invalid start response"},
        {Http(200, "{\"sessionId\":\"" + kSession + "\",\"pid\":\"12\"}"),
         "invalidResponse: Helper returned an invalid start response"},
        {Http(200, "{\"sessionId\":\"" + kSession + "\",\"pid\":1.5}"),
         "invalidResponse: Helper returned an invalid start response"},
        {Http(200, "not json"), "invalidResponse: Helper returned an invalid start response"},
        {Http(204, ""), "unexpectedStatus: Helper start returned HTTP 204"},
        {Http(409, R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})"),
         "coreVerificationFailed: Core executable SHA256 mismatch"},
        {Http(500, "oops", std::nullopt, "text/plain"), "transportError: Helper start request failed"},
        {Http(200, std::string(50 << 20, ' ')), "transportError: Helper start request failed"},
        {"garbage\r\n\r\n", "transportError: Helper start request failed"},
    };
    for (const auto& c : starts) {
        FakeHelper fake([&](const std::string&) { return c.reply; });
        HelperClient client(For(fake.port()));
        EXPECT_EQ(CodeOf(client.start("\\\\.\\pipe\\ZelkVarnelCore_" + kSession, kSession)), c.start)
            << c.reply.substr(0, 80);
        // A start must go out once even when its answer is broken, as a repeated one could start a
        // second core.
        ASSERT_EQ(fake.requests().size(), 1u);
        const std::string r = fake.requests()[0];
        EXPECT_EQ(r.rfind("POST /start HTTP/1.1\r\n", 0), 0u);
        // The raw literal shows the bytes as sent: JSON doubles each backslash of the pipe name.
        // The match also fixes the order of the two members.
        EXPECT_NE(r.find(R"({"address":"\\\\.\\pipe\\ZelkVarnelCore_)" + kSession + R"(","sessionId":")" +
                         kSession + "\"}"),
                  std::string::npos)
            << r;
    }

    // The start field holds the expected outcome of the stop here. A stopped core with a reason
    // and a core not stopped without one are both refused, while the 409 replies show the reason
    // and the code each becoming the exception's code.
    const Case stops[] = {
        {Http(200, "{\"sessionId\":\"" + kSession + "\",\"stopped\":true}"), "ok"},
        {Http(200, "{\"sessionId\":\"" + kSession + "\",\"stopped\":false,\"reason\":\"notRunning\"}"), "ok"},
        {Http(200, "{\"sessionId\":\"" + kSession + "\",\"stopped\":true,\"reason\":\"x\"}"),
         "invalidResponse: Helper returned an invalid stop response"},
        {Http(200, "{\"sessionId\":\"" + kSession + "\",\"stopped\":false}"),
         "invalidResponse: Helper returned an invalid stop response"},
        {Http(409, R"({"reason":"sessionMismatch"})"),
         "sessionMismatch: Helper refused to stop the requested Core session"},
        {Http(409, R"({"code":"coreStopFailed","message":"m"})"), "coreStopFailed: m"},
    };
    for (const auto& c : stops) {
        FakeHelper fake([&](const std::string&) { return c.reply; });
        HelperClient client(For(fake.port()));
        EXPECT_EQ(CodeOf(client.stop(kSession)), c.start) << c.reply;
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_NE(fake.requests()[0].find("{\"sessionId\":\"" + kSession + "\"}"), std::string::npos);
    }
    FakeHelper okStop([&](const std::string&) { return stops[1].reply; });
    // A core that was not running is a successful answer with stopped false. The temporary client
    // lives until the end of the full expression, so until Wait has returned.
    EXPECT_FALSE(Wait(HelperClient(For(okStop.port())).stop(kSession)).stopped);

    // Nothing listening; a bad session id sends nothing.
    HelperClient nobody(For(tests::support::FreePort()));
    // A failed connection leaves status 0, so the message is the general one and the system's own
    // text goes into the details.
    EXPECT_EQ(CodeOf(nobody.start("a", kSession)), "transportError: Helper start request failed");
    EXPECT_EQ(CodeOf(nobody.stop(kSession)), "transportError: Helper stop request failed");
    FakeHelper untouched([&](const std::string&) { return stops[0].reply; });
    HelperClient strict(For(untouched.port()));
    // Still 32 characters long, so only the upper-case letter makes this id invalid; the empty id
    // below fails by its length.
    EXPECT_EQ(CodeOf(strict.start("a", kSession.substr(1) + "A")),
              "invalidSessionId: Core session ID must be 128-bit lowercase hexadecimal");
    EXPECT_EQ(CodeOf(strict.stop("")),
              "invalidSessionId: Core session ID must be 128-bit lowercase hexadecimal");
    // The id is checked before the request is sent, so the fake must not have seen a connection.
    EXPECT_TRUE(untouched.requests().empty());
}

// Notes which sessions were asked for and then fails, so a test can see a fallback without a real
// process being started.
struct RecordingLauncher : CoreProcessLauncher {
    std::vector<std::string> sessions;
    Deferred<LeasePtr> start(const std::string&, const std::string& sessionId) override {
        sessions.push_back(sessionId);
        return Deferred<LeasePtr>::failed(std::make_exception_ptr(std::runtime_error("direct start")));
    }
};

TEST(HelperLauncher, ReleasesARefusedSessionAndFallsBackOnlyForVerificationAndLaunch) {
    common::TestApp();
    struct Case {
        std::string startReply;
        bool fallsBack;
    };
    // The first two codes lead to a direct start. An invalid request does not, though its session
    // is released as well.
    const Case cases[] = {
        {Http(409, R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})"), true},
        {Http(500, R"({"code":"processLaunchFailed","message":"os error 2","details":{"osError":2}})"), true},
        {Http(400, R"({"code":"invalidRequest","message":"bad"})"), false},
    };
    for (const auto& c : cases) {
        common::LogCapture logs;
        // Every request other than the start gets the notRunning answer, so the release of the
        // session succeeds.
        FakeHelper fake([&](const std::string& r) {
            if (r.rfind("POST /start", 0) == 0) return c.startReply;
            return Http(200,
                        "{\"sessionId\":\"" + kSession + "\",\"stopped\":false,\"reason\":\"notRunning\"}");
        });
        HelperClient client(For(fake.port()));
        auto direct = std::make_shared<RecordingLauncher>();
        FallbackCoreLauncher launcher(std::make_shared<HelperLauncher>(client), direct);
        auto lease = launcher.start("\\\\.\\pipe\\ZelkVarnelCore_" + kSession, kSession);
        // Waits for the end without reading the result, since no case here yields a lease: either
        // the refusal stands or the recording launcher fails.
        ASSERT_TRUE(common::SpinUntil([&] { return lease.done(); }));
        const auto requests = fake.requests();
        // One start and one stop: the refused session is released in each case, with or without a
        // fallback.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].rfind("POST /stop", 0), 0u);
        EXPECT_EQ(direct->sessions,
                  c.fallsBack ? std::vector<std::string>{kSession} : std::vector<std::string>{});
        bool fellBack = false;
        for (const auto& t : logs.texts())
            fellBack |= t.find("); falling back to direct Core") != std::string::npos;
        EXPECT_EQ(fellBack, c.fallsBack);
    }
}

TEST(HelperLauncher, AnUnreachableHelperReleasesTheSessionOnceItsCoreHasEnded) {
    common::TestApp();
    // The core still runs for the first asks, as one on its way out after its helper died does;
    // one that never ends keeps the lease unconfirmed.
    struct Case {
        int aliveFor;
        bool released;
    };
    // Dividing one duration by the other gives the number of probe intervals that fit into the
    // wait.
    const int kAsksInTheWait = HelperLauncher::kExitWait / HelperLauncher::kProbeInterval;
    // No core to wait for, one that is seen alive three times, and one that outlives the wait, for
    // which 1 << 30 is far more asks than can happen.
    for (const Case c : {Case{0, true}, Case{3, true}, Case{1 << 30, false}}) {
        common::LogCapture logs;
        common::FakeClock clock;
        FakeHelper fake([&](const std::string& r) {
            if (r.rfind("POST /start", 0) == 0)
                return Http(200, "{\"sessionId\":\"" + kSession + "\",\"pid\":4242}");
            // An answer that is not HTTP makes the stop fail with transportError, which the
            // launcher treats as an unreachable helper.
            return std::string("garbage\r\n\r\n");
        });
        HelperClient client(For(fake.port()));
        int asks = 0;
        // Stands in for the check of the process: the first aliveFor asks say it lives, later ones
        // say it has ended. The pid must be the one from the start answer.
        HelperLauncher launcher(client, [&](const ProcessIdentity& p) {
            EXPECT_EQ(p.pid, 4242);
            return ++asks <= c.aliveFor;
        }, clock);
        auto lease = launcher.start("\\\\.\\pipe\\ZelkVarnelCore_" + kSession, kSession);
        ASSERT_TRUE(common::SpinUntil([&] { return lease.done(); }));
        auto stop = lease.get()->stop();
        const auto began = clock.now();
        ASSERT_TRUE(common::SpinUntil([&] {
            // The clock moves one interval per turn, and only while something waits on it, so the
            // whole exit wait passes without real time and the HTTP exchange does not use it up.
            if (clock.pending()) clock.advance(HelperLauncher::kProbeInterval);
            return stop.done();
        }));
        const std::string released = "Helper is unreachable and Core 4242 has already exited; session " +
                                     kSession + " is released";
        bool logged = false;
        for (const auto& t : logs.texts()) logged |= t.find(released) != std::string::npos;
        EXPECT_EQ(logged, c.released);
        if (c.released) {
            EXPECT_EQ(stop.get(), (CoreProcessStopResult{false, true}));
            // The asks that found the core alive, plus the one that found it gone: 1 for the first
            // case, 4 for the second.
            EXPECT_EQ(asks, c.aliveFor + 1);
        } else {
            // When the core outlives the wait, the caller gets the error of the stop request
            // itself.
            EXPECT_EQ(CodeOf(stop), "transportError: Helper stop request failed");
            EXPECT_GE(clock.now() - began, HelperLauncher::kExitWait);
            // One ask at the start and one after each interval of the wait.
            EXPECT_EQ(asks, kAsksInTheWait + 1);
        }
    }
}

TEST(LaunchPolicy, TheOsErrorBehindAFailedStart) {
    struct Case {
        std::exception_ptr cause;
        std::optional<std::int64_t> code;
        std::optional<enums::CoreLaunchBlockReason> reason;
    };
    // The number can come from the details, from the words "os error" in the message, or from a
    // ProcessStartError. The verification failure carries the same words and still gives no
    // number, so the code of the exception decides whether the text is searched.
    const Case cases[] = {
        {std::make_exception_ptr(
             HelperException("processLaunchFailed", "m", nlohmann::json{{"osError", 1260}})),
         1260, enums::CoreLaunchBlockReason::policy},
        {std::make_exception_ptr(HelperException("processLaunchFailed", "failed: os error 225")), 225,
         enums::CoreLaunchBlockReason::antivirus},
        {std::make_exception_ptr(enums::ProcessStartError("start", 577)), 577,
         enums::CoreLaunchBlockReason::signature},
        {std::make_exception_ptr(enums::ProcessStartError("start", 226)), 226,
         enums::CoreLaunchBlockReason::antivirus},
        {std::make_exception_ptr(HelperException("coreVerificationFailed", "os error 225")), std::nullopt,
         std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        DesktopCoreFailure::Fields f;
        f.code = "start_failed";
        f.cause = c.cause;
        const DesktopCoreFailure failure(f);
        EXPECT_EQ(enums::launchOsError(failure), c.code);
        EXPECT_EQ(enums::coreLaunchBlockReason(failure), c.reason);
    }
    // The reader is a global that later tests share, so the former one is put back.
    const auto saved = enums::smartAppControlStateReader;
    enums::smartAppControlStateReader = [] { return enums::SmartAppControlState::on; };
    EXPECT_EQ(enums::smartAppControlStateReader(), enums::SmartAppControlState::on);
    enums::smartAppControlStateReader = saved;
    EXPECT_EQ(enums::readSmartAppControlState(), enums::SmartAppControlState::unknown);
}

TEST(DirectCoreLauncher, AFailedLaunchKeepsItsErrorNumber) {
    common::TestApp();
    DirectCoreLauncher launcher([] { return std::filesystem::path("/nonexistent/ZelkVarnelCore"); });
    auto lease = launcher.start("a", kSession);
    ASSERT_TRUE(common::SpinUntil([&] { return lease.done(); }));
    try {
        lease.get();
        // Reached only if get did not throw, which would mean that a missing file was launched.
        ADD_FAILURE();
    } catch (const enums::ProcessStartError& e) {
        EXPECT_EQ(e.errorCode(), ENOENT) << e.what();
    }
    // Ids of 0 and below name no single process; the kill call, for instance, takes them for
    // process groups. They must not count as alive.
    EXPECT_FALSE(isProcessAlive({0, std::nullopt}));
    EXPECT_FALSE(isProcessAlive({-4, std::nullopt}));
    // The id together with its start time identifies a process, since the system gives ids out
    // again after an exit.
    EXPECT_TRUE(isProcessAlive({::getpid(), processStartTime(::getpid())}));
    // The same id with another start time is another process.
    EXPECT_FALSE(isProcessAlive({::getpid(), *processStartTime(::getpid()) + 1}));
    EXPECT_TRUE(isProcessAlive({1, std::nullopt}));  // not ours to signal, but there
}

TEST(DirectCoreLauncher, AStopWithoutAnExitWithinTenSecondsIsUnconfirmed) {
    common::TestApp();
    common::FakeClock clock;
    // With /bin/sleep as the core and 600 as the address, the child stays alive for ten minutes
    // unless it is stopped, so it cannot end by itself during the test.
    DirectCoreLauncher launcher([] { return std::filesystem::path("/bin/sleep"); }, clock);
    auto started = launcher.start("600", kSession);
    ASSERT_TRUE(common::SpinUntil([&] { return started.done(); }));
    LeasePtr lease = started.get();
    EXPECT_EQ(lease->owner(), CoreProcessOwner::direct);
    EXPECT_EQ(lease->sessionId(), kSession);
    // The exit is seen only on a later turn of the loop; the 10 s pass first.
    auto first = lease->stop();
    // A second stop while the first is under way joins it and returns the same Deferred.
    EXPECT_TRUE(lease->stop() == first);
    // Moving the fake clock does not turn the event loop, so the time-out is reached before the
    // exit can be noticed.
    clock.advance(10s);
    ASSERT_TRUE(first.done());
    EXPECT_EQ(first.get(), (CoreProcessStopResult{true, false}));
    auto second = lease->stop();
    // The unconfirmed result is not kept: the next stop is a new attempt with a Deferred of its
    // own.
    EXPECT_FALSE(second == first);
    // Now the loop turns, so the exit can be seen and this stop confirms it.
    ASSERT_TRUE(common::SpinUntil([&] { return second.done(); }));
    EXPECT_TRUE(second.get().exitConfirmed);
    EXPECT_FALSE(isProcessAlive({lease->pid(), std::nullopt}));
}

}  // namespace
}  // namespace helper_client_test
}  // namespace app::core::desktop
