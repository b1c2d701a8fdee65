// The control API end to end: a configuration applied through the hub starts its servers, and curl
// and a websocket client talk to them over TCP, TLS, the local socket and the named pipe.

#include "core/engine/hub/route/route.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/config/config.h"
#include "core/engine/config/raw_config.h"
#include "core/engine/config/tun.h"
#include "core/engine/hub/hub.h"
#include "core/engine/hub/route/internal.h"
#include "core/engine/listener/listener.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/home.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/slow_answer.h"

namespace core::route {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;
using tests::support::TestHome;
using tests::support::WriteFile;

constexpr const char* kSecret = "s3cret";

template <class F>
bool WaitFor(F cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a command and gives its standard output.
std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

struct Answer {
    int status = 0;
    std::string headers;  // lower-cased
    std::string body;
    njson JSON() const {
        njson v = njson::parse(body, nullptr, false);
        return v.is_discarded() ? njson::object() : v;
    }
    bool HasHeader(const std::string& line) const { return headers.find(line) != std::string::npos; }
};

// curl with the extra arguments; the target is a path on the server named by base. With firstLine
// the body is cut after its first line, and curl ends at its next write: the way to read the start
// of an endless stream without a time limit.
Answer Curl(const std::string& base, const std::string& method, const std::string& path,
            const std::vector<std::string>& extra = {}, bool withSecret = true, bool firstLine = false) {
    tests::support::TempDir dir;
    std::string headerFile = (dir.Path() / "h").string();
    std::string cmd =
        "curl -s -S --max-time 120 -X " + method + " -D " + Quote(headerFile) + " -o - -w '\\n%{http_code}'";
    if (firstLine) cmd += " -N";
    if (withSecret) cmd += " -H " + Quote(std::string("Authorization: Bearer ") + kSecret);
    for (const auto& e : extra) cmd += " " + Quote(e);
    cmd += " " + Quote(base + path) + " 2>/dev/null";
    if (firstLine) cmd += " | head -n 1";
    std::string out = Capture(cmd);
    Answer a;
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
    a.headers = tests::support::ReadFile(headerFile);
    for (char& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a;
}

class ControlAPI : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!tests::dns::Unsupported().empty()) return;
        home_ = &TestHome();
        dns_ = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1", "--txt-record=t.example,hello"})
                   .release();
        fs::create_directories(*home_ / "ui");
        WriteFile(*home_ / "ui" / "index.html", "<html>dashboard</html>");
        std::string cert = (*home_ / "cert.pem").string(), key = (*home_ / "key.pem").string();
        tests::support::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                             "2", "-subj", "/CN=localhost", "-addext",
                             "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert});
        cert_ = new std::string(cert);
        key_ = new std::string(key);
        // A web server for the providers, the updaters and the UI download; without nginx the
        // routes that need it are skipped.
        web_ = new tests::support::TempDir();
        WriteWeb();
        if (auto nginx = tests::support::Nginx::Start(web_->Path())) nginx_ = nginx->release();
        tcpPort_ = tests::support::FreePort();
        Apply(tcpPort_);
    }

    // The peers are processes of their own: without this every run of the suite left an nginx and a
    // dnsmasq behind.
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
        delete dns_;
        dns_ = nullptr;
    }

    static std::string Document(uint16_t tcpPort, const std::string& secret, const std::string& host) {
        return "mode: rule\nlog-level: info\n"
               "external-controller: " +
               host + ":" + std::to_string(tcpPort) +
               "\nexternal-controller-tls: 127.0.0.1:0\n"
               "external-controller-unix: sock/api.sock\n"
               "external-controller-pipe: \\\\.\\pipe\\zv-route-test-" +
               std::to_string(::getpid()) +
               "\nexternal-doh-server: /dns-query\n"
               "external-ui: ui\n"
               "secret: '" +
               secret +
               "'\n"
               "external-controller-cors: {allow-origins: ['http://allowed.example', "
               "'https://*.dash.example'], "
               "allow-private-network: true}\n"
               "tls: {certificate: " +
               *cert_ + ", private-key: " + *key_ +
               "}\n"
               "dns:\n  enable: true\n  nameserver: [" +
               dns_->Addr() + "]\n" + WebSections() +
               "proxy-groups:\n"
               "  - {name: sel, type: select, proxies: [DIRECT, REJECT]}\n"
               "  - {name: a/b, type: select, proxies: [DIRECT]}\n"
               "  - {name: auto, type: url-test, proxies: [DIRECT], url: 'http://127.0.0.1:1/', interval: "
               "0}\n"
               "rules:\n  - DOMAIN,x.example,REJECT\n  - DOMAIN-SUFFIX,y.example,sel\n  - MATCH,DIRECT\n";
    }

    static void Apply(uint16_t tcpPort, const std::string& secret = kSecret,
                      const std::string& host = "127.0.0.1") {
        Result<config::Config> c = config::Parse(Document(tcpPort, secret, host));
        ASSERT_TRUE(c) << c.Err().Message();
        auto cfg = std::make_shared<config::Config>(std::move(*c));
        runtime::RunSync([cfg]() -> Task<void> { co_await hub::ApplyConfig(cfg); });
        std::string want = host + ":" + std::to_string(tcpPort);
        ASSERT_TRUE(WaitFor([&] {
            if (!ReCreationSettled()) return false;
            Addresses a = ListeningAddresses();
            return a.TCP == want && !a.TLS.empty() && !a.Unix.empty() && !a.Pipe.empty();
        }));
    }

    void SetUp() override {
        if (!tests::dns::Unsupported().empty()) GTEST_SKIP() << tests::dns::Unsupported();
    }

    static std::string Web(const std::string& path) { return nginx_->Url(path); }

    static void WriteWeb() {
        const fs::path& w = web_->Path();
        WriteFile(
            w / "provider.yaml",
            "proxies:\n  - {name: fromProvider, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm, "
            "password: x}\n");
        WriteFile(w / "rules.txt", "ruleset.example\n");
        WriteFile(w / "release" / "version.txt", std::string(config::kCoreVersion) + "\n");
        // The dashboard package keeps the page the static UI test reads, and brings one file more.
        tests::support::Run({"/usr/bin/python3", "-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                             "    z.writestr('index.html', '<html>dashboard</html>')\n"
                             "    z.writestr('new.txt', 'downloaded')\n",
                             (w / "ui.zip").string()});
    }

    static std::string WebSections() {
        if (!nginx_) return "";
        return "proxy-providers:\n  remote: {type: http, url: '" + Web("/provider.yaml") +
               "', path: ./providers/remote.yaml, interval: 0, health-check: {enable: false}}\n"
               "rule-providers:\n  rs: {type: http, behavior: domain, format: text, url: '" +
               Web("/rules.txt") +
               "', path: ./rules/rs.txt, interval: 0}\n"
               "external-ui-url: '" +
               Web("/ui.zip") +
               "'\n"
               "geox-url: {geoip: '" +
               Web("/none.dat") + "', mmdb: '" + Web("/none.mmdb") + "', asn: '" + Web("/none.mmdb") +
               "', geosite: '" + Web("/none.dat") + "'}\n";
    }

    static std::string Base() { return "http://127.0.0.1:" + std::to_string(tcpPort_); }
    static uint16_t TLSPort() {
        std::string a = ListeningAddresses().TLS;
        return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    }

    static inline const fs::path* home_ = nullptr;
    static inline tests::dns::Dnsmasq* dns_ = nullptr;
    static inline std::string* cert_ = nullptr;
    static inline std::string* key_ = nullptr;
    static inline uint16_t tcpPort_ = 0;
    static inline tests::support::TempDir* web_ = nullptr;
    static inline tests::support::Nginx* nginx_ = nullptr;
};

