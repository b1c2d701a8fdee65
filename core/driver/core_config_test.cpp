// The real core with a real configuration document: setup and apply, listeners, curl through the
// mixed port, proxies and delay tests over a local ss-server, connections and traffic, patches,
// providers and geodata against a local nginx.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/common/unique_fd.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/slow_answer.h"

namespace {

using namespace std::chrono_literals;
using tests::support::CoreClient;
using json = nlohmann::json;

// Parent folders are created first, so a caller can name a file such as profiles/1.yaml in a new
// temporary folder. The stream is a temporary that is flushed and closed when the statement ends,
// so a core call made on the next line finds the whole text, with nothing left of a longer old
// one.
void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

using curlRun = tests::support::CurlRun;

// Gives a test its own nginx, ss-server, folders and a core that is initialised but has no
// configuration applied. A test writes config.yaml into home_ and calls setupConfig itself, so it
// can also start from a missing or broken document.
class CoreConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps googletest from running the test body, so a
        // body can use nginx_, ss_ and core_ without checking them for null.
        if (tests::support::FindProgram("curl").empty() || tests::support::FindProgram("nginx").empty() ||
            !tests::support::HaveShadowsocksLibev()) {
            GTEST_SKIP() << "curl, nginx or ss-server is not installed";
        }
        writeText(web_.Path() / "small.txt", "hello through the core\n");
        // 3 << 20 is 3145728 bytes. ApplyProxyAndPatch compares the core's traffic totals with
        // this size, and the body is large enough for HTTP overhead to stay small beside it.
        writeText(web_.Path() / "big.bin", std::string(3 << 20, 'b'));
        // One proxy, so the provider's first count is 1. Nothing needs to listen on its port: the
        // document switches the provider's health check off and lists no provider in its group.
        writeText(
            web_.Path() / "provider.yaml",
            "proxies:\n  - {name: fromProvider, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm, "
            "password: x}\n");
        // nginx can serve this file, but it is no geodata, so the GEOIP update at the end of
        // ApplyProxyAndPatch has to finish with an error in its event.
        writeText(web_.Path() / "GeoIP.dat", "not a geodata file");
        auto nginx = tests::support::Nginx::Start(web_.Path());
        ASSERT_TRUE(nginx) << nginx.Err().Message();
        nginx_ = std::move(*nginx);
        // Cipher and password must stay equal to those of ss1 in document(), or traffic through
        // the Proxy group fails.
        auto ss = tests::support::SsPeer::Server({"aes-256-gcm", "driver-test-pass", "", "", true});
        ASSERT_TRUE(ss) << ss.Err().Message();
        ss_ = std::move(*ss);
        mixedPort_ = tests::support::FreePort();
        auto o = CoreClient::Options();
        o.binary = ZV_CORE_BINARY;
        auto core = CoreClient::Start(o);
        ASSERT_TRUE(core) << core.Err().Message();
        core_ = std::move(*core);
        // Has to come before any setupConfig, which answers "not initialized" until then. The home
        // folder given here is where the core looks for config.yaml, since setupConfig is passed
        // no path.
        ASSERT_EQ(core_->Result("initVarnel", {{"home-dir", home_.Path().string()}, {"version", 10}}), true);
    }

    // Reads the ports of nginx_ and ss_, so it can be called only after SetUp has started both.
    // Each call also asks for a free DNS port, so two calls can give different text; a test that
    // needs the same bytes twice must keep the string.
    std::string document(uint16_t mixedPort) const {
        // Doubled braces come out as single ones in the YAML, while {mixed}, {web}, {ss} and {dns}
        // are filled in. The first rule matches nginx's port, so requests to the local server go
        // through Proxy and the rest goes DIRECT. The geodata and provider addresses name the
        // local nginx, which keeps these downloads on the machine.
        return fmt::format(R"(mixed-port: {mixed}
allow-lan: false
mode: rule
log-level: info
ipv6: false
geox-url:
  geoip: "http://127.0.0.1:{web}/GeoIP.dat"
  mmdb: "http://127.0.0.1:{web}/none.mmdb"
  asn: "http://127.0.0.1:{web}/none.mmdb"
  geosite: "http://127.0.0.1:{web}/none.dat"
dns:
  enable: true
  listen: 127.0.0.1:{dns}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver: [127.0.0.1:{dns}]
proxies:
  - {{name: ss1, type: ss, server: 127.0.0.1, port: {ss}, cipher: aes-256-gcm, password: driver-test-pass}}
proxy-providers:
  remote:
    type: http
    url: "http://127.0.0.1:{web}/provider.yaml"
    path: ./providers/remote.yaml
    interval: 0
    health-check: {{enable: false}}
proxy-groups:
  - {{name: Proxy, type: select, proxies: [ss1, DIRECT]}}
rules:
  - DST-PORT,{web},Proxy
  - MATCH,DIRECT
)",
                           fmt::arg("mixed", mixedPort), fmt::arg("web", nginx_->Port()),
                           fmt::arg("ss", ss_->Port()), fmt::arg("dns", tests::support::FreeUDPPort()));
    }

    // Fetches a path of the local nginx through the proxy port given. Without extras the output is
    // the body; with -o /dev/null and -w it is just the figure asked for.
    curlRun get(uint16_t proxyPort, const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-x", fmt::format("http://127.0.0.1:{}", proxyPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(fmt::format("http://127.0.0.1:{}/{}", nginx_->Port(), path));
        return tests::support::RunCurl(args);
    }

    // Declared first and so destroyed last: members go in reverse order, which ends the core, the
    // ss-server and nginx before the folders they work in are removed.
    tests::support::TempDir home_, web_;
    std::unique_ptr<tests::support::Nginx> nginx_;
    std::unique_ptr<tests::support::SsPeer> ss_;
    std::unique_ptr<CoreClient> core_;
    uint16_t mixedPort_ = 0;
};

