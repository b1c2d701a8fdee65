// A 5,000-proxy profile through the app's whole apply (getConfig, build, write, setupConfig) beside
// the plain runner's apply of the same built document, on the same core program in one run; then
// 500 delay tests through the app against proxies whose ports are closed. Prints wall times, their
// ratio, the groups refresh that follows each apply (which the apply does not wait for), and the
// longest the event loop went without a heartbeat, with the loop thread's own CPU time in that gap.
//
//   app_actions_bench   (scripts/bench/app_actions builds and runs it)

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/providers/actions/test_app.h"
#include "tests/support/nginx_headers.h"
#include "tests/support/slow_answer.h"
#include "tests/support/peer.h"

namespace app::providers::actions::testing {
namespace {

constexpr int kProxies = 5000;
constexpr int kClosed = 500;  // the first ones, on loopback ports nothing listens on
constexpr int kRounds = 3;

// As bench/app_profile builds it: proxies, groups that list them all, providers and a rule list.
std::string Profile(const std::vector<std::uint16_t>& closedPorts) {
    std::ostringstream d;
    d << "mixed-port: 7890\nproxies:\n";
    for (int i = 0; i < kProxies; ++i) {
        const bool closed = i < kClosed;
        d << "  - {name: \"node-" << i << (i % 3 ? " HK" : " US") << "\", type: " << (i % 2 && !closed ? "trojan" : "ss")
          << ", server: " << (closed ? "127.0.0.1" : "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250))
          << ", port: " << (closed ? closedPorts[i] : 10000 + i) << ", password: pw-" << i
          << ", cipher: aes-256-gcm, udp: true}\n";
    }
    std::ostringstream names;
    for (int i = 0; i < kProxies; ++i) names << (i ? ", " : "") << "\"node-" << i << (i % 3 ? " HK" : " US") << "\"";
    d << "proxy-groups:\n"
      << "  - {name: Proxy, type: select, proxies: [" << names.str() << "]}\n"
      << "  - {name: Auto, type: url-test, url: \"http://127.0.0.1:9/204\", interval: 86400, proxies: [" << names.str()
      << "]}\n"
      << "  - {name: Fallback, type: fallback, url: \"http://127.0.0.1:9/204\", interval: 86400, proxies: ["
      << names.str() << "]}\n"
      << "rules:\n";
    for (int i = 0; i < 2000; ++i) d << "  - DOMAIN-SUFFIX,site" << i << ".example,Proxy\n";
    d << "  - MATCH,Proxy\n";
    return d.str();
}

// The calling thread's CPU time: what the loop itself spent, apart from waiting for a CPU on a
// loaded machine.
qint64 ThreadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<qint64>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// How many of the profile's proxies the core knows now.
std::size_t CoreProxyCount(const nlohmann::json& answer) {
    const nlohmann::json* r = answer.contains("result") ? &answer["result"] : &answer;
    if (r->is_object() && r->contains("proxies")) r = &(*r)["proxies"];
    std::size_t n = 0;
    if (r->is_object()) {
        for (const auto& [name, _] : r->items()) n += name.rfind("node-", 0) == 0;
    }
    return n;
}

TEST(ActionsBench, ApplyAndDelayTests) {
    tests::support::TempDir web;
    std::vector<std::uint16_t> closedPorts;
    for (int i = 0; i < kClosed; ++i) closedPorts.push_back(tests::support::FreePort());
    std::ofstream(web.Path() / "big.yaml") << Profile(closedPorts);
    auto nginx = tests::support::NginxWithDirectives::Start(web.Path(), "");
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    RealCore core;
    TestState s(core.controller.get(), ConfigWithPort(tests::support::FreePort()));
    s.wait(s.get<CoreAction>(coreActionProvider)->startCore());
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL((*nginx)->Url("/big.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(currentProfileIdProvider).has_value(); }));
    auto setup = s.get<SetupAction>(setupActionProvider);
    ASSERT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));  // warm-up

    // The longest gap between heartbeats while an apply runs, and the loop thread's own CPU time
    // within it (the rest of a gap is the wait for a CPU on a shared machine).
    QElapsedTimer beat;
    qint64 longest = 0, longestCpu = 0, lastCpu = 0;
    bool counting = false;
    QTimer heart;
    heart.setInterval(2);
    QObject::connect(&heart, &QTimer::timeout, [&] {
        const qint64 cpu = ThreadCpuMs();
        if (counting) {
            const qint64 gap = beat.restart();
            if (gap > longest) {
                longest = gap;
                longestCpu = cpu - lastCpu;
            }
        }
        lastCpu = cpu;
    });
    heart.start();

    // The plain runner's way on a core of its own: initVarnel, the document as config.yaml, setupConfig.
    tests::support::TempDir plainHome;
    const fs::path built = common::appPath().configFilePath();
    fs::copy_file(built, plainHome.Path() / "config.yaml", fs::copy_options::overwrite_existing);
    // The geodata the app's home holds, so that neither core downloads any.
    for (const auto& e : fs::directory_iterator(common::appPath().homeDirPath())) {
        const auto name = e.path().filename().string();
        if (e.is_regular_file() && name != "config.yaml" && e.path().extension() != ".lock" &&
            e.path().extension() != ".db")
            fs::copy_file(e.path(), plainHome.Path() / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    auto plain = tests::support::CoreClient::Start({.binary = ZV_CORE_BINARY, .stderrFile = (plainHome.Path() / "err").string()});
    ASSERT_TRUE(plain) << plain.Err().Message();
    (*plain)->Result("initVarnel", {{"home-dir", plainHome.Path().string()}, {"version", 10}});

    std::vector<double> appMs, plainMs, refreshMs;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        beat.start();
        lastCpu = ThreadCpuMs();
        counting = true;
        const bool applied = s.wait(setup->applyProfile(ApplyOptions{.force = true}));
        appMs.push_back(t.nsecsElapsed() / 1e6);
        // The groups refresh that follows, apart: the plain runner has none.
        t.restart();
        s.wait(setup->lastRefresh());
        counting = false;
        refreshMs.push_back(t.nsecsElapsed() / 1e6);
        ASSERT_TRUE(applied);
        const auto groups = s.wait(core.controller->getProxiesGroups("", {}, {}, models::ProxiesSortType::none));
        auto proxy = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.name == "Proxy"; });
        ASSERT_NE(proxy, groups.end());
        ASSERT_EQ(proxy->all.size(), static_cast<std::size_t>(kProxies));

        t.restart();
        const auto err = (*plain)->Result("setupConfig", nlohmann::json::object());
        plainMs.push_back(t.nsecsElapsed() / 1e6);
        ASSERT_TRUE(err.is_null() || (err.is_string() && err.get<std::string>().empty())) << err.dump();
        const auto answer = (*plain)->Call("getProxies", nullptr);
        ASSERT_TRUE(answer);
        ASSERT_EQ(CoreProxyCount(*answer), static_cast<std::size_t>(kProxies));
    }

    const qint64 applyStall = longest, applyStallCpu = longestCpu;

    // The core's answer to getConfig alone: the parsed profile, read back on the loop's thread.
    const std::int64_t profileId = *s.c->read(currentProfileIdProvider);
    QElapsedTimer g;
    g.start();
    beat.start();
    longest = 0;
    lastCpu = ThreadCpuMs();
    counting = true;
    const auto parsed = s.wait(core.controller->getConfig(profileId));
    counting = false;
    const double getConfigMs = g.nsecsElapsed() / 1e6;
    const qint64 getConfigStall = longest, getConfigStallCpu = longestCpu;
    ASSERT_TRUE(parsed.contains("proxies") && parsed["proxies"].size() == static_cast<std::size_t>(kProxies));

    // 500 delay tests of proxies whose ports refuse.
    std::vector<models::Proxy> closed;
    s.wait(setup->lastRefresh());
    for (const auto& g : s.c->read(groupsProvider)) {
        if (g.name != "Proxy") continue;
        for (const auto& p : g.all) {
            if (closed.size() < static_cast<std::size_t>(kClosed)) closed.push_back(p);
        }
    }
    ASSERT_EQ(closed.size(), static_cast<std::size_t>(kClosed));
    tests::support::SlowAnswer answer;
    const std::string url = answer.Url();
    QElapsedTimer t;
    t.start();
    beat.start();
    longest = 0;
    lastCpu = ThreadCpuMs();
    counting = true;
    s.wait(s.get<ProxiesAction>(proxiesActionProvider)->delayTest(closed, url));
    counting = false;
    const double delayMs = t.nsecsElapsed() / 1e6;
    const qint64 delayStall = longest, delayStallCpu = longestCpu;
    int refused = 0;
    for (const auto& p : closed) {
        const auto d = s.c->read(delayProvider(p.name, url));
        refused += d && *d < 0;
    }
    EXPECT_EQ(refused, kClosed);

    const double app = Median(appMs), base = Median(plainMs);
    std::printf("\n%-34s %12s\n", "row", "ms");
    std::printf("%-34s %12.1f\n", "app apply (median of 3)", app);
    std::printf("%-34s %12.1f\n", "plain setupConfig (median of 3)", base);
    std::printf("%-34s %11.2fx\n", "ratio app/plain", app / base);
    std::printf("%-34s %12.1f\n", "groups refresh after (median)", Median(refreshMs));
    const auto stall = [](const char* row, qint64 wall, qint64 cpu) {
        std::printf("%-34s %12lld   (loop's own CPU %lld)\n", row, static_cast<long long>(wall),
                    static_cast<long long>(cpu));
    };
    stall("longest loop stall, applies", applyStall, applyStallCpu);
    std::printf("%-34s %12.1f\n", "getConfig alone", getConfigMs);
    stall("longest loop stall, getConfig", getConfigStall, getConfigStallCpu);
    std::printf("%-34s %12.1f\n", "500 delay tests, closed ports", delayMs);
    stall("longest loop stall, delay tests", delayStall, delayStallCpu);
    std::printf("%-34s %12d\n", "delay answers negative", refused);
}

}  // namespace
}  // namespace app::providers::actions::testing