TEST_F(ControlAPI, SecretGuardsEveryRoute) {
    EXPECT_EQ(Curl(Base(), "GET", "/").JSON(), njson({{"hello", "korvan"}}));
    EXPECT_EQ(Curl(Base(), "GET", "/version").body, "{\"halvect\":true,\"version\":\"1.10.0\"}\n");
    struct Case {
        const char* header;
        int status;
    } cases[] = {
        {nullptr, 401},
        {"Authorization: Bearer s3cret", 200},
        {"Authorization: bearer s3cret", 401},
        {"Authorization: Bearer  s3cret", 401},
        {"Authorization: Bearers3cret", 401},
        {"Authorization: Bearer s3cre", 401},
    };
    for (const auto& c : cases) {
        std::vector<std::string> extra;
        if (c.header) {
            extra = {"-H", c.header};
        }
        Answer a = Curl(Base(), "GET", "/", extra, false);
        EXPECT_EQ(a.status, c.status) << (c.header ? c.header : "none");
        if (c.status == 401) {
            EXPECT_EQ(a.body, "{\"message\":\"Unauthorized\"}\n");
        }
    }
    // Guarded sub-routers refuse before their 404s.
    EXPECT_EQ(Curl(Base(), "GET", "/proxies/x/y/z", {}, false).status, 401);
    EXPECT_EQ(Curl(Base(), "GET", "/nothing-here").status, 404);
    EXPECT_EQ(Curl(Base(), "POST", "/version").status, 405);
    EXPECT_EQ(Curl(Base(), "GET", "/debug/gc").status, 404);  // not a debug configuration
}

TEST_F(ControlAPI, CrossOriginAnswers) {
    // A preflight is answered at once, without the secret.
    Answer pre = Curl(Base(), "OPTIONS", "/proxies",
                      {"-H", "Origin: http://allowed.example", "-H", "Access-Control-Request-Method: put",
                       "-H", "Access-Control-Request-Headers: content-type, authorization", "-H",
                       "Access-Control-Request-Private-Network: true"},
                      false);
    EXPECT_EQ(pre.status, 200);
    EXPECT_TRUE(pre.HasHeader("access-control-allow-origin: http://allowed.example")) << pre.headers;
    EXPECT_TRUE(pre.HasHeader("access-control-allow-methods: put"));
    EXPECT_TRUE(pre.HasHeader("access-control-allow-headers: content-type, authorization"));
    EXPECT_TRUE(pre.HasHeader("access-control-allow-private-network: true"));
    EXPECT_TRUE(pre.HasHeader("access-control-max-age: 300"));
    EXPECT_TRUE(pre.HasHeader("vary: access-control-request-method"));

    Answer wild =
        Curl(Base(), "OPTIONS", "/",
             {"-H", "Origin: https://a.dash.example", "-H", "Access-Control-Request-Method: GET"}, false);
    EXPECT_TRUE(wild.HasHeader("access-control-allow-origin: https://a.dash.example"));

    Answer refused =
        Curl(Base(), "OPTIONS", "/",
             {"-H", "Origin: http://evil.example", "-H", "Access-Control-Request-Method: GET"}, false);
    EXPECT_EQ(refused.status, 200);
    EXPECT_FALSE(refused.HasHeader("access-control-allow"));
    EXPECT_TRUE(refused.HasHeader("vary: origin"));

    Answer plain = Curl(Base(), "GET", "/version", {"-H", "Origin: http://allowed.example"});
    EXPECT_TRUE(plain.HasHeader("access-control-allow-origin: http://allowed.example"));
    Answer evil = Curl(Base(), "GET", "/version", {"-H", "Origin: http://evil.example"});
    EXPECT_FALSE(evil.HasHeader("access-control-allow"));
    // Refused requests carry the cross-origin answer too.
    EXPECT_TRUE(Curl(Base(), "GET", "/", {"-H", "Origin: http://allowed.example"}, false)
                    .HasHeader("access-control-allow-origin"));
}

