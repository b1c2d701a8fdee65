// The executor against the real tunnel, DNS listener, fixed tunnels and providers: the order of
// its steps, what a second apply keeps, what fails without stopping the rest, and the file entry.

#include "core/engine/hub/executor/executor.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/adapter/outboundgroup/outboundgroup.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/hub/hub.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/listener.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "core/engine/tunnel/tunnel.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/home.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/peer.h"

namespace core::executor {
namespace {

namespace fs = std::filesystem;
using tests::support::LogLines;
using tests::support::TestHome;
using tests::support::WriteFile;

// Waits for an event with a bound far beyond any expected delay.
template <class F>
bool WaitFor(F cond) {
    // Up to 60000 polls with a 1 ms sleep after each, so giving up takes at least a minute. The
    // condition runs on the calling thread, and the first poll comes before any sleep, so one that
    // already holds costs nothing.
    for (int i = 0; i < 60000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so that an event arriving during it still counts.
    return cond();
}

// Asks for the test home before parsing, because the documents name files relative to it, such as
// ./rules/order.yaml. A document that does not parse records a failure and gives null, which Apply
// then refuses.
ConfigPtr ParseDoc(const std::string& doc) {
    TestHome();
    Result<config::Config> c = config::Parse(doc);
    EXPECT_TRUE(c) << (c ? "" : c.Err().Message());
    if (!c) return nullptr;
    return std::make_shared<config::Config>(std::move(*c));
}

// The names the provider-loaded hook has been called with, from every apply of the binary.
struct Heard {
    // Guards names: the hook writes from provider tasks while the test thread reads.
    std::mutex mu;
    std::map<std::string, int> names;
    // Takes the lock itself, so it must not be called with mu held. Asking for a name not heard
    // yet inserts it with 0, which WaitForLoads treats the same as an absent one.
    int Count(const std::string& name) {
        std::lock_guard lock(mu);
        return names[name];
    }
};
// The static's initialiser runs once, so the hook is installed once for the whole process. The
// object is never freed, so a late provider task can still report into it. Counts only grow from
// test to test, which is why callers compare against an earlier count rather than a fixed number.
Heard& TheHeard() {
    static Heard* heard = [] {
        auto* h = new Heard();
        SetProviderLoadedHook([h](const std::string& name) {
            std::lock_guard lock(h->mu);
            ++h->names[name];
        });
        return h;
    }();
    return *heard;
}

// Waits until the loads that the apply started have reported, so that none still runs (and
// logs) when the test ends; the loads named in failing are not waited for.
void WaitForLoads(const ConfigPtr& cfg, const std::map<std::string, int>& before,
                  const std::set<std::string>& failing) {
    std::vector<std::string> names;
    for (const auto& [name, p] : cfg->Providers) names.push_back(name);
    for (const auto& [name, p] : cfg->RuleProviders) names.push_back(name);
    for (const std::string& name : names) {
        // A load that fails returns from loadOne before the hook is called, so waiting for its
        // name would use up the full bound and then fail.
        if (failing.contains(name)) continue;
        const auto it = before.find(name);
        // The count to beat: a name heard three times before the apply has to reach four, and a
        // name never heard has to reach one.
        const int was = it == before.end() ? 0 : it->second;
        EXPECT_TRUE(WaitFor([&] { return TheHeard().Count(name) > was; })) << "provider " << name;
    }
}

// Returns a copy made under the lock, so the caller can compare against it while later loads go on
// counting.
std::map<std::string, int> HeardSoFar() {
    Heard& heard = TheHeard();
    std::lock_guard lock(heard.mu);
    return heard.names;
}

// Applies and then waits for the provider loads, which ApplyConfig only starts. A null
// configuration ends this helper with a fatal failure, but the calling test carries on after it.
void Apply(const ConfigPtr& cfg, const std::set<std::string>& failing = {}) {
    ASSERT_TRUE(cfg);
    // Has to be taken before the apply: loads are started partway through it, and a quick one may
    // report before ApplyConfig returns. Counted afterwards, that report would be missed and the
    // wait would run out.
    const std::map<std::string, int> before = HeardSoFar();
    runtime::RunSync([&]() -> runtime::Task<void> { co_await ApplyConfig(cfg, false); });
    WaitForLoads(cfg, before, failing);
}

void ApplyDoc(const std::string& doc, const std::set<std::string>& failing = {}) {
    Apply(ParseDoc(doc), failing);
}

// Each test starts from a core with nothing configured.
class Executor : public ::testing::Test {
  protected:
    // Installs the hook before the test's first apply, so that no load goes unheard.
    void SetUp() override { TheHeard(); }
    // Runs after a failed assertion or a skip as well, so what a test configured is replaced
    // whichever way it ended.
    void TearDown() override { ApplyDoc("log-level: info\n"); }
};

// The position of the first line holding needle at or after from; npos when none does.
size_t Find(const std::vector<std::string>& lines, const std::string& needle, size_t from = 0) {
    // A start at or past the end of the lines finds nothing, so callers may pass the position
    // after the last match unchecked.
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos) return i;
    }
    return std::string::npos;
}

// Gives the command's whole output, trailing newline included. Two answers can therefore be
// compared directly, but the newline has to be cut off before the text is parsed as an address.
std::string Dig(uint16_t port, const std::string& name) {
    return tests::dns::Dig(
        {"@127.0.0.1", "-p", std::to_string(port), name, "A", "+short", "+tries=1", "+time=5"});
}

// Answers come from the fake-IP pool, so the tests do not depend on the nameserver at port 1
// replying. The /16 range is why they recognise a fake address by its "198.18." prefix.
std::string dnsSection(uint16_t port) {
    return "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(port) +
           "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n  nameserver: [127.0.0.1:1]\n";
}

// ---- the order of the steps ------------------------------------------------------------------

TEST_F(Executor, AppliesEveryStepInOrderAndLogsAFailingCertificate) {
    LogLines logs;
    const uint16_t fwd = tests::support::FreePort();
    const std::string fwdAddr = "127.0.0.1:" + std::to_string(fwd);
    WriteFile(TestHome() / "rules" / "order.yaml", "payload:\n  - example.com\n");
    ApplyDoc(
        "log-level: debug\nmode: global\ntcp-concurrent: true\nauthentication: ['u:p']\n"
        "hosts: {ordered.test: 10.1.2.3}\n"
        "tls: {custom-certifactes: ['not a certificate']}\n"
        "ntp: {enable: true, server: 127.0.0.1, port: " +
        std::to_string(tests::support::FreeUDPPort()) +
        ", interval: 30}\n"
        "tunnels: ['tcp," +
        fwdAddr +
        ",127.0.0.1:9']\n"
        "rule-providers:\n  order: {type: file, behavior: domain, path: ./rules/order.yaml}\n"
        "rules: ['RULE-SET,order,DIRECT', 'MATCH,DIRECT']\n");

    // No wait is needed for the provider's line: ApplyDoc has already waited for the hook, and
    // loadOne logs the start of a load before it calls the hook.
    const std::vector<std::string> lines = logs.Lines();
    // The sequence follows apply(): certificates, users, sniffer, general settings, NTP, tunnels,
    // and the rule providers last.
    const std::vector<std::string> order = {
        "not a certificate\\nadd error: ",  // the log line escapes the new line
        "Authentication of local server updated",
        "Sniffer is closed",
        "Use tcp concurrent",
        "NTP service start",
        "Tunnel(tcp/127.0.0.1:9) proxy  listening at: " + fwdAddr,
        "Start initial provider order",
    };
    size_t at = 0;
    for (const std::string& step : order) {
        size_t found = Find(lines, step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << logs.All();
        at = found + 1;
    }
    EXPECT_EQ(log::CurrentLevel(), log::LogLevel::kDebug);
    EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
    EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
    EXPECT_TRUE(listenerauth::Default()->Authenticator());
    ASSERT_TRUE(resolver::DefaultHosts());
    EXPECT_TRUE(resolver::DefaultHosts()->Search("ordered.test", false).second);
    EXPECT_TRUE(tunnel::RuleProviders()->contains("order"));
    EXPECT_EQ(tunnel::Proxies()->count("DIRECT"), 1u);

    // The next apply takes back what this one set.
    ApplyDoc("log-level: info\n");
    // updateUsers stores the authenticator even when it is null, so a document without users
    // clears the one set before.
    EXPECT_FALSE(listenerauth::Default()->Authenticator());
    EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
    EXPECT_TRUE(WaitFor([&] { return !tests::support::WaitForPort(fwd, std::chrono::milliseconds(0)); }))
        << "the forward no entry names kept running";
}

TEST_F(Executor, ConcurrentAppliesRunOneAfterTheOther) {
    LogLines logs;
    // A dashboard folder with content: the first apply's last step logs that it skips the download,
    // after every await of the apply.
    WriteFile(TestHome() / "ui-first" / "index.html", "<html></html>");
    // The certificates are unusable on purpose. Each makes its apply log an "add error" line close
    // to its start, and the differing text tells the two applies apart.
    ConfigPtr first = ParseDoc("tls: {custom-certifactes: [first-cert]}\nexternal-ui: ui-first\n");
    ConfigPtr second = ParseDoc("tls: {custom-certifactes: [second-cert]}\n");
    ASSERT_TRUE(first && second);
    // Read before either apply starts, so that both of their loads of this provider show up as an
    // increase.
    const int defaultLoads = TheHeard().Count("default");
    runtime::RunSync([&]() -> runtime::Task<void> {
        // The promises live in this coroutine's frame and the spawned tasks hold references to
        // them. That holds because the coroutine does not finish before both have been set.
        std::promise<void> a, b;
        // Captures nothing and takes the configuration by value: parameters are kept in the
        // coroutine's own frame, while captures would be gone with the lambda object.
        auto run = [](ConfigPtr cfg, std::promise<void>& done) -> runtime::Task<void> {
            co_await ApplyConfig(std::move(cfg), false);
            done.set_value();
        };
        runtime::Spawn(run(first, a));
        runtime::Spawn(run(second, b));
        // Waiting on a future blocks its thread, so this goes to the blocking pool and leaves the
        // loop free to run the two applies.
        auto wait = [&] {
            a.get_future().wait();
            b.get_future().wait();
        };
        co_await runtime::Blocking(std::move(wait));
    });
    // Both configurations have the built-in group's provider: two loads of it.
    EXPECT_TRUE(WaitFor([&] { return TheHeard().Count("default") >= defaultLoads + 2; }));
    const std::vector<std::string> lines = logs.Lines();
    const size_t firstCert = Find(lines, "first-cert\\nadd error");
    const size_t firstEnd = Find(lines, "UI already exists, skip downloading");
    const size_t secondCert = Find(lines, "second-cert\\nadd error");
    ASSERT_NE(firstCert, std::string::npos) << logs.All();
    ASSERT_NE(firstEnd, std::string::npos) << logs.All();
    ASSERT_NE(secondCert, std::string::npos) << logs.All();
    EXPECT_LT(firstCert, firstEnd);
    // The comparison that shows the lock at work. apply() awaits several times after its
    // certificate step, so without the lock the second certificate's line could appear while the
    // first apply was suspended.
    EXPECT_LT(firstEnd, secondCert) << logs.All();
}

// ---- what a second apply keeps -----------------------------------------------------------------

// A TCP server on 127.0.0.1 that echoes one connection until it ends; plain blocking sockets.
class EchoServer {
  public:
    EchoServer() {
        // The address below leaves the port at 0, so the kernel picks a free one; getsockname
        // reads it back for Port().
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        ::listen(fd_, 4);
        // Every connection in turn, not only the first: a test in another process that took the
        // forward's port for a server of its own probes it, and the probe comes through first.
        thread_ = std::thread([this] {
            // Connections are served one at a time. The loop ends when accept fails, which the
            // destructor brings about by shutting the listening socket down.
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                char buf[4096];
                // Zero means the peer has finished and a negative value is an error; either ends
                // this connection and returns to accept.
                for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
                    if (::write(c, buf, n) != n) break;
                }
                ::close(c);
            }
        });
    }
    // The shutdown wakes a blocked accept, and the descriptor is closed only after the join, so
    // the thread never uses a number that has been given to another file. The join also waits for
    // a connection still being echoed, so a test closes its client socket before the server goes
    // out of scope.
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// One message written and as many bytes read back, on a blocking socket.
std::string RoundTrip(int fd, const std::string& msg) {
    // Failures come back as text in place of the echo, so the caller's single comparison fails and
    // prints how far the exchange got.
    if (::write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "write failed";
    std::string got;
    char buf[256];
    // TCP keeps no message boundaries, so the echo may arrive in pieces; reading goes on until the
    // byte count matches.
    while (got.size() < msg.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return got + " [timed out]";
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return got + " [closed]";
        got.append(buf, n);
    }
    return got;
}

TEST_F(Executor, SecondApplyKeepsFakeIPsAndARunningForwardWithItsConnection) {
    LogLines logs;
    EchoServer echo;
    const uint16_t dnsPort = tests::support::FreePort();
    const uint16_t fwd = tests::support::FreePort();
    const std::string fwdAddr = "127.0.0.1:" + std::to_string(fwd);
    // The same text is applied twice, so the second apply sees an unchanged DNS section and an
    // unchanged tunnel entry.
    const std::string doc = dnsSection(dnsPort) + "tunnels: ['tcp," + fwdAddr +
                            ",127.0.0.1:" + std::to_string(echo.Port()) + "']\nrules: ['MATCH,DIRECT']\n";
    ApplyDoc(doc);
    ASSERT_TRUE(tests::support::WaitForPort(dnsPort)) << logs.All();
    const std::string fake = Dig(dnsPort, "kept.example");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    ASSERT_EQ(fake.rfind("198.18.", 0), 0u) << fake << logs.All();
    const std::string other = Dig(dnsPort, "other.example");
    ASSERT_NE(other, fake);

    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(fwd);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(RoundTrip(c, "before the apply"), "before the apply");

    ApplyDoc(doc);
    // Uses the socket opened before the second apply, so it passes only if the forwarded
    // connection itself survived, not merely the listening port.
    EXPECT_EQ(RoundTrip(c, "after the apply"), "after the apply") << logs.All();
    EXPECT_EQ(logs.Count("listening at: " + fwdAddr), 1) << "the forward was restarted\n" << logs.All();
    // Asked in the other order: a fresh pool would hand the first name its first address.
    EXPECT_EQ(Dig(dnsPort, "other.example"), other);
    EXPECT_EQ(Dig(dnsPort, "kept.example"), fake);
    // The reverse lookup needs the bare address, so the output is cut at its first newline. The
    // mapping was made under the first apply and reaches the new enhancer through PatchFrom in
    // updateDNS.
    EXPECT_EQ(resolver::FindHostByIP(*netip::ParseAddr(fake.substr(0, fake.find('\n')))).first,
              "kept.example");
    ::close(c);
}

TEST_F(Executor, DisabledDnsStopsTheServerUntilAnApplyEnablesIt) {
    LogLines logs;
    const uint16_t dnsPort = tests::support::FreePort();
    ApplyDoc(dnsSection(dnsPort));
    ASSERT_TRUE(tests::support::WaitForPort(dnsPort)) << logs.All();
    EXPECT_TRUE(resolver::DefaultResolver());

    ApplyDoc("dns: {enable: false}\n");
    // With DNS off, updateDNS sets these to null before the apply returns, so they can be checked
    // at once. The port below is polled instead.
    EXPECT_FALSE(resolver::DefaultResolver());
    EXPECT_FALSE(resolver::DefaultEnhancer());
    EXPECT_FALSE(resolver::DefaultService());
    EXPECT_FALSE(resolver::ProxyServerHostResolver());
    EXPECT_TRUE(WaitFor([&] { return !tests::support::WaitForPort(dnsPort, std::chrono::milliseconds(0)); }));

    // On another port: a socket of the stopped listener may still hold the old one for a while.
    const uint16_t nextPort = tests::support::FreePort();
    ApplyDoc(dnsSection(nextPort));
    ASSERT_TRUE(tests::support::WaitForPort(nextPort)) << logs.All();
    EXPECT_EQ(Dig(nextPort, "again.example").rfind("198.18.", 0), 0u) << logs.All();
    // Without proxy-server nameservers the main resolver names the proxies' servers.
    EXPECT_TRUE(resolver::ProxyServerHostResolver());
}

// ---- providers and stored selections -------------------------------------------------------

TEST_F(Executor, ProvidersLoadInTasksAndTheHookHearsOfEachLoadedOne) {
    LogLines logs;
    Heard& heard = TheHeard();
    // Earlier tests may have loaded providers of the same names, so the checks below are relative
    // to these counts.
    const int good = heard.Count("good"), pp = heard.Count("pp"), missing = heard.Count("missing");
    WriteFile(TestHome() / "rules" / "good.txt", "good.example\n");
    WriteFile(TestHome() / "proxies" / "pp.yaml",
              "proxies:\n  - {name: pp-a, type: socks5, server: 127.0.0.1, port: 1}\n");
    ApplyDoc(
        "proxy-providers:\n  pp: {type: file, path: ./proxies/pp.yaml, health-check: {enable: false}}\n"
        "rule-providers:\n"
        "  good: {type: file, behavior: domain, format: text, path: ./rules/good.txt}\n"
        "  missing: {type: file, behavior: domain, path: ./rules/missing.yaml}\n"
        "rules: ['RULE-SET,good,DIRECT', 'RULE-SET,missing,DIRECT', 'MATCH,DIRECT']\n",
        {"good", "pp", "missing"});
    // All three names were passed as failing, so the apply did not wait for them. The test waits
    // here and asks for exactly one report from each good provider.
    ASSERT_TRUE(WaitFor([&] { return heard.Count("good") == good + 1 && heard.Count("pp") == pp + 1; }))
        << logs.All();
    ASSERT_TRUE(WaitFor([&] { return logs.Count("initial rule provider missing error: ") == 1; }))
        << logs.All();
    // Final by now: loadOne returns right after logging the error, so no report can follow that
    // line.
    EXPECT_EQ(heard.Count("missing"), missing);
    EXPECT_EQ(logs.Count("Start initial provider pp"), 1);
    EXPECT_EQ(logs.Count("Start initial provider good"), 1);
    EXPECT_TRUE(tunnel::RuleProviders()->contains("missing")) << "a failed provider stays configured";
    EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
}

TEST_F(Executor, StoredSelectionsAreForcedOnlyWithStoreSelected) {
    const std::string groups =
        "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
        "  - {name: b, type: socks5, server: 127.0.0.1, port: 2}\n"
        "proxy-groups:\n  - {name: pick, type: select, proxies: [a, b]}\n";
    cachefile::CacheFile& cache = cachefile::Cache();
    if (!cache.IsOpen()) GTEST_SKIP() << "no cache file";
    // Stored before either apply, so the two differ only in the store-selected switch.
    cache.SetSelected("pick", "b");
    // Looks the group up afresh at each call, because an apply swaps in a new proxy table with new
    // group objects.
    auto now = [] {
        auto group = std::dynamic_pointer_cast<adapter::outboundgroup::ProxyGroup>(
            tunnel::Proxies()->at("pick")->Adapter());
        return group ? group->Now() : std::string("?");
    };
    ApplyDoc(groups + "profile: {store-selected: false}\n");
    // The group stays on its first member; with the switch off, updateProfile does not read the
    // stored choices.
    EXPECT_EQ(now(), "a");
    ApplyDoc(groups + "profile: {store-selected: true}\n");
    // No polling needed: updateProfile is awaited inside the apply, so the stored member is in
    // place when ApplyDoc returns.
    EXPECT_EQ(now(), "b");
}

// ---- NTP -------------------------------------------------------------------------------------

TEST_F(Executor, AnIPv6NtpServerIsDialledInBrackets) {
    // A plain UDP socket plays the server. It is bound before the apply, so a request sent
    // straight away waits in its buffer until the poll.
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // A colon in the server makes updateNTP add brackets: ::1 with port 5000 becomes [::1]:5000.
    // Joined without them, ::1:5000 would read as another IPv6 address.
    ApplyDoc("ntp: {enable: true, server: '::1', port: " + std::to_string(ntohs(sa.sin6_port)) +
             ", interval: 30}\n");
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1) << "no NTP request reached [::1]";
    ::close(fd);
}

// ---- the file entry and the end --------------------------------------------------------------

TEST(ReadConfig, RefusesMissingEmptyAndUnreadableFiles) {
    tests::support::TempDir dir;
    const std::string missing = (dir.Path() / "none.yaml").string();
    const std::string empty = (dir.Path() / "empty.yaml").string();
    WriteFile(empty, "");
    // The cases leave readConfig by different exits: stat fails, the file holds no bytes, and a
    // directory that can be opened for reading fails on the read itself.
    struct Case {
        std::string path, err;
    } cases[] = {
        {missing, "stat " + missing + ": no such file or directory"},
        {empty, "configuration file " + empty + " is empty"},
        {dir.Path().string(), "read " + dir.Path().string() + ": is a directory"},
    };
    for (const Case& c : cases) {
        Result<std::string> r = readConfig(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.Err().Message(), c.err);
        // The same message is expected here, since ParseWithPath hands on a read error before any
        // parsing starts.
        Result<ConfigPtr> parsed = runtime::RunSync(ParseWithPath(c.path));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.Err().Message(), c.err);
    }
}