// The same document asked for again after the running core's geodata mode changed, and after its
// bytes changed: each answer follows what it depends on.
TEST_F(CoreConfig, GetConfigFollowsTheDocumentAndTheGeodataMode) {
    const std::string profile = (home_.Path() / "profiles" / "1.yaml").string();
    writeText(profile, "mixed-port: 7001\nproxies: []\n");
    auto doc = core_->Result("getConfig", profile);
    EXPECT_EQ(doc["mixed-port"], 7001);
    // Neither the profile nor the core has set a geodata mode yet, so this is the default that the
    // next step must change.
    EXPECT_EQ(doc["geodata-mode"], false);

    // The profile stays untouched here. What changes is the mode of the running core, set by a key
    // put in front of the usual document.
    writeText(home_.Path() / "config.yaml", "geodata-mode: true\n" + document(mixedPort_));
    // An empty string is success; a failure comes back as text in the same place. The other
    // setupConfig checks read the answer the same way.
    EXPECT_EQ(core_->Result("setupConfig", {{"selected-map", json::object()}, {"test-url", ""}}), "");
    doc = core_->Result("getConfig", profile);
    EXPECT_EQ(doc["mixed-port"], 7001);
    // The bytes are those of the first call but the answer differs, so a parse kept by file
    // content alone would fail here.
    EXPECT_EQ(doc["geodata-mode"], true);

    // Now the other way round: the mode holds and the bytes change, so the port must move to 7002
    // while geodata-mode stays true.
    writeText(profile, "mixed-port: 7002\nproxies: []\n");
    doc = core_->Result("getConfig", profile);
    EXPECT_EQ(doc["mixed-port"], 7002);
    EXPECT_EQ(doc["geodata-mode"], true);
}