TEST_F(ControlAPI, ProxiesAndGroups) {
    njson all = Curl(Base(), "GET", "/proxies").JSON();
    ASSERT_TRUE(all.contains("proxies"));
    EXPECT_TRUE(all["proxies"].contains("sel"));
    EXPECT_TRUE(all["proxies"].contains("DIRECT"));
    EXPECT_EQ(Curl(Base(), "GET", "/proxies/a%2Fb").JSON().value("name", ""), "a/b");
    Answer missing = Curl(Base(), "GET", "/proxies/nope");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "{\"message\":\"Resource not found\"}\n");

    // A selection through the API is the group's.
    EXPECT_EQ(Curl(Base(), "PUT", "/proxies/sel", {"--data", "{\"name\":\"REJECT\"}"}).status, 204);
    EXPECT_EQ(Curl(Base(), "GET", "/proxies/sel").JSON().value("now", ""), "REJECT");
    EXPECT_EQ(tunnel::Proxies()->at("sel")->MarshalJSON()->value("now", ""), "REJECT");
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* message;
    } cases[] = {
        {"PUT", "/proxies/sel", "{\"name\":\"nope\"}", 400, "Selector update error: proxy not exist"},
        {"PUT", "/proxies/sel", "{not json", 400, "Body invalid"},
        {"PUT", "/proxies/DIRECT", "{\"name\":\"x\"}", 400, "Must be a Selector"},
        {"DELETE", "/proxies/sel", nullptr, 400, "Body invalid"},
        {"DELETE", "/proxies/auto", nullptr, 204, nullptr},
        {"GET", "/proxies/DIRECT/delay?timeout=40000", nullptr, 400, "Body invalid"},
        {"GET", "/proxies/DIRECT/delay?timeout=100&expected=abc", nullptr, 400, "Body invalid"},
        {"GET", "/proxies/DIRECT/delay?timeout=0&url=http://127.0.0.1:1/", nullptr, 504, "Timeout"},
        {"GET", "/proxies/DIRECT/delay?timeout=3000", nullptr, 503, "An error occurred in the delay test"},
        {"GET", "/group/DIRECT", nullptr, 404, "Resource not found"},
        {"GET", "/group/nope/delay", nullptr, 404, "Resource not found"},
        {"GET", "/group/auto/delay?timeout=x", nullptr, 400, "Body invalid"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> extra;
        if (c.body) extra = {"--data", c.body};
        Answer a = Curl(Base(), c.method, c.path, extra);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
        if (c.message) {
            EXPECT_EQ(a.JSON().value("message", ""), c.message) << c.path;
        }
    }
    EXPECT_EQ(Curl(Base(), "PUT", "/proxies/sel", {"--data", "{\"NAME\":\"DIRECT\"}"}).status, 204);
    EXPECT_EQ(Curl(Base(), "GET", "/proxies/sel").JSON().value("now", ""), "DIRECT");

    // Delay tests through DIRECT. A loopback answer can take under a millisecond, which the route
    // rightly refuses as a 0 ms test, so the answer here comes a few milliseconds late. The time-outs
    // are long: on a loaded machine the direct dial and answer can take seconds.
    tests::support::SlowAnswer slow;
    std::string url = "url=" + slow.Url();
    Answer delay = Curl(Base(), "GET", "/proxies/DIRECT/delay?timeout=30000&" + url);
    EXPECT_EQ(delay.status, 200) << delay.body;
    EXPECT_GT(delay.JSON().value("delay", 0), 0);
    Answer group = Curl(Base(), "GET", "/group/sel/delay?timeout=40000&" + url);
    EXPECT_EQ(group.status, 200) << group.body;
    EXPECT_TRUE(group.JSON().contains("DIRECT")) << group.body;

    njson groups = Curl(Base(), "GET", "/group").JSON();
    ASSERT_TRUE(groups["proxies"].is_array());
    std::vector<std::string> names;
    for (const auto& g : groups["proxies"]) names.push_back(g.value("name", ""));
    EXPECT_NE(std::find(names.begin(), names.end(), "sel"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "DIRECT"), names.end());
}

TEST_F(ControlAPI, ProvidersAndRules) {
    njson providers = Curl(Base(), "GET", "/providers/proxies").JSON();
    ASSERT_TRUE(providers["providers"].is_object()) << providers.dump();
    EXPECT_FALSE(providers["providers"].empty());
    EXPECT_EQ(Curl(Base(), "GET", "/providers/proxies/nope").status, 404);
    EXPECT_EQ(Curl(Base(), "PUT", "/providers/rules/nope").status, 404);
    EXPECT_TRUE(Curl(Base(), "GET", "/providers/rules").JSON()["providers"].is_object());

    njson rules = Curl(Base(), "GET", "/rules").JSON()["rules"];
    ASSERT_EQ(rules.size(), 3u) << rules.dump();
    EXPECT_EQ(rules[0]["type"], "Domain");
    EXPECT_EQ(rules[0]["payload"], "x.example");
    EXPECT_EQ(rules[0]["proxy"], "REJECT");
    EXPECT_EQ(rules[0]["size"], -1);
    EXPECT_EQ(Curl(Base(), "PATCH", "/rules/disable", {"--data", "{\"0\":true,\"999\":true}"}).status, 204);
    rules = Curl(Base(), "GET", "/rules").JSON()["rules"];
    if (rules[0].contains("extra")) {
        EXPECT_TRUE(rules[0]["extra"]["disabled"].get<bool>());
    }
    EXPECT_EQ(Curl(Base(), "PATCH", "/rules/disable", {"--data", "{\"0\":false}"}).status, 204);
    Answer bad = Curl(Base(), "PATCH", "/rules/disable", {"--data", "{\"abc\":true}"});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.JSON().value("message", ""), "Body invalid");
}

TEST_F(ControlAPI, ConfigurationRoutes) {
    njson general = Curl(Base(), "GET", "/configs").JSON();
    EXPECT_EQ(general.value("mode", ""), "rule") << general.dump();
    EXPECT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", "{\"mode\":\"Global\"}"}).status, 204);
    EXPECT_EQ(Curl(Base(), "GET", "/configs").JSON().value("mode", ""), "global");
    Answer bad = Curl(Base(), "PATCH", "/configs", {"--data", "{\"mode\":\"fast\",\"allow-lan\":true}"});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.JSON().value("message", ""), "Body invalid");
    EXPECT_EQ(Curl(Base(), "GET", "/configs").JSON().value("mode", ""), "global");
    EXPECT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", "{\"mode\":\"rule\"}"}).status, 204);
    EXPECT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", "{}"}).status, 204);
    EXPECT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", "{\"port\":\"x\"}"}).status, 400);

    EXPECT_EQ(Curl(Base(), "PUT", "/configs", {"--data", "{\"path\":\"relative.yaml\"}"})
                  .JSON()
                  .value("message", ""),
              "path is not a absolute path");
    Answer outside = Curl(Base(), "PUT", "/configs", {"--data", "{\"path\":\"/etc/passwd\"}"});
    EXPECT_EQ(outside.status, 400);
    EXPECT_EQ(
        outside.JSON()
            .value("message", "")
            .rfind("path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [" +
                       home_->string(),
                   0),
        0u)
        << outside.body;
    Answer badPayload = Curl(Base(), "PUT", "/configs", {"--data", "{\"payload\":\"mode: [\"}"});
    EXPECT_EQ(badPayload.status, 400);
    // A document inside the home directory is applied through the executor alone: the control
    // servers stay where they are.
    WriteFile(*home_ / "other.yaml", "mode: direct\n");
    njson body = {{"path", (*home_ / "other.yaml").string()}};
    EXPECT_EQ(Curl(Base(), "PUT", "/configs", {"--data", body.dump()}).status, 204);
    EXPECT_EQ(Curl(Base(), "GET", "/configs").JSON().value("mode", ""), "direct");
    Apply(tcpPort_);
}

