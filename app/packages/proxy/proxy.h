#pragma once

// The app's half of the system-proxy plug-in (channel "proxy").

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/common/deferred.h"
#include "app/system/channel.h"

namespace app::proxy {

class ProxyPlatform {
  public:
    virtual ~ProxyPlatform() = default;
    virtual common::Deferred<bool> startProxy(int port, const std::vector<std::string>& bypass) = 0;
    virtual common::Deferred<bool> stopProxy() = 0;
};

class MethodChannelProxy : public ProxyPlatform {
  public:
    common::Deferred<bool> startProxy(int port, const std::vector<std::string>& bypass) override;
    common::Deferred<bool> stopProxy() override;

  private:
    system::MethodChannel channel_{QStringLiteral("proxy")};
};

class Proxy {
  public:
    explicit Proxy(std::unique_ptr<ProxyPlatform> platform = std::make_unique<MethodChannelProxy>())
        : platform_(std::move(platform)) {}
    // False at once, without a call, for a port outside 1 to 65535.
    common::Deferred<bool> startProxy(std::int64_t port, const std::vector<std::string>& bypass);
    common::Deferred<bool> stopProxy();

  private:
    std::unique_ptr<ProxyPlatform> platform_;
};

// The process's facade.
Proxy* proxy();

}  // namespace app::proxy
