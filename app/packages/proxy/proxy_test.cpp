// The system proxy's app half against a recording native half.

#include <gtest/gtest.h>

#include "app/packages/proxy/proxy.h"
#include "app/system/test_backend.h"

namespace app::proxy {
namespace {

using system::testing::RecordingBackend;

TEST(Proxy, SendsValidPortsAndReadsTheAnswer) {
    RecordingBackend backend;
    Proxy p;
    EXPECT_FALSE(p.startProxy(0, {}).get());
    EXPECT_FALSE(p.startProxy(65536, {}).get());
    EXPECT_TRUE(backend.calls.empty());
    // No answer counts as false.
    EXPECT_FALSE(p.startProxy(7890, {"localhost", "127.0.0.0/8"}).get());
    EXPECT_EQ(backend.last("proxy", "StartProxy")->arguments.toMap(),
              (QVariantMap{{"port", 7890}, {"bypassDomain", QStringList{"localhost", "127.0.0.0/8"}}}));
    backend.answers["proxy.StopProxy"] = [](const QVariant&) { return true; };
    EXPECT_TRUE(p.stopProxy().get());
    backend.answers["proxy.StopProxy"] = [](const QVariant&) -> QVariant {
        throw system::PlatformException("no schema");
    };
    EXPECT_TRUE(p.stopProxy().failedAlready());
}

}  // namespace
}  // namespace app::proxy