TEST(ParseWithPath, ParsesAFileAndPassesParseErrorsOn) {
    tests::support::TempDir dir;
    TestHome();
    const fs::path good = dir.Path() / "good.yaml", bad = dir.Path() / "bad.yaml";
    WriteFile(good, "mixed-port: 7890\nmode: direct\n");
    WriteFile(bad, "mode: sideways\n");
    Result<ConfigPtr> c = runtime::RunSync(ParseWithPath(good.string()));
    ASSERT_TRUE(c) << c.Err().Message();
    EXPECT_EQ((*c)->General.MixedPort, 7890);
    EXPECT_EQ((*c)->General.Mode, config::TunnelMode::Direct);
    Result<ConfigPtr> b = runtime::RunSync(ParseWithPath(bad.string()));
    ASSERT_FALSE(b);
    // Only the offending key is looked for, so the parser may word the rest of its message freely.
    EXPECT_NE(b.Err().Message().find("mode"), std::string::npos) << b.Err().Message();
}

TEST_F(Executor, ShutdownStoresTheFakeIPStateAndLogsItsLine) {
    LogLines logs;
    // Without DNS there is no default enhancer, so this Shutdown skips the fake-IP state and still
    // logs its line. The apply further down brings an enhancer, and the second call goes through
    // the storing branch.
    ApplyDoc("dns: {enable: false}\n");
    Shutdown();
    EXPECT_EQ(logs.Count("Korvan shutting down"), 1);
    ApplyDoc(dnsSection(tests::support::FreePort()));
    Shutdown();
    EXPECT_EQ(logs.Count("Korvan shutting down"), 2) << logs.All();
}

TEST_F(Executor, HubAppliesTheRouteThenTheExecutor) {
    std::string seenSecret;
    // The hook writes to a local string by reference, so it has to be removed before the test
    // ends.
    hub::SetControlAPIHook([&](const config::Config& cfg) { seenSecret = cfg.Controller.Secret; });
    ConfigPtr cfg = ParseDoc("secret: s3\nexternal-ui: dash\nmode: direct\n");
    ASSERT_TRUE(cfg);
    runtime::RunSync([&]() -> runtime::Task<void> { co_await hub::ApplyConfig(cfg); });
    hub::SetControlAPIHook(nullptr);
    EXPECT_EQ(seenSecret, "s3");
    // The document gives a relative folder, and the hub reports it resolved against the home
    // directory.
    EXPECT_EQ(hub::ExternalUIFolder(), (TestHome() / "dash").string());
    EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
    // An empty value keeps the folder an earlier apply set.
    runtime::RunSync([&]() -> runtime::Task<void> { co_await hub::ApplyConfig(ParseDoc("mode: rule\n")); });
    EXPECT_EQ(hub::ExternalUIFolder(), (TestHome() / "dash").string());
}

}  // namespace
}  // namespace core::executor