// The two classic servers report their settings texts; a patch that names neither leaves them be.
TEST_F(ControlAPI, ClassicServersReportTheirSettingsTexts) {
    const std::string ssPort = std::to_string(tests::support::FreePort());
    const std::string vmessPort = std::to_string(tests::support::FreePort());
    njson patch = {
        {"ss-config", "ss://aes-128-gcm:pw@127.0.0.1:" + ssPort},
        {"vmess-config", "vmess://alice:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + vmessPort}};
    ASSERT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", patch.dump()}).status, 204);
    const std::string none =
        R"("shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":null,"Handshake":{"Dest":"","Proxy":""},)"
        R"("HandshakeForServerName":{},"StrictMode":false,"WildcardSNI":""},"res-tls":{"Enable":false,"Dest":"",)"
        R"("Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""},"jls-config":{"Enable":false,)"
        R"("Users":null,"SNI":"","Dest":"","ALPN":null,"Proxy":"","RateLimit":0})";
    const std::string ss =
        R"({"Enable":true,"Listen":"127.0.0.1:)" + ssPort +
        R"(","Password":"sha256:30c952fab122c3f9","Cipher":"aes-128-gcm","Udp":true,)"
        R"("mux-option":{"brutal":{"enabled":false}},)" +
        none +
        R"(,"kcp-tun":{"enable":false,"key":"","crypt":"","mode":"","conn":0,"autoexpire":0,)"
        R"("scavengettl":0,"mtu":0,"ratelimit":0,"sndwnd":0,"rcvwnd":0,"datashard":0,"parityshard":0,)"
        R"("dscp":0,"nocomp":false,"acknodelay":false,"nodelay":0,"interval":0,"resend":0,"nc":0,)"
        R"("sockbuf":0,"smuxver":0,"smuxbuf":0,"framesize":0,"streambuf":0,"keepalive":0},)"
        R"("simple-obfs":{"Enable":false,"Mode":""}})";
    const std::string vmess =
        R"({"Enable":true,"Listen":"127.0.0.1:)" + vmessPort +
        R"(","Users":[{"Username":"alice","UUID":"sha256:702ca120ebe12df0","AlterID":1}],"WsPath":"",)"
        R"("GrpcServiceName":"","Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"",)"
        R"("EchKey":"",)" +
        none +
        R"(,"reality-config":{"Dest":"","PrivateKey":"","ShortID":null,"ServerNames":null,"MaxTimeDifference":0,)"
        R"("Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},)"
        R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}},"tlsmirror-config":)"
        R"({"defer-instance-derived-write-time":{},"transport-layer-padding":{}},"mekya-config":{"kcp":{}},)"
        R"("mkcp-config":{},"mux-option":{"brutal":{"enabled":false}}})";
    njson general = Curl(Base(), "GET", "/configs").JSON();
    EXPECT_EQ(general.value("ss-config", ""), ss);
    EXPECT_EQ(general.value("vmess-config", ""), vmess);
    ASSERT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", R"({"mode":"rule"})"}).status, 204);
    general = Curl(Base(), "GET", "/configs").JSON();
    EXPECT_EQ(general.value("ss-config", ""), ss);
    EXPECT_EQ(general.value("vmess-config", ""), vmess);
    ASSERT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", R"({"ss-config":"","vmess-config":""})"}).status,
              204);
    general = Curl(Base(), "GET", "/configs").JSON();
    EXPECT_EQ(general.value("ss-config", "-"), "");
    EXPECT_EQ(general.value("vmess-config", "-"), "");
}

TEST_F(ControlAPI, ConnectionsDNSAndCaches) {
    njson snap = Curl(Base(), "GET", "/connections").JSON();
    EXPECT_TRUE(snap.contains("downloadTotal") && snap.contains("uploadTotal") &&
                snap.contains("connections"));
    EXPECT_EQ(Curl(Base(), "DELETE", "/connections/not-tracked").status, 204);
    EXPECT_EQ(Curl(Base(), "DELETE", "/connections").status, 204);
    EXPECT_EQ(Curl(Base(), "POST", "/cache/fakeip/flush").status, 204);
    EXPECT_EQ(Curl(Base(), "POST", "/cache/dns/flush").status, 204);

    njson a = Curl(Base(), "GET", "/dns/query?name=a.example").JSON();
    ASSERT_TRUE(a.contains("Answer")) << a.dump();
    EXPECT_EQ(a["Status"], 0);
    EXPECT_EQ(a["Question"][0]["Name"], "a.example.");
    EXPECT_EQ(a["Question"][0]["Qtype"], 1);
    EXPECT_EQ(a["Answer"][0]["data"], "10.0.0.1");
    EXPECT_EQ(a["RD"], true);
    njson t = Curl(Base(), "GET", "/dns/query?name=t.example.&type=TXT").JSON();
    ASSERT_TRUE(t.contains("Answer")) << t.dump();
    EXPECT_EQ(t["Answer"][0]["data"], "\"hello\"");
    Answer lowerType = Curl(Base(), "GET", "/dns/query?name=a.example&type=a");
    EXPECT_EQ(lowerType.status, 400);
    EXPECT_EQ(lowerType.JSON().value("message", ""), "invalid query type");

    // DNS over HTTPS, unguarded: GET with base64url and POST with the message.
    dnsmsg::Msg q;
    q.SetQuestion("a.example.", dnsmsg::TypeA);
    auto packed = q.Pack();
    ASSERT_TRUE(packed);
    std::string wire(packed->begin(), packed->end());
    tests::support::TempDir dir;
    WriteFile(dir.Path() / "q.bin", wire);
    std::string dnsParam = base64::Encode(base64::Encoding::kRawURL, wire);
    Answer get = Curl(Base(), "GET", "/dns-query?dns=" + dnsParam, {}, false);
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(get.HasHeader("content-type: application/dns-message"));
    dnsmsg::Msg reply;
    EXPECT_FALSE(reply.Unpack({reinterpret_cast<const uint8_t*>(get.body.data()), get.body.size()}));
    ASSERT_EQ(reply.Answer.size(), 1u);
    EXPECT_EQ(dnsmsg::RRAddr(reply.Answer[0]).String(), "10.0.0.1");
    EXPECT_EQ(reply.Id, q.Id);
    Answer post = Curl(Base(), "POST", "/dns-query",
                       {"-H", "Content-Type: application/dns-message", "--data-binary",
                        "@" + (dir.Path() / "q.bin").string()},
                       false);
    EXPECT_EQ(post.status, 200);
    struct Case {
        const char* method;
        std::vector<std::string> extra;
        int status;
        const char* text;
    } cases[] = {
        {"POST", {"-H", "Content-Type: application/json", "--data", "{}"}, 500, "invalid content-type"},
        {"PUT", {}, 405, "method not allowed"},
    };
    for (const auto& c : cases) {
        Answer x = Curl(Base(), c.method, "/dns-query", c.extra, false);
        EXPECT_EQ(x.status, c.status);
        EXPECT_EQ(x.body, c.text);
    }
    EXPECT_EQ(Curl(Base(), "GET", "/dns-query?dns=!!", {}, false).status, 500);
}

