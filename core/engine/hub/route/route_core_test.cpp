// The control API of the real ZelkVarnelCore, driven beside the app's pipe: a selection made over
// the API is what the pipe's getProxies reports, POST /restart starts the executable anew with the
// same arguments, which connects to the pipe again, groups left without members are listed, and
// both sides answer what is so: an empty connection list, a delay within the first millisecond,
// and a TLS server that cannot keep its settings.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/pipe/pipe.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/ech_keys.h"
#include "tests/support/eventually.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace {

using namespace std::chrono_literals;
using tests::support::CoreClient;
using json = nlohmann::json;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RouteWithCore : public ::testing::Test {
  protected:
    void SetUp() override {
        if (tests::support::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
        port_ = tests::support::FreePort();
        std::ofstream(home_.Path() / "config.yaml") << "mixed-port: 0\nmode: rule\nlog-level: info\n"
                                                       "external-controller: 127.0.0.1:"
                                                    << port_ << "\nsecret: core-secret\n"
                                                    << profile();
        auto o = CoreClient::Options();
        o.binary = ZV_CORE_BINARY;
        o.env["ZELKVARNEL_CORE_DEBUG"] = "1";  // info lines reach standard error too
        auto core = CoreClient::Start(o);
        ASSERT_TRUE(core) << core.Err().Message();
        core_ = std::move(*core);
        ASSERT_EQ(core_->Result("initVarnel", {{"home-dir", home_.Path().string()}, {"version", 10}}), true);
        ASSERT_EQ(core_->Result("setupConfig", json::object()), "");
        ASSERT_TRUE(tests::support::WaitForPort(port_));
    }

    virtual std::string profile() {
        return "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}\n"
               "rules:\n  - MATCH,Proxy\n";
    }

    tests::support::CurlRun api(const std::string& method, const std::string& path,
                                const std::string& body = "") {
        std::vector<std::string> args{
            "-s", "-X", method, "-H", "Authorization: Bearer core-secret", "-w", "\n%{http_code}"};
        if (!body.empty()) args.insert(args.end(), {"--data", body});
        args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
        return tests::support::RunCurl(args);
    }

    tests::support::TempDir home_;
    std::unique_ptr<CoreClient> core_;
    uint16_t port_ = 0;
};

TEST_F(RouteWithCore, SelectionThroughTheAPIIsSeenOverThePipe) {
    EXPECT_EQ(core_->Result("getProxies", nullptr)["proxies"]["Proxy"]["now"], "DIRECT");
    auto put = api("PUT", "/proxies/Proxy", R"({"name":"REJECT"})");
    EXPECT_EQ(put.out, "\n204") << put.out;
    EXPECT_EQ(core_->Result("getProxies", nullptr)["proxies"]["Proxy"]["now"], "REJECT");
    // And back over the pipe, seen by the API.
    EXPECT_EQ(core_->Result("changeProxy", {{"group-name", "Proxy"}, {"proxy-name", "DIRECT"}}), "");
    auto get = api("GET", "/proxies/Proxy");
    EXPECT_NE(get.out.find("\"now\":\"DIRECT\""), std::string::npos) << get.out;
}

TEST_F(RouteWithCore, RestartStartsTheSameExecutableWithTheSameArguments) {
    // The restarted core is this process's grandchild; as its subreaper the test can reap it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string cmdline = readFile("/proc/" + std::to_string(core_->Pid()) + "/cmdline");
    std::string address = cmdline.substr(cmdline.find('\0') + 1);
    address = address.substr(0, address.find('\0'));
    // The first core's pipe server is gone once it connected; the new core finds this one there.
    auto server = platform::pipe::Server::Listen(address);
    ASSERT_TRUE(server);

    auto answer = api("POST", "/restart");
    EXPECT_EQ(answer.out, "{\"status\":\"ok\"}\n\n200");
    auto status = core_->WaitExit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    pollfd p{server->NativeHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << core_->Stderr();
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    auto pid = conn->PeerPid();
    ASSERT_TRUE(pid);
    EXPECT_NE(*pid, core_->Pid());
    EXPECT_EQ(readFile("/proc/" + std::to_string(*pid) + "/cmdline"), cmdline);
    EXPECT_NE(core_->Stderr().find("restarting: "), std::string::npos);
    // Closing its pipe ends the new core.
    conn = platform::pipe::Conn();
    if (!CoreClient::WaitExit(*pid, 20s)) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
    }
}

TEST_F(RouteWithCore, NothingTrackedIsAnEmptyList) {
    auto get = api("GET", "/connections");
    ASSERT_TRUE(get.out.ends_with("\n200")) << get.out;
    EXPECT_NE(get.out.find("\"connections\":[]"), std::string::npos) << get.out;
    EXPECT_EQ(json::parse(get.out.substr(0, get.out.rfind('\n')))["connections"], json::array());
    EXPECT_EQ(core_->Result("getConnections", nullptr)["connections"], json::array());
}

// A loopback page through DIRECT answers within a millisecond more often than not: each such test
// is a delay of at least 1 ms, never the failure's 0, on the API and over the pipe.
class DelayWithCore : public RouteWithCore {
  protected:
    void SetUp() override {
        if (tests::support::FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
        std::ofstream(web_.Path() / "index.html") << "up\n";
        auto nginx = tests::support::Nginx::Start(web_.Path());
        ASSERT_TRUE(nginx) << nginx.Err().Message();
        nginx_ = std::move(*nginx);
        RouteWithCore::SetUp();
    }

    tests::support::TempDir web_;
    std::unique_ptr<tests::support::Nginx> nginx_;
};

TEST_F(DelayWithCore, AnAnswerWithinAMillisecondIsADelay) {
    const std::string url = nginx_->Url("/index.html");
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto answer = api("GET", "/proxies/DIRECT/delay?timeout=5000&url=" + url);
        ASSERT_TRUE(answer.out.ends_with("\n200")) << answer.out << core_->Stderr();
        json delay = json::parse(answer.out.substr(0, answer.out.rfind('\n')));
        EXPECT_GE(delay["delay"].get<int>(), 1) << answer.out;
        json piped =
            core_->Result("asyncTestDelay", {{"proxy-name", "DIRECT"}, {"test-url", url}, {"timeout", 5000}});
        EXPECT_GE(piped["value"].get<int>(), 1) << piped.dump();
    }
    // DIRECT's history, which groups choose by, holds each as a delay too.
    auto listed = api("GET", "/proxies/DIRECT");
    ASSERT_TRUE(listed.out.ends_with("\n200")) << listed.out;
    json direct = json::parse(listed.out.substr(0, listed.out.rfind('\n')));
    ASSERT_FALSE(direct["history"].empty()) << direct.dump();
    for (const json& h : direct["history"]) EXPECT_GE(h["delay"].get<int>(), 1) << direct.dump();
}

// Encrypted Client Hello keys with a client-certificate policy: the TLS server refuses before it
// listens, so the log never says it does.
class EchWithClientAuthCore : public RouteWithCore {
  protected:
    std::string profile() override {
        std::string pem = tests::support::MakeEchKeys(7, "public.test").pem;
        std::string indented;
        for (size_t at = 0; at < pem.size();) {
            size_t end = pem.find('\n', at);
            if (end == std::string::npos) end = pem.size();
            indented += "    " + pem.substr(at, end - at) + "\n";
            at = end + 1;
        }
        return "external-controller-tls: 127.0.0.1:0\ntls:\n  client-auth-type: request\n  ech-key: |\n" +
               indented + RouteWithCore::profile();
    }
};

TEST_F(EchWithClientAuthCore, RefusedBeforeTheListeningLine) {
    const std::string refused =
        "External controller tls serve error: ech-key cannot be combined with client-auth-type";
    tests::Eventually([&] { return core_->Stderr().find(refused) != std::string::npos; }, 60s);
    const std::string logged = core_->Stderr();
    ASSERT_NE(logged.find(refused), std::string::npos) << logged;
    EXPECT_EQ(logged.find("RESTful API tls listening at"), std::string::npos) << logged;
    // The plain server is not held back by it.
    EXPECT_NE(logged.find("RESTful API listening at"), std::string::npos) << logged;
}

// Every kind of group, each left without members in its own way: an HTTP provider whose URL
// answers 404 with nothing cached, a file provider whose file is missing, and filters that keep
// nothing. Each lists its empty fallback.
class EmptyGroupsWithCore : public RouteWithCore {
  protected:
    void SetUp() override {
        if (tests::support::FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
        std::ofstream(web_.Path() / "kept.yaml")
            << "proxies:\n  - {name: kept, type: socks5, server: 127.0.0.1, port: 1}\n";
        auto nginx = tests::support::Nginx::Start(web_.Path());
        ASSERT_TRUE(nginx) << nginx.Err().Message();
        nginx_ = std::move(*nginx);
        RouteWithCore::SetUp();
    }

    std::string profile() override {
        std::string web = "http://127.0.0.1:" + std::to_string(nginx_->Port());
        return "proxy-providers:\n"
               "  gone: {type: http, url: '" +
               web +
               "/gone.yaml', path: ./providers/gone.yaml, interval: 0}\n"
               "  missing: {type: file, path: ./providers/missing.yaml}\n"
               "  kept: {type: http, url: '" +
               web +
               "/kept.yaml', path: ./providers/kept.yaml, interval: 0}\n"
               "  filtered: {type: http, url: '" +
               web +
               "/kept.yaml', path: ./providers/filtered.yaml, interval: 0, filter: nothing}\n"
               "proxy-groups:\n"
               "  - {name: Select, type: select, use: [gone]}\n"
               "  - {name: URLTest, type: url-test, use: [missing]}\n"
               "  - {name: Fallback, type: fallback, use: [kept], filter: nothing}\n"
               "  - {name: LoadBalance, type: load-balance, use: [filtered]}\n"
               "rules:\n  - MATCH,Select\n";
    }

    tests::support::TempDir web_;
    std::unique_ptr<tests::support::Nginx> nginx_;
};

TEST_F(EmptyGroupsWithCore, ListedThroughTheAPIAndThePipe) {
    struct Case {
        std::string name, type;
        json now;  // a load balancer names none
    };
    const std::vector<Case> cases = {{"Select", "Selector", "COMPATIBLE"},
                                     {"URLTest", "URLTest", "COMPATIBLE"},
                                     {"Fallback", "Fallback", "COMPATIBLE"},
                                     {"LoadBalance", "LoadBalance", nullptr}};
    auto all = api("GET", "/proxies");
    ASSERT_TRUE(all.out.ends_with("\n200")) << all.out << core_->Stderr();
    json listed = json::parse(all.out.substr(0, all.out.rfind('\n')))["proxies"];
    json piped = core_->Result("getProxies", nullptr)["proxies"];
    for (const Case& c : cases) {
        auto one = api("GET", "/proxies/" + c.name);
        ASSERT_TRUE(one.out.ends_with("\n200")) << c.name << ": " << one.out << core_->Stderr();
        json alone = json::parse(one.out.substr(0, one.out.rfind('\n')));
        for (const json& group : {listed[c.name], piped[c.name], alone}) {
            EXPECT_EQ(group["type"], c.type) << c.name;
            EXPECT_EQ(group["all"], json::array({"COMPATIBLE"})) << c.name;
            EXPECT_EQ(group.value("now", json()), c.now) << c.name;
        }
    }
}

}  // namespace
