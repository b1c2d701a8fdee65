#include "core/engine/config/config.h"

#include <gtest/gtest.h>

#include "core/engine/component/http/http.h"
#include "core/engine/config/testing.h"
#include "tests/support/log_lines.h"

namespace core::config {
namespace {

using testing::ErrText;

TEST(Parse, LogsStartGeodataAndCompletionInOrder) {
    tests::support::LogLines log;
    auto cfg = Parse(
        "proxies:\n  - {name: p, type: http, server: 127.0.0.1, port: 1}\n"
        "proxy-groups:\n  - {name: G, type: select, proxies: [p, DIRECT]}\n"
        "rules:\n  - DOMAIN-SUFFIX,example.com,G\n  - MATCH,DIRECT\n"
        "tunnels:\n  - tcp,127.0.0.1:0,127.0.0.1:1,p\n");
    ASSERT_TRUE(cfg) << cfg.Err().Message();
    EXPECT_EQ(cfg->Rules.size(), 2u);
    EXPECT_EQ(cfg->Proxies.count("G"), 1u);
    ASSERT_EQ(cfg->Tunnels.size(), 1u);
    EXPECT_EQ(cfg->Tunnels[0].Proxy, "p");

    std::vector<std::string> wanted = {"Start initial configuration in progress",
                                       "Geodata Loader mode: ", "Geosite Matcher implementation: ",
                                       "Initial configuration complete, total time: "};
    std::size_t next = 0;
    for (const std::string& line : log.Lines()) {
        if (next < wanted.size() && line.find(wanted[next]) != std::string::npos) ++next;
    }
    EXPECT_EQ(next, wanted.size()) << log.All();
}

TEST(Parse, TunnelsNeedTheirProxy) {
    EXPECT_EQ(ErrText(Parse("tunnels:\n  - tcp,127.0.0.1:0,127.0.0.1:1,nowhere\n")),
              "tunnel proxy nowhere not found");
    EXPECT_TRUE(Parse("tunnels:\n  - tcp,127.0.0.1:0,127.0.0.1:1\n  - tcp,127.0.0.1:0,127.0.0.1:2,DIRECT\n"));
}

TEST(Parse, AFailedParseLeavesThePreviousGeneralSettings) {
    http::SetUA("before");
    auto cfg = Parse("global-ua: during\nrules:\n  - MATCH,nowhere\n");
    EXPECT_EQ(ErrText(cfg), "rules[0] [MATCH,nowhere] error: proxy [nowhere] not found");
    EXPECT_EQ(http::UA(), "before");
    ASSERT_TRUE(Parse("global-ua: during\n"));
    EXPECT_EQ(http::UA(), "before");
}

TEST(Parse, ListenersAreBuiltByName) {
    auto cfg = Parse(
        "listeners:\n  - {name: in-http, type: http, port: 0, listen: 127.0.0.1}\n"
        "  - {name: in-mixed, type: mixed, port: 0, listen: 127.0.0.1, proxy: DIRECT}\n");
    ASSERT_TRUE(cfg) << cfg.Err().Message();
    ASSERT_EQ(cfg->Listeners.size(), 2u);
    EXPECT_EQ(cfg->Listeners.at("in-mixed")->Name(), "in-mixed");

    EXPECT_EQ(ErrText(Parse(
                  "listeners:\n  - {name: a, type: http, port: 0}\n  - {name: a, type: socks, port: 0}\n")),
              "listener a is the duplicate name");
    EXPECT_EQ(ErrText(Parse("listeners:\n  - {name: a, type: http, port: 0}\n  - {name: b}\n")),
              "listener 1: missing type");
    EXPECT_EQ(ErrText(Parse("listeners:\n  - {name: a, type: gopher, port: 0}\n")),
              "listener 0: unsupport proxy type: gopher");
    const std::string wrongType = ErrText(Parse("listeners:\n  - {name: a, type: http, port: [1]}\n"));
    EXPECT_EQ(wrongType.rfind("listener 0: ", 0), 0u) << wrongType;
    EXPECT_NE(wrongType.find("port"), std::string::npos) << wrongType;
}

}  // namespace
}  // namespace core::config
