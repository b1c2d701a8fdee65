#pragma once

// What the helper's end-to-end tests share: a copy of the real helper program beside a stand-in core
// in a temporary directory, run in the foreground or installed through the service stand-in, asked
// over HTTP with curl or with raw requests.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "tests/support/ports.h"

extern char** environ;

namespace helper_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::process::Child;
using platform::process::Spawn;

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

inline std::string ReadAll(platform::common::UniqueFd fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.Get(), buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

inline RunResult RunProgram(std::vector<std::string> args,
                            std::optional<std::vector<std::string>> env = std::nullopt) {
    auto child =
        Spawn({.path = args[0], .args = args, .env = env, .captureStdout = true, .captureStderr = true});
    if (!child) return {};
    RunResult r;
    std::thread errReader([&] { r.err = ReadAll(child->TakeStderr()); });
    r.out = ReadAll(child->TakeStdout());
    errReader.join();
    auto code = child->WaitFor(60s);
    r.code = code && *code ? **code : -1;
    return r;
}

inline std::string Hex(const unsigned char* p, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", p[i]);
        out += two;
    }
    return out;
}

// Through the stream buffer's own copy: the tests' code is built unoptimised, and a character
// iterator over the core's image (tens of MB) took seconds.
inline std::string ReadBinary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

