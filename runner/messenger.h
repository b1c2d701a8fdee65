#pragma once

// The in-process message channels between the app module and the runner's plug-ins. Both sides
// share only Qt: the app finds this object as the application's property "zvMessenger" and calls
// its invokable methods by name, so no C++ type crosses the module boundary.
//
// A call answers a map: {"ok": result} or {"error": text}.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>

namespace runner {

class Messenger : public QObject {
    Q_OBJECT
  public:
    using NativeHandler = std::function<QVariant(const QString& method, const QVariant& arguments)>;

    explicit Messenger(QObject* parent = nullptr);
    // The process's messenger, published on the application object.
    void publish();

    // App to plug-in.
    Q_INVOKABLE QVariantMap call(const QString& channel, const QString& method, const QVariant& arguments);
    // The app's receiver of a channel's calls from its plug-in: an object with the invokable
    // `QVariant handleCall(QString method, QVariant arguments)`.
    Q_INVOKABLE void setAppHandler(const QString& channel, QObject* handler);

    // Plug-in side.
    void setNativeHandler(const QString& channel, NativeHandler handler);
    // Plug-in to app; a channel the app does not listen on yet answers an error.
    QVariantMap callApp(const QString& channel, const QString& method, const QVariant& arguments = {});
    bool appListens(const QString& channel) const;

  signals:
    void appHandlerSet(const QString& channel);

  private:
    std::map<QString, NativeHandler> native_;
    std::map<QString, QPointer<QObject>> app_;
};

// What a native handler throws to answer an error.
struct ChannelError {
    QString message;
};

}  // namespace runner
