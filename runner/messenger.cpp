/*
 * Routes calls by channel name through two maps, one for each direction. Plug-ins put functions in
 * the first, the app puts objects in the second, and a call finds its receiver by key. A missing
 * receiver comes back as an "error" entry, not as an exception.
 */
#include "runner/messenger.h"

#include <QCoreApplication>

namespace runner {

Messenger::Messenger(QObject* parent) : QObject(parent) {}

void Messenger::publish() {
    QCoreApplication::instance()->setProperty("zvMessenger", QVariant::fromValue<QObject*>(this));
}

QVariantMap Messenger::call(const QString& channel, const QString& method, const QVariant& arguments) {
    const auto it = native_.find(channel);
    if (it == native_.end()) return {{"error", "no plug-in on channel " + channel}};
    try {
        return {{"ok", it->second(method, arguments)}};
    } catch (const ChannelError& e) {
        return {{"error", e.message}};
    } catch (const std::exception& e) {
        return {{"error", QString::fromUtf8(e.what())}};
    }
}

void Messenger::setAppHandler(const QString& channel, QObject* handler) {
    app_[channel] = handler;
    // Comes after the map is filled, so a slot such as the deep-links flush can call the app at
    // once.
    emit appHandlerSet(channel);
}

void Messenger::setNativeHandler(const QString& channel, NativeHandler handler) {
    native_[channel] = std::move(handler);
}

bool Messenger::appListens(const QString& channel) const {
    const auto it = app_.find(channel);
    // The key stays when the receiver is destroyed; its QPointer then turns null and the channel
    // counts as not listened on.
    return it != app_.end() && it->second;
}

QVariantMap Messenger::callApp(const QString& channel, const QString& method, const QVariant& arguments) {
    const auto it = app_.find(channel);
    if (it == app_.end() || !it->second) return {{"error", "the app does not listen on " + channel}};
    QVariant result;
    if (!QMetaObject::invokeMethod(it->second, "handleCall", Qt::DirectConnection,
                                   Q_RETURN_ARG(QVariant, result), Q_ARG(QString, method),
                                   Q_ARG(QVariant, arguments))) {
        return {{"error", "the app's receiver on " + channel + " cannot take calls"}};
    }
    return {{"ok", result}};
}

}  // namespace runner
