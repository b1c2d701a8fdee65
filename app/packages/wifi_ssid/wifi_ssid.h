#pragma once

// The app's half of the Wi-Fi SSID plug-in (channel "wifi_ssid").

#include <optional>
#include <string>

#include "app/common/deferred.h"
#include "app/system/channel.h"

namespace app::wifi_ssid {

class WifiSsidManager {
  public:
    // The current Wi-Fi network's name, or none.
    common::Deferred<std::optional<std::string>> getSsid() const;

  private:
    system::MethodChannel channel_{QStringLiteral("wifi_ssid")};
};

WifiSsidManager& instance();

}  // namespace app::wifi_ssid