// getConfig right after validateConfig reuses that parse only for the very bytes it checked: a
// file changed in between, or another file, is read fresh.
TEST_F(CoreConfig, GetConfigAfterAValidationReadsWhatTheFileHoldsNow) {
    const std::string profile = (home_.Path() / "profiles" / "2.yaml").string();
    const std::string other = (home_.Path() / "profiles" / "3.yaml").string();
    writeText(other, "mixed-port: 7009\nproxies: []\n");
    // validated is written before the check, then replaces it afterwards unless it is empty, read
    // is the path handed to getConfig, and port is what that answer must show.
    struct Case {
        std::string validated, then;
        std::string read;
        int port;
    };
    // The rows share one core, so their order counts. Row three validates 7003 in 2.yaml but reads
    // 3.yaml, which leaves that parse unused; row four must then answer 7004 and not the 7003 left
    // behind.
    for (const Case& c : std::vector<Case>{
             {"mixed-port: 7001\n", "", profile, 7001},                    // the same bytes
             {"mixed-port: 7001\n", "mixed-port: 7002\n", profile, 7002},  // changed after the check
             {"mixed-port: 7003\n", "", other, 7009},                      // another file
             {"mixed-port: 7004\n", "", profile, 7004},                    // after the other file
         }) {
        writeText(profile, c.validated + "proxies: []\n");
        ASSERT_EQ(core_->Result("validateConfig", profile), "");
        // Both texts have the same length, 7001 against 7002, and are written moments apart, so a
        // comparison by file size would miss the change.
        if (!c.then.empty()) writeText(profile, c.then + "proxies: []\n");
        EXPECT_EQ(core_->Result("getConfig", c.read)["mixed-port"], c.port) << c.validated << c.then;
    }
    // Taken once: asked again, the answer still follows the file.
    writeText(profile, "mixed-port: 7005\nproxies: []\n");
    ASSERT_EQ(core_->Result("validateConfig", profile), "");
    EXPECT_EQ(core_->Result("getConfig", profile)["mixed-port"], 7005);
    // No validation lies between this write and the next getConfig, so an answer of 7005 would
    // come from a parse that has already been handed out.
    writeText(profile, "mixed-port: 7006\nproxies: []\n");
    EXPECT_EQ(core_->Result("getConfig", profile)["mixed-port"], 7006);
}