TEST_F(ControlAPI, StorageRoutes) {
    EXPECT_EQ(Curl(Base(), "GET", "/storage/never").body, "null");
    EXPECT_EQ(Curl(Base(), "PUT", "/storage/my%20key", {"--data", "{\"a\":[1,2]}"}).status, 204);
    EXPECT_EQ(Curl(Base(), "GET", "/storage/my%20key").body, "{\"a\":[1,2]}");
    EXPECT_EQ(Curl(Base(), "DELETE", "/storage/my%20key").status, 204);
    EXPECT_EQ(Curl(Base(), "GET", "/storage/my%20key").body, "null");
    EXPECT_EQ(Curl(Base(), "PUT", "/storage/k", {"--data", "not json"}).JSON().value("message", ""),
              "Body invalid");
    tests::support::TempDir dir;
    std::string exact = "\"" + std::string(1048574, 'a') + "\"";
    WriteFile(dir.Path() / "exact.json", exact);
    WriteFile(dir.Path() / "over.json", "\"" + std::string(1048575, 'a') + "\"");
    EXPECT_EQ(
        Curl(Base(), "PUT", "/storage/big", {"--data-binary", "@" + (dir.Path() / "exact.json").string()})
            .status,
        204);
    EXPECT_EQ(Curl(Base(), "GET", "/storage/big").body.size(), 1048576u);
    Answer over =
        Curl(Base(), "PUT", "/storage/big2", {"--data-binary", "@" + (dir.Path() / "over.json").string()});
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.JSON().value("message", ""), "payload exceeds 1MB limit");
    std::string longKey(65, 'k');
    EXPECT_EQ(Curl(Base(), "PUT", "/storage/" + longKey, {"--data", "1"}).status, 204);
    EXPECT_EQ(Curl(Base(), "GET", "/storage/" + longKey).body, "null");
}

TEST_F(ControlAPI, StaticUI) {
    Answer redirect = Curl(Base(), "GET", "/ui", {}, false);
    EXPECT_EQ(redirect.status, 307);
    EXPECT_TRUE(redirect.HasHeader("location: /ui/"));
    Answer index = Curl(Base(), "GET", "/ui/", {}, false);
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>dashboard</html>");
    EXPECT_TRUE(index.HasHeader("content-type: text/html"));
    EXPECT_EQ(Curl(Base(), "GET", "/ui/../cert.pem", {"--path-as-is"}, false).status, 404);
}

TEST_F(ControlAPI, FourTransportsAskTheSameSecret) {
    Addresses a = ListeningAddresses();
    std::vector<std::pair<std::string, std::vector<std::string>>> transports = {
        {"https://127.0.0.1:" + std::to_string(TLSPort()), {"--cacert", *cert_}},
        {"http://localhost", {"--unix-socket", a.Unix}},
        {"http://localhost", {"--unix-socket", a.Pipe}},
    };
    EXPECT_EQ(a.Unix, (*home_ / "sock" / "api.sock").string());
    for (const auto& [base, extra] : transports) {
        Answer ok = Curl(base, "GET", "/version", extra);
        EXPECT_EQ(ok.status, 200) << base << " " << extra.back();
        EXPECT_EQ(ok.JSON().value("version", ""), "1.10.0");
        EXPECT_EQ(Curl(base, "GET", "/version", extra, false).status, 401) << extra.back();
    }
}

TEST_F(ControlAPI, HTTP2OnTheTLSServer) {
    std::string base = "https://127.0.0.1:" + std::to_string(TLSPort());
    std::vector<std::string> h2 = {"--http2", "--cacert", *cert_};
    Answer version = Curl(base, "GET", "/version", h2);
    EXPECT_TRUE(version.HasHeader("http/2 200")) << version.headers;
    EXPECT_EQ(version.body, "{\"halvect\":true,\"version\":\"1.10.0\"}\n");
    EXPECT_TRUE(version.HasHeader("content-type: application/json"));
    EXPECT_EQ(Curl(base, "GET", "/version", h2, false).status, 401);
    // A request body, and an answer without one.
    std::vector<std::string> put = h2;
    put.insert(put.end(), {"--data", "[1,2,3]"});
    EXPECT_EQ(Curl(base, "PUT", "/storage/h2", put).status, 204);
    EXPECT_EQ(Curl(base, "GET", "/storage/h2", h2).body, "[1,2,3]");
    // An endless stream is sent as it comes.
    Answer traffic = Curl(base, "GET", "/traffic", h2, true, true);
    EXPECT_TRUE(traffic.HasHeader("http/2 200")) << traffic.headers;
    EXPECT_TRUE(
        njson::parse(traffic.body.substr(0, traffic.body.find('\n')), nullptr, false).contains("upTotal"))
        << traffic.body;

    // DNS over HTTPS as a DoH client speaks it: HTTP/2 with the message in a POST.
    std::string out = Capture("kdig @127.0.0.1 -p " + std::to_string(TLSPort()) +
                              " +https=/dns-query +tls-ca=" + Quote(*cert_) +
                              " +tls-hostname=localhost +short a.example A 2>&1");
    EXPECT_EQ(out, "10.0.0.1\n");
}

// A raw connection to the TCP server.
int Dial(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Send(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == ssize_t(text.size());
}

TEST_F(ControlAPI, BadInputIsBounded) {
    // A body beyond the server's limit is refused from its declared length, unread.
    Answer huge = Curl(Base(), "PUT", "/configs", {"-H", "Content-Length: 999999999", "--data", "x"});
    EXPECT_EQ(huge.status, 413);
    // A malformed request line closes the connection with a 400.
    int fd = Dial(tcpPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, "NOT HTTP AT ALL\r\n\r\n"));
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)).rfind("HTTP/1.1 400", 0), 0u);
    ::close(fd);
}

