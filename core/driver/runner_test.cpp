// zelk-varnel-run as a user meets it: what it says about the core's ports and the profile's
// mistakes, one instance per home; and the app's end as a long-lived client holds it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace {

using namespace std::chrono_literals;
using tests::support::CoreClient;
using json = nlohmann::json;
namespace fs = std::filesystem;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// zelk-varnel-run with a profile and a home, its standard output and error in one file.
class RunnerProcess {
  public:
    RunnerProcess(const fs::path& profile, const fs::path& home) : log_(home.string() + ".out") {
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(ZV_RUN_BINARY, ZV_RUN_BINARY, ZV_CORE_BINARY, profile.c_str(), home.c_str(), nullptr);
            _exit(127);
        }
    }
    ~RunnerProcess() {
        if (!status_) Stop();
        ::unlink(log_.c_str());
    }

    std::string Output() const { return tests::support::ReadFile(log_); }
    // Waits until the output holds text (times times), or the runner has ended.
    bool WaitFor(const std::string& text, size_t times = 1) {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (count(Output(), text) >= times) return true;
            if (Ended()) return count(Output(), text) >= times;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool Ended() {
        if (!status_) status_ = CoreClient::WaitExit(pid_, 0ms);
        return status_.has_value();
    }
    // Ctrl-C as the terminal sends it; the exit code.
    int Stop() {
        if (!status_) ::kill(pid_, SIGINT);
        return Wait();
    }
    // The exit code once the runner has ended by itself.
    int Wait() {
        if (!status_) status_ = CoreClient::WaitExit(pid_, 60s);
        return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(Runner, SaysPlainlyWhatTheCoreServesAfterEveryProfileMistake) {
    // Another program holds this port.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string taken = std::to_string(ntohs(addr.sin_port));

    const std::string ss =
        "  - {name: a, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}\n";
    struct Case {
        std::string what, profile, message;
        std::string coreLine = {};  // what the core itself reports, shown as its log line
    } cases[] = {
        {"YAML syntax", "proxies: [\n", "the profile did not load: yaml: line 2"},
        {"wrong type", "mixed-port: abc\n", "key mixed-port: cannot unmarshal !!str `abc` into int64"},
        {"unknown proxy type", "proxies:\n  - {name: a, type: sss, server: 127.0.0.1, port: 1}\n",
         "proxy 0 (a): unsupport proxy type: sss"},
        {"missing server",
         "proxies:\n  - {name: a, type: ss, port: 8388, cipher: aes-128-gcm, password: x}\n",
         "proxy 0 (a): '' has unset fields: server"},
        {"duplicate name", "proxies:\n" + ss + ss, "proxy a is the duplicate name"},
        {"rule naming an unknown proxy", "proxies:\n" + ss + "rules:\n  - DOMAIN,example.com,b\n",
         "rules[0] [DOMAIN,example.com,b] error: proxy [b] not found"},
        {"group naming an unknown proxy",
         "proxies:\n" + ss + "proxy-groups:\n  - {name: g, type: select, proxies: [a, b]}\n",
         "proxy group[0]: g: 'b' not found"},
        {"bad cipher",
         "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-129-gcm, password: "
         "x}\n",
         "proxy 0 (a): ss 127.0.0.1:8388 cipher: aes-129-gcm initialize error: unknown method: aes-129-gcm"},
        {"rule-type typo", "rules:\n  - DOMAN,example.com,DIRECT\n",
         "rules[0] [DOMAN,example.com,DIRECT] error: unsupported rule type: DOMAN"},
        {"taken port", "mixed-port: " + taken + "\n",
         "the profile's mixed port " + taken + " is taken by another program",
         "[error] Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" + taken +
             ": bind: address already in use"},
    };
    tests::support::TempDir dir;
    std::vector<std::unique_ptr<RunnerProcess>> runners;
    for (size_t i = 0; i < std::size(cases); i++) {
        fs::path profile = dir.Path() / ("profile" + std::to_string(i) + ".yaml");
        std::ofstream(profile) << cases[i].profile;
        runners.push_back(
            std::make_unique<RunnerProcess>(profile, dir.Path() / ("home" + std::to_string(i))));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        auto& r = *runners[i];
        ASSERT_TRUE(r.WaitFor("Ctrl-C stops it")) << cases[i].what << ":\n" << r.Output();
        if (!cases[i].coreLine.empty()) EXPECT_TRUE(r.WaitFor(cases[i].coreLine)) << r.Output();
        // The core stays up, on its built-in default when the profile failed, and says so.
        EXPECT_FALSE(r.Ended()) << cases[i].what << ":\n" << r.Output();
        EXPECT_EQ(r.Stop(), 0) << cases[i].what;
        std::string out = r.Output();
        EXPECT_EQ(count(out, cases[i].message), 1u) << cases[i].what << ":\n" << out;
        EXPECT_EQ(count(out, "the core listens on no port"), 1u) << cases[i].what << ":\n" << out;
        EXPECT_NE(out.find("the core ended with status 0"), std::string::npos) << cases[i].what << ":\n"
                                                                               << out;
        EXPECT_EQ(out.find("failed: {"), std::string::npos) << cases[i].what << ":\n" << out;
    }
    ::close(holder);
}

TEST(Runner, ListsTheCoresPortsAndRefusesASecondInstanceOnItsHome) {
    tests::support::TempDir dir;
    const std::string port = std::to_string(tests::support::FreePort());
    std::ofstream(dir.Path() / "first.yaml") << "mixed-port: " << port << "\nrules:\n  - MATCH,DIRECT\n";
    std::ofstream(dir.Path() / "second.yaml") << "mixed-port: 1\n";
    fs::path home = dir.Path() / "home";
    RunnerProcess first(dir.Path() / "first.yaml", home);
    ASSERT_TRUE(first.WaitFor("Ctrl-C stops it")) << first.Output();
    EXPECT_NE(first.Output().find("listening on 127.0.0.1:" + port +
                                  " (the mixed port; try: curl -x http://127.0.0.1:" + port +
                                  " https://example.com)"),
              std::string::npos)
        << first.Output();
    EXPECT_EQ(first.Output().find("listens on no port"), std::string::npos) << first.Output();

    RunnerProcess second(dir.Path() / "second.yaml", home);
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Output().find("another instance owns the data directory " + home.string() + ", exiting"),
              std::string::npos)
        << second.Output();
    // The first instance's profile and core are left alone.
    EXPECT_EQ(tests::support::ReadFile(home / "config.yaml"),
              tests::support::ReadFile(dir.Path() / "first.yaml"));
    EXPECT_FALSE(first.Ended());
    EXPECT_EQ(first.Stop(), 0);
}

// The control API's restart starts the core anew with the same arguments: it connects to the same
// pipe, the runner brings it up again, and the proxy works as before.
TEST(Runner, RestartFromTheControlAPILeavesAWorkingProxy) {
    if (tests::support::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
    tests::support::TempDir dir;
    const std::string mixed = std::to_string(tests::support::FreePort());
    const std::string api = "127.0.0.1:" + std::to_string(tests::support::FreePort());
    std::ofstream(dir.Path() / "profile.yaml") << "mixed-port: " << mixed << "\nexternal-controller: " << api
                                               << "\nsecret: s3\nrules:\n  - MATCH,DIRECT\n";
    RunnerProcess runner(dir.Path() / "profile.yaml", dir.Path() / "home");
    ASSERT_TRUE(runner.WaitFor("Ctrl-C stops it")) << runner.Output();
    auto throughProxy = [&] {
        return tests::support::RunCurl({"-x", "http://127.0.0.1:" + mixed, "-H", "Authorization: Bearer s3",
                                        "http://" + api + "/version"});
    };
    EXPECT_NE(throughProxy().out.find("\"version\""), std::string::npos);

    auto restart = tests::support::RunCurl(
        {"-X", "POST", "-H", "Authorization: Bearer s3", "http://" + api + "/restart"});
    EXPECT_EQ(restart.out, "{\"status\":\"ok\"}\n");
    const auto said = [&] {
        return runner.Output() + "core.log:\n" + tests::support::ReadFile(dir.Path() / "home" / "core.log");
    };
    ASSERT_TRUE(runner.WaitFor("the core connected again (pid ")) << said();
    ASSERT_TRUE(runner.WaitFor("Ctrl-C stops it", 2)) << said();
    EXPECT_EQ(count(runner.Output(), "listening on 127.0.0.1:" + mixed + " (the mixed port"), 2u)
        << runner.Output();
    auto again = throughProxy();
    EXPECT_NE(again.out.find("\"version\""), std::string::npos) << again.out << "\n" << runner.Output();
    EXPECT_EQ(runner.Stop(), 0);
    EXPECT_NE(runner.Output().find("the core ended with status 0"), std::string::npos) << runner.Output();
}

TEST(Runner, TakenEventsAreNotKept) {
    tests::support::TempDir home;
    CoreClient::Options o;
    o.binary = ZV_CORE_BINARY;
    o.keepHistory = false;
    auto started = CoreClient::Start(o);
    ASSERT_TRUE(started) << started.Err().Message();
    auto& core = **started;
    ASSERT_EQ(core.Result("initVarnel", {{"home-dir", home.Path().string()}}), true);
    ASSERT_EQ(core.Result("startLog", nullptr), true);
    ASSERT_EQ(core.Result("updateGeoData", "geoip"), "unknown geo resource: geoip");
    bool seen = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !seen && !core.Disconnected() && std::chrono::steady_clock::now() < until;) {
        for (const auto& e : core.TakeEvents(1s)) {
            seen = seen || (e["type"] == "log" &&
                            e["data"]["Payload"] == "updateGeoData: unknown geo resource \"geoip\"");
        }
    }
    ASSERT_TRUE(seen);
    // Once the core has gone no event can arrive any more: a last take leaves nothing behind.
    core.ClosePipe();
    ASSERT_TRUE(core.WaitExit(30s));
    while (!core.Disconnected()) core.TakeEvents(1s);
    core.TakeEvents(0s);
    EXPECT_EQ(core.HeldEvents(), 0u);
    EXPECT_TRUE(core.BatchTexts().empty());
}

}  // namespace
