// The Wi-Fi SSID's app half against a recording native half.

#include <gtest/gtest.h>

#include "app/packages/wifi_ssid/wifi_ssid.h"
#include "app/system/test_backend.h"

namespace app::wifi_ssid {
namespace {

using system::testing::RecordingBackend;

TEST(WifiSsidManager, GivesTheNameOrNone) {
    RecordingBackend backend;
    WifiSsidManager m;
    EXPECT_EQ(m.getSsid().get(), std::nullopt);
    backend.answers["wifi_ssid.getSsid"] = [](const QVariant&) { return QString("home net"); };
    EXPECT_EQ(m.getSsid().get(), "home net");
    backend.answers["wifi_ssid.getSsid"] = [](const QVariant&) -> QVariant {
        throw system::PlatformException("no bus");
    };
    EXPECT_TRUE(m.getSsid().failedAlready());
}

}  // namespace
}  // namespace app::wifi_ssid