TEST_F(ControlAPI, ProviderRoutes) {
    if (!nginx_) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(WaitFor([] {
        return Curl(Base(), "GET", "/providers/proxies/remote").body.find("fromProvider") !=
               std::string::npos;
    }));
    njson remote = Curl(Base(), "GET", "/providers/proxies/remote").JSON();
    EXPECT_EQ(remote.value("name", ""), "remote");
    EXPECT_EQ(Curl(Base(), "GET", "/providers/proxies/remote/fromProvider").JSON().value("name", ""),
              "fromProvider");
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* message;
    } cases[] = {
        {"GET", "/providers/proxies/remote/nope", 404, "Resource not found"},
        {"GET", "/proxies/fromProvider", 404, "Resource not found"},  // the tunnel's table only
        {"GET", "/providers/proxies/remote/healthcheck", 204, nullptr},
        {"GET", "/providers/proxies/remote/fromProvider/healthcheck?timeout=2000&url=http://127.0.0.1:1/",
         503, "An error occurred in the delay test"},
        {"GET", "/providers/proxies/remote/fromProvider/healthcheck?timeout=40000", 400, "Body invalid"},
        {"PUT", "/providers/proxies/remote", 204, nullptr},
        {"PUT", "/providers/rules/rs", 204, nullptr},
    };
    for (const auto& c : cases) {
        Answer a = Curl(Base(), c.method, c.path);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
        if (c.message) {
            EXPECT_EQ(a.JSON().value("message", ""), c.message) << c.path;
        }
    }
    EXPECT_TRUE(Curl(Base(), "GET", "/providers/rules").JSON()["providers"].contains("rs"));

    // A refresh whose URL answers 404 fails with the fetcher's text; the provider keeps its proxies.
    fs::remove(web_->Path() / "provider.yaml");
    fs::remove(web_->Path() / "rules.txt");
    for (const char* path : {"/providers/proxies/remote", "/providers/rules/rs"}) {
        Answer failed = Curl(Base(), "PUT", path);
        EXPECT_EQ(failed.status, 503) << path;
        EXPECT_NE(failed.JSON().value("message", "").find("404"), std::string::npos) << failed.body;
    }
    EXPECT_EQ(Curl(Base(), "GET", "/providers/proxies/remote/fromProvider").status, 200);
    WriteWeb();
}

TEST_F(ControlAPI, UpgradeRoutes) {
    if (!nginx_) GTEST_SKIP() << "nginx is not installed";
    // The release channel serves the running version: nothing to upgrade, and the process stays.
    updater::CoreUpdater local({Web("/release/"), Web("/alpha/"), std::string(config::kCoreVersion)});
    SetCoreUpdaterForTest(&local);
    Answer latest = Curl(Base(), "POST", "/upgrade");
    EXPECT_EQ(latest.status, 500);
    EXPECT_EQ(latest.JSON().value("message", ""),
              "update error: already using latest version " + std::string(config::kCoreVersion));
    // Forced, the package is not a package: the update fails and the executable stays in place.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    Answer forced = Curl(Base(), "POST", "/upgrade?force=true&channel=Release");
    EXPECT_EQ(forced.status, 500);
    EXPECT_FALSE(forced.JSON().value("message", "").empty()) << forced.body;
    EXPECT_TRUE(fs::exists(exe));
    EXPECT_FALSE(fs::exists(fs::path(exe).parent_path() / "halvect-update"));
    SetCoreUpdaterForTest(nullptr);
    EXPECT_EQ(Curl(Base(), "GET", "/version").status, 200);

    Answer ui = Curl(Base(), "POST", "/upgrade/ui");
    EXPECT_EQ(ui.status, 200) << ui.body;
    EXPECT_EQ(ui.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(Curl(Base(), "GET", "/ui/new.txt", {}, false).body, "downloaded");

    // No rule of the configuration uses geodata, so there is nothing to update.
    for (const char* path : {"/upgrade/geo", "/configs/geo"}) {
        EXPECT_EQ(Curl(Base(), "POST", path).status, 204) << path;
    }
}

TEST_F(ControlAPI, PatchTunAndTuicSections) {
    // A partial object replaces the keys it names over the last settings; enable is false unless given.
    Answer first =
        Curl(Base(), "PATCH", "/configs",
             {"--data", R"({"tun":{"device":"zv-patch","mtu":1400,"stack":"SYSTEM","dns-hijack":["any:53"],
                           "route-exclude-address":["10.0.0.0/8"],"loopback-address":["10.7.0.1"],
                           "include-uid":[1000],"udp-timeout":30,"strict-route":true}})"});
    EXPECT_EQ(first.status, 204) << first.body;
    listenerconfig::Tun tun = listener::GetTunConf();
    EXPECT_FALSE(tun.Enable);
    EXPECT_EQ(tun.Device, "zv-patch");
    EXPECT_EQ(tun.MTU, 1400u);
    EXPECT_EQ(tun.Stack, constant::TUNStack::System);
    ASSERT_TRUE(tun.LoopbackAddress && tun.LoopbackAddress->size() == 1);
    EXPECT_EQ((*tun.LoopbackAddress)[0].String(), "10.7.0.1");
    ASSERT_TRUE(tun.IncludeUID);
    EXPECT_EQ(*tun.IncludeUID, std::vector<uint32_t>{1000});
    EXPECT_EQ(tun.UDPTimeout, 30);
    EXPECT_TRUE(tun.StrictRoute);

    EXPECT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", R"({"tun":{"mtu":1500}})"}).status, 204);
    tun = listener::GetTunConf();
    EXPECT_EQ(tun.Device, "zv-patch");
    EXPECT_EQ(tun.MTU, 1500u);
    EXPECT_EQ(tun.UDPTimeout, 30);

    // GET /configs shows the TUN record the listener holds. A device handed over as a descriptor
    // cannot start here (root or not), so the record comes back with enable false and the rest kept.
    EXPECT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", R"({"tun":{"enable":true,"file-descriptor":7}})"})
                  .status,
              204);
    njson shown = Curl(Base(), "GET", "/configs").JSON().value("tun", njson());
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown.value("enable", true), false);
    EXPECT_EQ(shown.value("device", ""), "zv-patch");
    EXPECT_EQ(shown.value("mtu", 0), 1500);
    EXPECT_EQ(shown.value("stack", ""), "System");
    EXPECT_EQ(shown.value("file-descriptor", 0), 7);
    EXPECT_EQ(shown.value("udp-timeout", 0), 30);
    EXPECT_EQ(shown.value("strict-route", false), true);
    EXPECT_EQ(shown.value("loopback-address", njson()), njson::parse(R"(["10.7.0.1"])"));
    EXPECT_EQ(shown.value("include-uid", njson()), njson::parse("[1000]"));
    EXPECT_EQ(shown.dump(), njson::parse(config::MarshalTunJSON(listener::GetTunConf())).dump());
    // A patch of other keys keeps the record as it is.
    EXPECT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", R"({"mode":"rule"})"}).status, 204);
    EXPECT_EQ(Curl(Base(), "GET", "/configs").JSON().value("tun", njson()), shown);
    EXPECT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", R"({"tun":{"file-descriptor":0}})"}).status, 204);

    EXPECT_EQ(Curl(Base(), "PATCH", "/configs",
                   {"--data", R"({"tuic-server":{"enable":false,"listen":"127.0.0.1:0","users":{"u":"p"},
                      "token":["t"],"alpn":["h3"],"max-idle-time":15000,"congestion-controller":"bbr"}})"})
                  .status,
              204);
    EXPECT_FALSE(listener::GetTuicConf().Enable);
    EXPECT_EQ(listener::LastTuicSettings().Listen, "127.0.0.1:0");
    // Enabled over the last settings (without the version 4 token, which this build refuses): the
    // server runs, and GET /configs reports its record with the defaults filled in.
    EXPECT_EQ(
        Curl(Base(), "PATCH", "/configs", {"--data", R"({"tuic-server":{"enable":true,"token":[]}})"}).status,
        204);
    njson tuic = Curl(Base(), "GET", "/configs").JSON().value("tuic-server", njson());
    ASSERT_TRUE(tuic.is_object()) << tuic.dump();
    EXPECT_EQ(tuic.value("enable", false), true);
    EXPECT_EQ(tuic.value("listen", ""), "127.0.0.1:0");
    EXPECT_EQ(tuic.value("max-idle-time", 0), 15000);
    EXPECT_EQ(tuic.value("authentication-timeout", 0), 1000);
    EXPECT_EQ(tuic.value("max-udp-relay-packet-size", 0), 1385);
    EXPECT_EQ(tuic.value("cwnd", 0), 32);
    EXPECT_EQ(tuic.value("congestion-controller", ""), "bbr");
    // Disabled again by a patch: the server closes.
    EXPECT_EQ(Curl(Base(), "PATCH", "/configs", {"--data", R"({"tuic-server":{"enable":false}})"}).status,
              204);
    EXPECT_EQ(Curl(Base(), "GET", "/configs").JSON()["tuic-server"].value("enable", true), false);

    // A value of the wrong type in either object refuses the whole body, and nothing changes.
    const char* bad[] = {
        R"({"tun":{"mtu":-1},"mode":"global"})",
        R"({"tun":{"mtu":4294967296},"mode":"global"})",
        R"({"tun":{"stack":"fast"},"mode":"global"})",
        R"({"tun":{"loopback-address":["not an address"]},"mode":"global"})",
        R"({"tun":{"include-uid":["x"]},"mode":"global"})",
        R"({"tun":{"enable":"yes"},"mode":"global"})",
        R"({"tun":"on","mode":"global"})",
        R"({"tuic-server":{"listen":5},"mode":"global"})",
        R"({"tuic-server":{"users":{"u":1}},"mode":"global"})",
        R"({"tuic-server":{"max-idle-time":"long"},"mode":"global"})",
        R"({"tuic-server":[],"mode":"global"})",
    };
    for (const char* body : bad) {
        Answer a = Curl(Base(), "PATCH", "/configs", {"--data", body});
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.JSON().value("message", ""), "Body invalid") << body;
    }
    EXPECT_EQ(listener::GetTunConf().MTU, 1500u);
    EXPECT_EQ(Curl(Base(), "GET", "/configs").JSON().value("mode", ""), "rule");
}

