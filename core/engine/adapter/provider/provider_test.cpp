// Providers over lists already built: the compatible provider of a group's own proxies, its JSON
// form, its health check, and the closing of the handle.

#include "core/engine/adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine/adapter/provider/proxies_testing.h"
#include "core/engine/common/runtime/task.h"

namespace core::adapter::provider {
namespace {

using namespace std::chrono_literals;

TEST(CompatibleProvider, WrapsTheGivenListAndRefusesAnEmptyOne) {
    auto counter = std::make_shared<TestCounter>();
    auto empty = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, false, {}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.Err().Message(), "provider need one proxy at least");

    auto proxies = FakeProxies(2, counter, 0ms);
    auto hc = NewHealthCheck(proxies, "http://main.test/", 0, 0, true,
                             *utils::NewUnsignedRanges<uint16_t>("200/204"));
    auto p = NewCompatibleProvider("g", proxies, hc);
    ASSERT_TRUE(p) << p.Err().Message();
    EXPECT_EQ((*p)->Name(), "g");
    EXPECT_EQ((*p)->Count(), 2u);
    EXPECT_EQ((*p)->Version(), 0u);
    EXPECT_EQ((*p)->Type(), ProviderType::Proxy);
    EXPECT_EQ((*p)->VehicleType(), VehicleType::Compatible);
    EXPECT_EQ((*p)->HealthCheckURL(), "http://main.test/");
    EXPECT_FALSE(runtime::RunSync((*p)->Update()));
    EXPECT_FALSE(runtime::RunSync((*p)->Initial()));

    auto json = (*p)->MarshalJSON();
    ASSERT_TRUE(json) << json.Err().Message();
    EXPECT_EQ(
        *json,
        R"({"name":"g","type":"Proxy","vehicleType":"Compatible","proxies":[{"name":"p0","type":"Direct"},)"
        R"({"name":"p1","type":"Direct"}],"testUrl":"http://main.test/","expectedStatus":"200/204",)"
        R"("updatedAt":"0001-01-01T00:00:00Z"})");

    runtime::RunSync((*p)->HealthCheck());
    EXPECT_EQ(counter->Count("http://main.test/"), 2);
}

TEST(CompatibleProvider, ClosingOrReleasingTheHandleClosesTheHealthCheckOnce) {
    auto counter = std::make_shared<TestCounter>();
    auto proxies = FakeProxies(1, counter, 0ms);
    for (bool explicitClose : {true, false}) {
        auto hc = NewHealthCheck(proxies, "http://main.test/", 0, 0, false, {});
        {
            auto p = NewCompatibleProvider("g", proxies, hc);
            ASSERT_TRUE(p);
            if (explicitClose) {
                EXPECT_FALSE((*p)->Close());
                EXPECT_FALSE((*p)->Close());
            }
        }
        const int before = counter->Total();
        runtime::RunSync(hc->check());  // a closed check tests nothing
        EXPECT_EQ(counter->Total(), before);
    }
}

TEST(CompatibleProvider, RegisteredURLsReachItsHealthCheck) {
    auto counter = std::make_shared<TestCounter>();
    auto proxies = FakeProxies(2, counter, 0ms);
    auto p = NewCompatibleProvider("g", proxies, NewHealthCheck(proxies, "", 0, 0, false, {}));
    ASSERT_TRUE(p);
    (*p)->RegisterHealthCheckTask("http://group.test/", {}, "p1", 30);
    EXPECT_EQ((*p)->GetHealthCheck()->interval(), 30s);
    runtime::RunSync((*p)->HealthCheck());
    EXPECT_EQ(counter->Count("http://group.test/"), 1);
}

}  // namespace
}  // namespace core::adapter::provider
