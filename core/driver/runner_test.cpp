// The app's end as a long-lived client holds it: what it has taken out is gone from it.

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/core_client.h"
#include "tests/support/peer.h"

namespace {

using namespace std::chrono_literals;
using tests::support::CoreClient;
using json = nlohmann::json;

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