inline std::string Sha256File(const std::string& path) {
    std::string data = ReadBinary(path);
    unsigned char digest[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return Hex(digest, len);
}

inline std::string RandomHex() {
    std::random_device rd;
    unsigned char b[16];
    for (auto& c : b) c = static_cast<unsigned char>(rd());
    return Hex(b, sizeof(b));
}

// Below the range outgoing connections take their ports from: a port bind(0) handed out can go to
// another test's connect before the helper binds it.
inline uint16_t FreePort() { return tests::support::FreePort(); }

// Takes a loopback port, as another program would.
inline int ListenOn(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

inline bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (platform::process::Alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The processes whose parent is `parent`, ended ones included.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        std::getline(in, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t ppid = 0;
        std::istringstream(line.substr(close + 1)) >> state >> ppid;
        if (ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
}

inline std::vector<std::string> CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::stringstream ss(all);
    std::string part;
    while (std::getline(ss, part, '\0')) out.push_back(part);
    return out;
}

class HelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv-helper-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        helper_ = dir_ + "/ZelkVarnelHelperService";
        core_ = dir_ + "/ZelkVarnelCore";
        fs::copy_file(ZV_TEST_HELPER, helper_);
        fs::copy_file(ZV_STAND_IN_CORE, core_);
        digest_ = Sha256File(core_);
        port_ = FreePort();
        // An installed service takes its port from the machine's variables, as a system service
        // would; the installer's own never reach it.
        fs::create_directories(dir_ + "/services");
        std::ofstream(dir_ + "/services/environment") << "ZELKVARNEL_HELPER_PORT=" << port_ << "\n";
    }

    void TearDown() override {
        if (helperProcess_) {
            helperProcess_->Signal(SIGTERM);
            (void)helperProcess_->WaitFor(10s);
        }
        helperProcess_.reset();
        // A service that a failed test left installed is removed with its core.
        if (fs::exists(dir_ + "/services/ZelkVarnelHelperService"))
            (void)RunProgram({helper_, "uninstall"}, HelperEnv());
        pipes_.clear();
        fs::remove_all(dir_);
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<std::string> HelperEnv(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> vars = {"ZELKVARNEL_HELPER_PORT=" + std::to_string(port_),
                                         "ZELKVARNEL_SERVICE_STATE_DIR=" + dir_ + "/services"};
        vars.insert(vars.end(), extra.begin(), extra.end());
        // Under the sanitizers a finding in the helper ends it, so that the tests see it.
        if (!std::getenv("TSAN_OPTIONS")) vars.push_back("TSAN_OPTIONS=halt_on_error=1");
        return Environment(vars);
    }

    // Runs the helper in the foreground and waits for it to answer. A wrapper (such as prlimit) goes
    // in front of it and execs it in its place.
    void StartHelper(const std::vector<std::string>& extra = {},
                     const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> vars = {"ZELKVARNEL_SERVICE_FOREGROUND=1",
                                         "ZELKVARNEL_SERVICE_STATUS_LOG=" + dir_ + "/status.log"};
        vars.insert(vars.end(), extra.begin(), extra.end());
        std::vector<std::string> args = wrapper;
        args.push_back(helper_);
        auto child = Spawn({.path = args.front(), .args = args, .env = HelperEnv(vars)});
        ASSERT_TRUE(child.Ok()) << child.Error().message();
        helperProcess_.emplace(std::move(*child));
        ASSERT_TRUE(WaitForHelper());
    }

    bool WaitForHelper() {
        for (int i = 0; i < 500; ++i) {
            if (Http("GET", "/logs").status == 200) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    HttpAnswer Http(const std::string& method, const std::string& path, const std::string& body = "",
                    std::optional<std::string> contentType = "application/json",
                    const std::vector<std::string>& asUser = {}) {
        std::vector<std::string> args = asUser;
        args.insert(args.end(), {"/usr/bin/curl", "-s", "-i", "-m", "20", "-X", method});
        if (method == "HEAD") args = {"/usr/bin/curl", "-s", "-i", "-m", "20", "-I"};
        if (!body.empty()) {
            args.push_back("--data-binary");
            args.push_back(body);
        }
        // curl sends a form type with a body; an explicit empty header drops it.
        args.push_back("-H");
        args.push_back(contentType ? "Content-Type: " + *contentType : "Content-Type:");
        args.push_back(Url(path));
        auto r = RunProgram(args);
        HttpAnswer answer;
        size_t end = r.out.find("\r\n\r\n");
        if (end == std::string::npos) return answer;
        std::stringstream head(r.out.substr(0, end));
        std::string line;
        std::getline(head, line);
        if (line.size() > 12) answer.status = std::atoi(line.c_str() + 9);
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            answer.headers[name] = line.substr(colon + 2);
        }
        answer.body = r.out.substr(end + 4);
        return answer;
    }

    // A pipe address whose socket this test owns, as the app's would be.
    std::string NewPipe() {
        std::string address = "\\\\.\\pipe\\ZelkVarnelCore_" + RandomHex();
        auto server = platform::pipe::Server::Listen(address);
        EXPECT_TRUE(server.Ok());
        if (server) pipes_.push_back(std::move(*server));
        return address;
    }

    // The answer of a start or stop whose core had not ended when the helper's wait ran out.
    static bool IsSlowExit(int status, const std::string& body) {
        if (status != 500) return false;
        const json answer = json::parse(body, nullptr, false);
        return answer.is_object() && answer.value("code", "") == "coreStopFailed" &&
               answer.value("message", "") == "Core did not exit after termination";
    }

    // A start or stop asked again while the core it ends has not ended within the helper's 1.5 s
    // wait: the helper keeps that core for the next request to end, and a loaded machine can
    // stall an exit that long.
    template <class Ask>
    static HttpAnswer UntilReaped(Ask ask) {
        HttpAnswer answer = ask();
        for (int i = 0; i < 40 && IsSlowExit(answer.status, answer.body); ++i) answer = ask();
        return answer;
    }

    HttpAnswer StartCore(const std::string& address, const std::string& session) {
        return UntilReaped(
            [&] { return Http("POST", "/start", json{{"address", address}, {"sessionId", session}}.dump()); });
    }

    HttpAnswer StopCore(const std::string& session) {
        return UntilReaped([&] { return Http("POST", "/stop", json{{"sessionId", session}}.dump()); });
    }

    bool LogsContain(const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            if (Http("GET", "/logs").body.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string dir_, helper_, core_, digest_;
    uint16_t port_ = 0;
    std::optional<Child> helperProcess_;
    std::vector<platform::pipe::Server> pipes_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parts that need another user: run as nobody through setpriv.
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};

}  // namespace helper_test

namespace helper_test {

// Raw HTTP for the attacks: exact timings, many sockets, and source addresses of our choosing.

// A loopback TCP socket connected to port, from the source address when one is given (host order).
// -1 when the connection is not made within the limit.
inline int ConnectLoopback(uint16_t port, uint32_t source = 0,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

struct RawAnswer {
    int status = 0;  // 0: no answer within the limit
    std::string body;
};

// One request on a fresh connection that closes after the answer.
inline RawAnswer RawHttp(uint16_t port, const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, ms.count()));
    };
    RawAnswer answer;
    int fd = ConnectLoopback(port, 0, limit);
    if (fd < 0) return answer;
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, left()) != 1) {
                got.clear();  // too late: no answer
                break;
            }
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    size_t end = got.find("\r\n\r\n");
    if (got.size() > 12 && got.compare(0, 5, "HTTP/") == 0 && end != std::string::npos) {
        answer.status = std::atoi(got.c_str() + 9);
        answer.body = got.substr(end + 4);
    }
    return answer;
}

inline std::string PostRequest(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string GetRequest(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Pings the helper one after another on a thread of its own, as the app would while an attack runs,
// and keeps each latency. A ping that is not answered within 5 s counts as unanswered.
class PingProbe {
  public:
    struct Stats {
        size_t sent = 0;
        size_t answered = 0;  // with 200
        double medianMs = 0;
        double maxMs = 0;
    };

    PingProbe(uint16_t port, std::string digest)
        : port_(port), request_(GetRequest("/ping?coreSha256=" + digest)) {}
    ~PingProbe() { (void)Stop(); }

    void Start() {
        thread_ = std::thread([this] {
            while (!stop_) {
                const auto start = std::chrono::steady_clock::now();
                auto answer = RawHttp(port_, request_, kPingLimit);
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count();
                std::lock_guard lock(mu_);
                latencies_.push_back(ms);
                if (answer.status == 200) ++answered_;
                // Paced, so that the probe is a client and not a load of its own.
                if (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

    // Waits for the ping in flight; at least one ping is always sent.
    Stats Stop() {
        if (thread_.joinable()) {
            while (Sent() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stop_ = true;
            thread_.join();
        }
        std::lock_guard lock(mu_);
        Stats stats;
        stats.sent = latencies_.size();
        stats.answered = answered_;
        if (!latencies_.empty()) {
            auto sorted = latencies_;
            std::sort(sorted.begin(), sorted.end());
            stats.medianMs = sorted[sorted.size() / 2];
            stats.maxMs = sorted.back();
        }
        return stats;
    }

    size_t Sent() {
        std::lock_guard lock(mu_);
        return latencies_.size();
    }

    // One more ping, outside the probe's count: its answer's status.
    int PingOnce() const { return RawHttp(port_, request_, kPingLimit).status; }

  private:
    // Only a ping that gets no answer at all counts as lost, however loaded the machine.
    static constexpr std::chrono::milliseconds kPingLimit{30000};

    const uint16_t port_;
    const std::string request_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;  // guards latencies_ and answered_
    std::vector<double> latencies_;
    size_t answered_ = 0;
};

// Every ping sent while the attack ran was answered, and the helper still answers one after it. The
// answer times are printed and recorded, not bounded: on a loaded machine they measure the machine.
inline void ExpectPingsHeld(PingProbe& probe, const std::string& attack) {
    const PingProbe::Stats stats = probe.Stop();
    std::printf("[ measure  ] %s: %zu pings, %zu answered, median %.1f ms, max %.1f ms\n", attack.c_str(),
                stats.sent, stats.answered, stats.medianMs, stats.maxMs);
    std::fflush(stdout);
    ::testing::Test::RecordProperty(attack + " median ms", std::to_string(stats.medianMs));
    ::testing::Test::RecordProperty(attack + " max ms", std::to_string(stats.maxMs));
    EXPECT_GT(stats.sent, 0u) << attack;
    EXPECT_EQ(stats.answered, stats.sent) << attack;
    EXPECT_EQ(probe.PingOnce(), 200) << "after " << attack;
}

// Lets this process hold thousands of sockets; gives how many descriptors it may now have.
inline rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

inline uint32_t Loopback(uint8_t last) { return 0x7f000000u | last; }

}  // namespace helper_test
