#include "app/packages/proxy/proxy.h"

namespace app::proxy {

namespace {
// A missing or non-boolean answer counts as false.
common::Deferred<bool> asBool(const common::Deferred<QVariant>& answer) {
    common::Deferred<bool> out;
    answer.onDone([answer, out]() mutable {
        if (answer.error()) return out.fail(answer.error());
        const QVariant v = answer.get();
        out.complete(v.typeId() == QMetaType::Bool && v.toBool());
    });
    return out;
}
}  // namespace

common::Deferred<bool> MethodChannelProxy::startProxy(int port, const std::vector<std::string>& bypass) {
    QStringList list;
    for (const auto& b : bypass) list.append(QString::fromStdString(b));
    return asBool(channel_.invokeMethod("StartProxy", QVariantMap{{"port", port}, {"bypassDomain", list}}));
}

common::Deferred<bool> MethodChannelProxy::stopProxy() { return asBool(channel_.invokeMethod("StopProxy")); }

common::Deferred<bool> Proxy::startProxy(std::int64_t port, const std::vector<std::string>& bypass) {
    if (port < 1 || port > 65535) return common::Deferred<bool>::ready(false);
    return platform_->startProxy(int(port), bypass);
}

common::Deferred<bool> Proxy::stopProxy() { return platform_->stopProxy(); }

Proxy* proxy() {
    static Proxy instance;
    return &instance;
}

}  // namespace app::proxy
