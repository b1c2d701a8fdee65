// The control API of the real ZelkVarnelCore, driven beside the app's pipe: a selection made over
// the API is what the pipe's getProxies reports, and POST /restart starts the executable anew with
// the same arguments, which connects to the pipe again.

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
        std::ofstream(home_.Path() / "config.yaml")
            << "mixed-port: 0\nmode: rule\nlog-level: info\n"
               "external-controller: 127.0.0.1:"
            << port_
            << "\nsecret: core-secret\n"
               "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}\n"
               "rules:\n  - MATCH,Proxy\n";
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

}  // namespace