TEST_F(ControlAPI, SlowClientsDoNotHoldOthersUp) {
    tests::support::TempDir dir;
    WriteFile(dir.Path() / "big.json", "\"" + std::string((1 << 20) - 2, 'b') + "\"");
    ASSERT_EQ(
        Curl(Base(), "PUT", "/storage/slow", {"--data-binary", "@" + (dir.Path() / "big.json").string()})
            .status,
        204);
    std::string auth = std::string("Authorization: Bearer ") + kSecret + "\r\n";
    std::vector<int> held;
    // Half a request head; a head with only part of its body; and a reader that never reads the
    // answers of its pipelined requests (many MiB, more than the socket buffers hold).
    for (int i = 0; i < 20; ++i) {
        int fd = Dial(tcpPort_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Send(fd, "GET /version HTTP/1.1\r\nHost: x\r\n"));
        held.push_back(fd);
        fd = Dial(tcpPort_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            Send(fd, "PUT /storage/k HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 100\r\n\r\n{\"a\":"));
        held.push_back(fd);
    }
    for (int i = 0; i < 4; ++i) {
        int fd = Dial(tcpPort_);
        ASSERT_GE(fd, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        std::string requests;
        for (int r = 0; r < 16; ++r) requests += "GET /storage/slow HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
        ASSERT_TRUE(Send(fd, requests));
        held.push_back(fd);
    }
    // The held clients never finish, so a server they held up would never answer: curl's own
    // limit fails the test then, and how fast the answers come is no concern here.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Curl(Base(), "GET", "/version").status, 200);
        EXPECT_EQ(Curl(Base(), "GET", "/storage/never").body, "null");
    }
    for (int fd : held) ::close(fd);
    EXPECT_EQ(Curl(Base(), "DELETE", "/storage/slow").status, 204);
}

// ---- websockets ----

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsClient {
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    // Connects and upgrades; the error text on failure.
    std::string Open(uint16_t port, const std::string& target, bool bearer) {
        beast::error_code ec;
        ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return ec.message();
        // A read that never comes fails the test instead of hanging it.
        timeval tv{10, 0};
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (bearer) {
            ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
                req.set(beast::http::field::authorization, std::string("Bearer ") + kSecret);
            }));
        }
        websocket::response_type res;
        ws.handshake(res, "127.0.0.1", target, ec);
        if (ec) return ec.message() + " " + std::to_string(res.result_int());
        return {};
    }
    std::string Read() {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws.read(buf, ec);
        if (ec) return "error: " + ec.message();
        return beast::buffers_to_string(buf.data());
    }
};

