#include "app/packages/wifi_ssid/wifi_ssid.h"

namespace app::wifi_ssid {

common::Deferred<std::optional<std::string>> WifiSsidManager::getSsid() const {
    using Result = std::optional<std::string>;
    const auto answer = channel_.invokeMethod("getSsid");
    common::Deferred<Result> out;
    answer.onDone([answer, out]() mutable {
        if (answer.error()) return out.fail(answer.error());
        const QVariant v = answer.get();
        out.complete(v.typeId() == QMetaType::QString ? Result(v.toString().toStdString()) : std::nullopt);
    });
    return out;
}

WifiSsidManager& instance() {
    static WifiSsidManager manager;
    return manager;
}

}  // namespace app::wifi_ssid