// One long scenario on one core. Later steps rely on the selected proxy, the listening port and
// the provider content that earlier steps leave, so blocks cannot be reordered freely.
TEST_F(CoreConfig, ApplyProxyAndPatch) {
    writeText(home_.Path() / "config.yaml", document(mixedPort_));
    EXPECT_EQ(core_->Result("validateConfig", (home_.Path() / "config.yaml").string()), "");
    auto doc = core_->Result("getConfig", (home_.Path() / "config.yaml").string());
    EXPECT_EQ(doc["mixed-port"], mixedPort_);
    // The answer names the list "rule", although the key in the document is "rules".
    EXPECT_TRUE(doc.contains("rule"));

    // The selected map makes ss1 the current member of Proxy, which the request event and the
    // proxy listing below both rely on.
    EXPECT_EQ(core_->Result("setupConfig",
                            {{"selected-map", {{"Proxy", "ss1"}}},
                             {"test-url", fmt::format("http://127.0.0.1:{}/small.txt", nginx_->Port())}}),
              "");
    EXPECT_EQ(core_->Result("startListener", nullptr), true);
    // Waits for the port to accept connections, so that the first curl is not refused.
    ASSERT_TRUE(tests::support::WaitForPort(mixedPort_));
    // The provider's content arrives by download, so its event is awaited before fromProvider is
    // looked up in the proxy listing.
    EXPECT_TRUE(
        core_->WaitEvent([](const json& e) { return e["type"] == "loaded" && e["data"] == "remote"; }, 30s));

    auto r = get(mixedPort_, "small.txt");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "hello through the core\n");
    // The first entry of chains is the proxy that carried the connection, ss1, and not the Proxy
    // group the rule named. The destination port arrives as a string.
    auto request = core_->WaitEvent([](const json& e) { return e["type"] == "request"; }, 30s);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["data"]["chains"][0], "ss1");
    EXPECT_EQ((*request)["data"]["metadata"]["destinationPort"], std::to_string(nginx_->Port()));

    auto proxies = core_->Result("getProxies", nullptr);
    // "all" holds the groups, while "proxies" is an object keyed by name that also holds single
    // proxies and those of providers.
    EXPECT_EQ(proxies["all"], (json{"GLOBAL", "Proxy"}));
    EXPECT_EQ(proxies["proxies"]["ss1"], (json{{"name", "ss1"}, {"type", "Shadowsocks"}}));
    EXPECT_EQ(proxies["proxies"]["Proxy"]["now"], "ss1");
    EXPECT_EQ(proxies["proxies"]["fromProvider"], (json{{"name", "fromProvider"}, {"type", "Shadowsocks"}}));
    // Refusals come back as text in the result, not as an error object: first an unknown member,
    // then a proxy that is no group. An accepted change answers with an empty string.
    EXPECT_EQ(core_->Result("changeProxy", {{"group-name", "Proxy"}, {"proxy-name", "nope"}}),
              "proxy not exist");
    EXPECT_EQ(core_->Result("changeProxy", {{"group-name", "ss1"}, {"proxy-name", "x"}}),
              "Group is not selectable");
    EXPECT_EQ(core_->Result("changeProxy", {{"group-name", "Proxy"}, {"proxy-name", "DIRECT"}}), "");
    EXPECT_EQ(core_->Result("getProxies", nullptr)["proxies"]["Proxy"]["now"], "DIRECT");
    // Back to ss1, so that the held tunnel and the counted download below run through the
    // ss-server.
    EXPECT_EQ(core_->Result("changeProxy", {{"group-name", "Proxy"}, {"proxy-name", "ss1"}}), "");

    // A delay test through the ss-server answers and also reaches the app as an event. Against a
    // server that takes a few milliseconds: loopback can answer in under one, which counts as failed.
    tests::support::SlowAnswer slow;
    std::string testURL = slow.Url();
    auto delay =
        core_->Result("asyncTestDelay", {{"proxy-name", "ss1"}, {"test-url", testURL}, {"timeout", 10000}});
    EXPECT_EQ(delay["name"], "ss1");
    EXPECT_GT(delay["value"].get<int>(), 0);
    // The event is matched by URL as well as by name, so a delay event of ss1 for another address
    // does not satisfy the wait.
    EXPECT_TRUE(core_->WaitEvent(
        [&](const json& e) {
            return e["type"] == "delay" && e["data"]["name"] == "ss1" && e["data"]["url"] == testURL;
        },
        30s));

    // A download whose client holds its tunnel open is listed, then closed from the app. (curl's
    // --limit-rate does not hold a loopback transfer back: it ended before the listing.)
    EXPECT_EQ(core_->Result("resetTraffic", nullptr), true);
    // Owned by UniqueFd because a failing ASSERT returns from the test early, and the socket must
    // be closed then too.
    platform::common::UniqueFd heldFd(::socket(AF_INET, SOCK_STREAM, 0));
    const int held = heldFd.Get();
    ASSERT_GE(held, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mixedPort_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Bounds each receive to 30 seconds. If the core never closed the connection, recv would give
    // -1 and fail the check below instead of hanging the test.
    timeval bound{30, 0};
    ::setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Through a CONNECT tunnel, which outlives the download's answer.
    auto sendText = [&](const std::string& text) {
        return ::send(held, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    };
    const std::string target = fmt::format("127.0.0.1:{}", nginx_->Port());
    ASSERT_TRUE(sendText(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target)));
    std::string answer;
    char first[1024];
    // Reads one byte at a time to stop exactly behind the blank line that ends the CONNECT answer.
    // A larger read could swallow bytes that already belong to the tunnel.
    while (answer.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(held, first, 1, 0);
        ASSERT_GT(n, 0) << answer;
        answer.append(first, size_t(n));
    }
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ASSERT_TRUE(sendText(fmt::format("GET /big.bin HTTP/1.1\r\nHost: {}\r\n\r\n", target)));
    // Some of the answer has arrived, so the connection's download counter has reason to rise
    // above zero. The rest is left unread on purpose and the tunnel stays open.
    ASSERT_GT(::recv(held, first, sizeof first, 0), 0);
    std::string id;
    json conns;
    // At most 600 rounds of 50 ms, 30 seconds in all. The listing is polled because a connection
    // is taken only once its download counter is above zero.
    for (int i = 0; i < 600 && id.empty(); i++) {
        conns = core_->Result("getConnections", nullptr);
        if (conns["connections"].is_array()) {
            for (auto& c : conns["connections"]) {
                if (c["download"].get<int64_t>() > 0) id = c["id"];
            }
        }
        if (id.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(id.empty()) << conns.dump();
    EXPECT_EQ(core_->Result("closeConnection", id), true);
    // The client sees its connection end: what was in flight, then the close.
    char rest[65536];
    ssize_t got;
    // Drains what was already on its way. The loop ends with 0 on an orderly close and with -1 on
    // a reset or the timeout, and just the first is accepted.
    while ((got = ::recv(held, rest, sizeof rest, 0)) > 0) {
    }
    EXPECT_EQ(got, 0) << std::strerror(errno);
    // The connection has left the list by now, so closing the same id again finds nothing.
    EXPECT_EQ(core_->Result("closeConnection", id), false);

    // Totals match what curl moved.
    EXPECT_EQ(core_->Result("resetTraffic", nullptr), true);
    // The body is discarded, so the output is nothing but the byte count and can be turned into a
    // number.
    auto whole = get(mixedPort_, "big.bin", {"-o", "/dev/null", "-w", "%{size_download}"});
    ASSERT_EQ(whole.status, 0) << whole.out;
    int64_t moved = std::stoll(whole.out);
    EXPECT_EQ(moved, 3 << 20);
    json total;
    // The totals may trail curl's exit, so they get up to 100 rounds of 20 ms to reach the size
    // moved.
    for (int i = 0; i < 100; i++) {
        total = core_->Result("getTotalTraffic", false);
        if (total["down"].get<int64_t>() >= moved) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(total["down"].get<int64_t>(), moved);
    // Leaves 65536 bytes for headers and other overhead: the total must lie from 3145728 up to but
    // not including 3211264. A body counted twice would give at least 6291456 and fail.
    EXPECT_LT(total["down"].get<int64_t>(), moved + 64 * 1024);
    EXPECT_GT(total["up"].get<int64_t>(), 0);
    EXPECT_GE(core_->Result("getTotalTraffic", true)["down"].get<int64_t>(), moved);
    EXPECT_TRUE(core_->Result("getTraffic", false).contains("down"));

    // Patches: a new mixed port, the direct mode, the log level.
    uint16_t newPort = tests::support::FreePort();
    // A patch names just the settings to change. The mode is accepted as "Direct" here, while the
    // document writes its mode in lower case.
    EXPECT_EQ(
        core_->Result("updateConfig", {{"mixed-port", newPort}, {"mode", "Direct"}, {"log-level", "debug"}}),
        "");
    ASSERT_TRUE(tests::support::WaitForPort(newPort));
    r = get(newPort, "small.txt");
    EXPECT_EQ(r.out, "hello through the core\n");
    // Earlier requests went through ss1, so the predicate asks for DIRECT and does not accept just
    // any request event.
    auto direct = core_->WaitEvent(
        [](const json& e) { return e["type"] == "request" && e["data"]["chains"][0] == "DIRECT"; }, 30s);
    EXPECT_TRUE(direct);
    // Call keeps the whole answer, which gives access to the error object. "rules" is no mode,
    // although "rule" is.
    auto bad = core_->Call("updateConfig", {{"mode", "rules"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["error"]["code"], "invalid_arguments");

    // Listeners off and on.
    EXPECT_EQ(core_->Result("stopListener", nullptr), true);
    // With the listeners off curl cannot connect and exits with a status other than 0. Starting
    // them again must bring back the patched port, not the one in the document.
    EXPECT_NE(get(newPort, "small.txt").status, 0);
    EXPECT_EQ(core_->Result("startListener", nullptr), true);
    ASSERT_TRUE(tests::support::WaitForPort(newPort));

    // Providers against the local server.
    auto providers = core_->Result("getExternalProviders", nullptr);
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0]["name"], "remote");
    EXPECT_EQ(providers[0]["type"], "Proxy");
    EXPECT_EQ(providers[0]["vehicle-type"], "HTTP");
    EXPECT_EQ(providers[0]["count"], 1);
    // Downloads the provider file again, so it has to run before that file is removed further
    // down.
    EXPECT_EQ(core_->Result("updateExternalProvider", "remote"), "");
    EXPECT_EQ(
        core_->Result("sideLoadExternalProvider",
                      {{"providerName", "remote"},
                       {"data",
                        "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm, "
                        "password: x}\n  - {name: b, type: ss, server: 127.0.0.1, port: 2, cipher: "
                        "aes-256-gcm, password: x}\n"}}),
        "");
    // Side-loaded data replaces the provider's content: two proxies, not the earlier one plus two.
    EXPECT_EQ(core_->Result("getExternalProvider", "remote")["count"], 2);
    auto broken =
        core_->Call("sideLoadExternalProvider", {{"providerName", "remote"}, {"data", "proxies: 5"}});
    ASSERT_TRUE(broken);
    EXPECT_EQ((*broken)["error"]["code"], "provider_update_error");
    EXPECT_EQ((*broken)["error"]["details"], (json{{"providerName", "remote"}}));
    // The refused data has not touched the provider, which still holds the two proxies loaded
    // before.
    EXPECT_EQ(core_->Result("getExternalProvider", "remote")["count"], 2);
    // With the file gone nginx answers 404, and the core passes that status line on as the error
    // message.
    std::filesystem::remove(web_.Path() / "provider.yaml");
    auto gone = core_->Call("updateExternalProvider", "remote");
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["error"]["code"], "request_bad_response");
    EXPECT_EQ((*gone)["error"]["message"], "404 Not Found");

    // A geodata update answers at once; its outcome comes as two events.
    EXPECT_EQ(core_->Result("updateGeoData", "GEOIP"), "");
    // "updating" is true when the work begins and false when it ends. The two waits tell the
    // events apart by that flag.
    auto start = core_->WaitEvent(
        [](const json& e) {
            return e["type"] == "geoUpdate" && e["data"]["type"] == "GEOIP" && e["data"]["updating"];
        },
        30s);
    EXPECT_TRUE(start);
    auto end = core_->WaitEvent(
        [](const json& e) {
            return e["type"] == "geoUpdate" && e["data"]["type"] == "GEOIP" &&
                   !e["data"]["updating"].get<bool>();
        },
        60s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->at("data").contains("error"));

    // Undoes both the applied configuration and the initialisation, which is why the two calls
    // after it are refused with different texts.
    EXPECT_EQ(core_->Result("shutdown", nullptr), true);
    EXPECT_EQ(core_->Result("updateConfig", {{"mixed-port", newPort}}), "config is not applied");
    EXPECT_EQ(core_->Result("setupConfig", json::object()), "not initialized");
}

// A proxy that a later document replaces is closed once its last connection has ended, whichever
// road the later document takes: the control API's apply after the app's, with and without a
// connection made through the proxy before.
TEST_F(CoreConfig, AReplacedProxyIsClosedOnceItsLastConnectionEnds) {
    const uint16_t controller = tests::support::FreePort();
    std::string doc = document(mixedPort_);
    const std::string level = "log-level: info\n";
    // If document() no longer held this exact log-level line, find would give npos and replace
    // would throw std::out_of_range, so the two must change together.
    doc.replace(doc.find(level), level.size(),
                fmt::format("log-level: debug\nexternal-controller: 127.0.0.1:{}\n", controller));
    writeText(home_.Path() / "config.yaml", doc);
    // Comes before the first setup, because closings are counted from forwarded log events.
    ASSERT_EQ(core_->Result("startLog", nullptr), true);
    auto setup = [&] {
        EXPECT_EQ(core_->Result("setupConfig", {{"selected-map", {{"Proxy", "ss1"}}}}), "")
            << core_->Stderr();
    };
    // Goes straight to the controller, without a proxy. The response body is dropped, so the
    // output is the bare status code, and the request names the same file that setupConfig reads.
    auto put = [&] {
        return tests::support::RunCurl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                                        fmt::format("http://127.0.0.1:{}/configs?force=true", controller),
                                        "--data",
                                        json{{"path", (home_.Path() / "config.yaml").string()}}.dump()})
            .out;
    };
    // Counts over all events received so far, so the number is a running total and never starts
    // again for a new round.
    auto closings = [&] {
        int n = 0;
        for (const json& e : core_->Events())
            if (e["type"] == "log" && e["data"]["Payload"] == "Closing outdated proxy [ss1]") n++;
        return n;
    };
    // Waits up to 30 seconds for the running total to reach n, because a closing can come well
    // after the call that caused it.
    auto closed = [&](int n) {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            if (closings() >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    setup();
    EXPECT_EQ(core_->Result("startListener", nullptr), true);
    ASSERT_TRUE(tests::support::WaitForPort(mixedPort_));
    ASSERT_TRUE(tests::support::WaitForPort(controller));
    // The app's document, replaced through the control API.
    ASSERT_EQ(put(), "204");
    // ss1 from the first setup has been replaced once, before any request of this test went
    // through it.
    EXPECT_TRUE(closed(1)) << closings() << " closings";
    // A proxy that carried a connection, replaced by either road.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "control API" : "app");
        // curl has exited by the time the document is replaced, so its connection does not keep
        // the old proxy in use.
        auto r = get(mixedPort_, "small.txt");
        ASSERT_EQ(r.out, "hello through the core\n") << r.status;
        if (round == 0) {
            ASSERT_EQ(put(), "204");
        } else {
            setup();
        }
        EXPECT_TRUE(closed(2 + round)) << closings() << " closings";
    }
}

TEST_F(CoreConfig, SetupTestURLReachesGroupsAndDelayTestsTakeAnyTimeout) {
    tests::support::SlowAnswer slow;
    writeText(home_.Path() / "config.yaml",
              "mixed-port: 0\nmode: rule\nproxy-groups:\n"
              "  - {name: Auto, type: url-test, proxies: [DIRECT]}\n"
              "  - {name: Pick, type: select, proxies: [DIRECT]}\n"
              "  - {name: Own, type: fallback, proxies: [DIRECT], url: 'http://127.0.0.1:1/own'}\n"
              "rules:\n  - MATCH,DIRECT\n");
    // Auto names no URL and takes this one, while Own keeps the URL written in the document.
    ASSERT_EQ(core_->Result("setupConfig", {{"test-url", slow.Url()}}), "");
    auto proxies = core_->Result("getProxies", nullptr)["proxies"];
    EXPECT_EQ(proxies["Auto"]["testUrl"], slow.Url());
    EXPECT_EQ(proxies["Pick"]["testUrl"], "");  // the default is written empty
    EXPECT_EQ(proxies["Own"]["testUrl"], "http://127.0.0.1:1/own");

    // Timeouts that no clock can add to now are taken as the longest it can.
    for (int64_t timeout : {int64_t(10000), int64_t(1) << 50, INT64_MAX}) {
        // Taken as milliseconds, 1 << 50 is about 1.1e21 nanoseconds, far past the 9.2e18 an
        // int64_t can hold. A deadline that wrapped round would lie in the past, and the test
        // would fail without waiting for the answer.
        auto delay = core_->Result(
            "asyncTestDelay", {{"proxy-name", "DIRECT"}, {"test-url", slow.Url()}, {"timeout", timeout}});
        EXPECT_GT(delay["value"].get<int>(), 0) << timeout << ": " << delay.dump();
    }
}

TEST_F(CoreConfig, DocumentThatFailsFallsBackToTheDefault) {
    // No config.yaml has been written yet, so this first failure is a missing document.
    auto answer = core_->Result("setupConfig", json::object());
    ASSERT_TRUE(answer.is_string());
    EXPECT_NE(answer.get<std::string>(), "");
    // The core runs the built-in default: no proxies of the document, but the built-ins.
    auto proxies = core_->Result("getProxies", nullptr);
    EXPECT_TRUE(proxies["proxies"].contains("DIRECT"));
    EXPECT_FALSE(proxies["proxies"].contains("ss1"));
    // Without an applied configuration this would answer "config is not applied", so the empty
    // string shows that the default really is in force.
    EXPECT_EQ(core_->Result("updateConfig", {{"log-level", "warning"}}), "");
    EXPECT_NE(core_->Stderr().find("config apply failed, falling back to the built-in default"),
              std::string::npos);

    // The bracket is never closed, so the file now exists but does not parse: a second way to
    // fail, after the missing file.
    writeText(home_.Path() / "config.yaml", "mixed-port: [not a port\n");
    answer = core_->Result("setupConfig", json::object());
    EXPECT_NE(answer.get<std::string>(), "");
    auto v = core_->Result("validateConfig", (home_.Path() / "config.yaml").string());
    EXPECT_NE(v.get<std::string>(), "");
}

}  // namespace