TEST_F(ControlAPI, WebsocketStreams) {
    {
        WsClient c;
        ASSERT_EQ(c.Open(tcpPort_, "/traffic", true), "");
        auto start = std::chrono::steady_clock::now();
        std::string first = c.Read();
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
        ASSERT_EQ(first.back(), '\n');
        njson t = njson::parse(first);
        EXPECT_TRUE(t.contains("up") && t.contains("down") && t.contains("upTotal") &&
                    t.contains("downTotal"));
    }
    {
        WsClient c;
        ASSERT_EQ(c.Open(tcpPort_, std::string("/memory?token=") + kSecret, false), "");
        EXPECT_EQ(njson::parse(c.Read()), njson({{"inuse", 0}, {"oslimit", 0}}));
        EXPECT_GT(njson::parse(c.Read())["inuse"].get<uint64_t>(), 0u);
    }
    {
        // A wrong token is refused even with the right header.
        WsClient c;
        EXPECT_NE(c.Open(tcpPort_, "/memory?token=wrong", true), "");
    }
    {
        WsClient c;
        ASSERT_EQ(c.Open(tcpPort_, "/connections?interval=200", true), "");
        njson s1 = njson::parse(c.Read());
        njson s2 = njson::parse(c.Read());
        EXPECT_TRUE(s1.contains("connections") && s2.contains("uploadTotal"));
    }
    {
        WsClient c;
        ASSERT_EQ(c.Open(tcpPort_, "/logs?level=warning&format=structured", true), "");
        // Info lines are filtered out. The stream subscribes just after the switch, so the lines
        // are logged until one arrives.
        std::atomic<bool> stop{false};
        std::thread emit([&stop] {
            while (!stop.load()) {
                log::Infoln("route test info line");
                log::Warnln("route test warning line");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::string text = c.Read();
        stop.store(true);
        emit.join();
        njson line = njson::parse(text, nullptr, false);
        EXPECT_EQ(line["level"], "warn");
        EXPECT_EQ(line["message"], "route test warning line");
        EXPECT_EQ(line["fields"], njson::array());
    }
}

TEST_F(ControlAPI, StreamsOverPlainHTTPAndHandshakeErrors) {
    Answer stream = Curl(Base(), "GET", "/traffic", {"-H", "Upgrade: WebSocket"}, true, true);
    EXPECT_TRUE(stream.HasHeader("http/1.1 200")) << stream.headers;
    EXPECT_TRUE(stream.HasHeader("content-type: application/json"));
    EXPECT_TRUE(njson::parse(stream.body, nullptr, false).contains("upTotal")) << stream.body;

    std::vector<std::string> ws = {"-H", "Upgrade: websocket", "-H", "Connection: Upgrade"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = ws;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    Answer shortKey =
        Curl(Base(), "GET", "/traffic",
             with({"-H", "Sec-WebSocket-Key: " + std::string(23, 'a'), "-H", "Sec-WebSocket-Version: 13"}));
    EXPECT_EQ(shortKey.status, 400);
    EXPECT_EQ(shortKey.body, "handshake error: bad Sec-WebSocket-Key header");
    Answer v8 =
        Curl(Base(), "GET", "/traffic",
             with({"-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", "Sec-WebSocket-Version: 8"}));
    EXPECT_EQ(v8.status, 426);
    EXPECT_TRUE(v8.HasHeader("sec-websocket-version: 13"));
    Answer noVersion =
        Curl(Base(), "GET", "/traffic", with({"-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}));
    EXPECT_EQ(noVersion.status, 400);
    Answer http10 = Curl(Base(), "GET", "/traffic",
                         with({"--http1.0", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H",
                               "Sec-WebSocket-Version: 13"}));
    EXPECT_EQ(http10.status, 505);
    Answer badInterval = Curl(Base(), "GET", "/connections?interval=abc", with({}));
    EXPECT_EQ(badInterval.status, 400);
    EXPECT_EQ(badInterval.JSON().value("message", ""), "Body invalid");
    Answer badLevel = Curl(Base(), "GET", "/logs?level=verbose");
    EXPECT_EQ(badLevel.status, 400);
    EXPECT_EQ(badLevel.JSON().value("message", ""), "Body invalid");
}

TEST_F(ControlAPI, FrameHeaderLengths) {
    uint8_t hdr[14];
    EXPECT_EQ(wsFrameHeader(hdr, 1, 125), 2u);
    EXPECT_EQ(hdr[0], 0x81);
    EXPECT_EQ(hdr[1], 125);
    EXPECT_EQ(wsFrameHeader(hdr, 1, 126), 4u);
    EXPECT_EQ(hdr[1], 126);
    EXPECT_EQ(hdr[3], 126);
    EXPECT_EQ(wsFrameHeader(hdr, 1, 65536), 10u);
    EXPECT_EQ(hdr[1], 127);
    EXPECT_EQ(hdr[7], 1);
    EXPECT_TRUE(safeEqual("abc", "abc"));
    EXPECT_FALSE(safeEqual("abc", "abd"));
    EXPECT_FALSE(safeEqual("abc", "abcd"));
    EXPECT_FALSE(safeEqual("", "a"));
    EXPECT_TRUE(safeEqual("", ""));
}

TEST_F(ControlAPI, ManyIdleStreamsLeaveTheServerAnswering) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 300; ++i) {
        auto c = std::make_unique<WsClient>();
        ASSERT_EQ(c->Open(tcpPort_, "/traffic", true), "") << i;
        clients.push_back(std::move(c));
    }
    EXPECT_EQ(Curl(Base(), "GET", "/version").status, 200);  // within curl's own limit
}

// A page under a name that resolves here (DNS rebinding) is refused; without a secret so is a page
// of any site not on this machine, while its own names and same-origin pages are served.
TEST_F(ControlAPI, HostAndOriginLimits) {
    const std::string port = std::to_string(tcpPort_);
    struct Case {
        std::string header;
        int status;
    };
    auto check = [&](const std::vector<Case>& cases, const std::string& path = "/version") {
        for (const Case& c : cases) {
            Answer a = Curl(Base(), "GET", path, {"-H", c.header});
            EXPECT_EQ(a.status, c.status) << c.header;
            if (c.status == 403) EXPECT_NE(a.JSON().value("message", ""), "") << c.header;
        }
    };
    check({{"Host: evil.example:" + port, 403},
           {"Host: evil.example", 403},
           {"Host: 10.1.2.3:" + port, 403},
           {"Host: localhost:" + port, 200},
           {"Host: app.localhost", 200},
           {"Host: [::1]:" + port, 200},
           {"Host: 127.0.0.2", 200},
           {"Origin: http://evil.example", 200}});  // the secret guards it

    Apply(tcpPort_, "");
    check({{"Origin: http://evil.example", 403},
           {"Origin: null", 403},
           {"Origin: http://localhost:3000", 200},
           {"Origin: http://[::1]:8080", 200},
           {"Origin: http://127.0.0.1:" + port, 200}});
    Answer preflight =
        Curl(Base(), "OPTIONS", "/proxies",
             {"-H", "Origin: http://allowed.example", "-H", "Access-Control-Request-Method: PUT", "-H",
              "Access-Control-Request-Private-Network: true"});
    EXPECT_EQ(preflight.status, 403);
    EXPECT_FALSE(preflight.HasHeader("access-control-allow")) << preflight.headers;

    // Listening on every address, an IP address names this server; a name still does not.
    Apply(tcpPort_, kSecret, "0.0.0.0");
    check({{"Host: 10.1.2.3:" + port, 200}, {"Host: evil.example:" + port, 403}});
    Apply(tcpPort_);
}

// Last: the servers move with a changed address and stay with an unchanged one.
TEST_F(ControlAPI, ZReApplyMovesOrKeepsTheServer) {
    std::string oldBase = Base();
    Apply(tcpPort_);
    EXPECT_EQ(Curl(oldBase, "GET", "/version").status, 200);
    uint16_t moved = tests::support::FreePort();
    Apply(moved);
    EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(moved), "GET", "/version").status, 200);
    EXPECT_EQ(Curl(oldBase, "GET", "/version").status, 0);  // refused
    Apply(tcpPort_);
}

}  // namespace
}  // namespace core::route
