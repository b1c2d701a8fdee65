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

}  // namespace
}  // namespace core::config
