#include "app/system/channel.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <map>

namespace app::system {

namespace {

// Receives one channel's calls from the runner's messenger.
class Receiver : public QObject {
    Q_OBJECT
  public:
    Receiver(CallHandler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {}
    Q_INVOKABLE QVariant handleCall(const QString& method, const QVariant& arguments) {
        try {
            return handler_(method, arguments);
        } catch (const std::exception&) {
            return {};
        }
    }

  private:
    CallHandler handler_;
};

class MessengerBackend : public ChannelBackend {
  public:
    QVariant call(const QString& channel, const QString& method, const QVariant& arguments) override {
        QObject* messenger = find();
        if (!messenger) throw PlatformException("no plug-in on channel " + channel.toStdString());
        QVariantMap answer;
        if (!QMetaObject::invokeMethod(messenger, "call", Qt::DirectConnection,
                                       Q_RETURN_ARG(QVariantMap, answer), Q_ARG(QString, channel),
                                       Q_ARG(QString, method), Q_ARG(QVariant, arguments))) {
            throw PlatformException("the messenger refused a call on " + channel.toStdString());
        }
        if (answer.contains("error")) throw PlatformException(answer.value("error").toString().toStdString());
        return answer.value("ok");
    }
    void setHandler(const QString& channel, CallHandler handler) override {
        QObject* messenger = find();
        if (!messenger) return;
        auto& slot = receivers_[channel];
        delete slot;
        slot = new Receiver(std::move(handler), messenger);
        QMetaObject::invokeMethod(messenger, "setAppHandler", Qt::DirectConnection, Q_ARG(QString, channel),
                                  Q_ARG(QObject*, slot.data()));
    }

  private:
    static QObject* find() {
        auto* app = QCoreApplication::instance();
        return app ? app->property("zvMessenger").value<QObject*>() : nullptr;
    }
    std::map<QString, QPointer<Receiver>> receivers_;
};

ChannelBackend* override_ = nullptr;

}  // namespace

ChannelBackend& channelBackend() {
    static MessengerBackend messenger;
    return override_ ? *override_ : messenger;
}

void setChannelBackend(ChannelBackend* backend) { override_ = backend; }

common::Deferred<QVariant> MethodChannel::invokeMethod(const QString& method,
                                                       const QVariant& arguments) const {
    try {
        return common::Deferred<QVariant>::ready(channelBackend().call(name_, method, arguments));
    } catch (...) {
        return common::Deferred<QVariant>::failed(std::current_exception());
    }
}

common::Deferred<void> SerialOperations::enqueue(Operation operation) {
    common::Deferred<void> result;
    auto run = [operation = std::move(operation), result]() mutable {
        try {
            operation().forwardTo(result);
        } catch (...) {
            result.fail(std::current_exception());
        }
    };
    if (tail_) {
        tail_->onDone(std::move(run));
    } else {
        run();
    }
    // Failures stay with their caller; the queue only waits for the end.
    common::Deferred<void> done;
    result.onDone([this, done]() mutable {
        done.complete();
        if (tail_ && *tail_ == done) tail_.reset();
    });
    if (!done.done()) tail_ = done;
    return result;
}

common::Deferred<void> attempt(const std::function<void()>& f) {
    try {
        f();
        return common::Deferred<void>::ready();
    } catch (...) {
        return common::Deferred<void>::failed(std::current_exception());
    }
}

QVariant answerNow(const common::Deferred<QVariant>& answer) {
    if (!answer.done()) throw PlatformException("the plug-in did not answer");
    return answer.get();
}

void MethodChannel::setMethodCallHandler(CallHandler handler) const {
    channelBackend().setHandler(name_, std::move(handler));
}

}  // namespace app::system

#include "channel.moc"
