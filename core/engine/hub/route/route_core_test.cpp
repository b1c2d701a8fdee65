// The control API of the real ZelkVarnelCore, driven beside the app's pipe: a selection made over
// the API is what the pipe's getProxies reports, POST /restart starts the executable anew with the
// same arguments, which connects to the pipe again, and groups left without members are listed.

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
