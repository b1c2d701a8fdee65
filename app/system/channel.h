#pragma once

// The app's half of a plug-in's message channel. In the desktop runner the native halves sit in
// the same process behind the runner's messenger (the application's property "zvMessenger");
// without one (the headless host) every call fails with "no plug-in". Tests put a backend of
// their own in its place.

#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <stdexcept>

#include "app/common/deferred.h"

namespace app::system {

// A failure the native half reported.
class PlatformException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using CallHandler = std::function<QVariant(const QString& method, const QVariant& arguments)>;

class ChannelBackend {
  public:
    virtual ~ChannelBackend() = default;
    // The answer, or a PlatformException.
    virtual QVariant call(const QString& channel, const QString& method, const QVariant& arguments) = 0;
    // The receiver of the native half's calls on a channel (one per channel; a later one replaces it).
    virtual void setHandler(const QString& channel, CallHandler handler) = 0;
};

// The process's backend: the runner's messenger unless a test set another.
ChannelBackend& channelBackend();
// Replaces it (null restores the messenger's); for tests.
void setChannelBackend(ChannelBackend* backend);

// Runs asynchronous operations strictly one after another: each starts once every earlier one has
// ended, however it ended, and its own failure reaches only its caller.
class SerialOperations {
  public:
    using Operation = std::function<common::Deferred<void>()>;
    common::Deferred<void> enqueue(Operation operation);
    bool idle() const { return !tail_.has_value(); }

  private:
    std::optional<common::Deferred<void>> tail_;
};

// Runs `f` into a settled result: done, or failed with what it threw.
common::Deferred<void> attempt(const std::function<void()>& f);
// The answer of a call, which the in-process channel gives at once; an open one is the backend's
// fault and throws.
QVariant answerNow(const common::Deferred<QVariant>& answer);

class MethodChannel {
  public:
    explicit MethodChannel(QString name) : name_(std::move(name)) {}
    const QString& name() const { return name_; }
    common::Deferred<QVariant> invokeMethod(const QString& method, const QVariant& arguments = {}) const;
    void setMethodCallHandler(CallHandler handler) const;

  private:
    QString name_;
};

}  // namespace app::system
