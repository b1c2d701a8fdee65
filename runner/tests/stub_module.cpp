// A stand-in for app.so: prints its entry arguments as one JSON line on standard output and,
// with ZV_STUB_QUIT set, ends the event loop at once.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>

// Prints the window's events on the channel "window_manager".
class WindowEventPrinter : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE QVariant handleCall(const QString&, const QVariant& arguments) {
        std::printf("[STUB] window %s\n", arguments.toString().toUtf8().constData());
        std::fflush(stdout);
        return {};
    }
};

// Prints the links the runner delivers on the channel "deep_links"; the link "zv-stub://take-window"
// makes the stub take the window over (listen on "window_manager") on the next turn of the loop.
class LinkPrinter : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE QVariant handleCall(const QString& method, const QVariant& arguments) {
        std::printf("[STUB] link %s\n", arguments.toString().toUtf8().constData());
        std::fflush(stdout);
        if (arguments.toString() == "zv-stub://take-window") {
            QTimer::singleShot(0, [] {
                auto* messenger = QCoreApplication::instance()->property("zvMessenger").value<QObject*>();
                QMetaObject::invokeMethod(
                    messenger, "setAppHandler", Q_ARG(QString, "window_manager"),
                    Q_ARG(QObject*, new WindowEventPrinter(QCoreApplication::instance())));
            });
        }
        return {};
    }
};

extern "C" __attribute__((visibility("default"))) int zv_app_main(int argc, char** argv) {
    QJsonArray args;
    for (int i = 1; i < argc; ++i) args.append(QString::fromUtf8(argv[i]));
    std::printf("[STUB] entry %s\n", QJsonDocument(args).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    if (auto* messenger = QCoreApplication::instance()->property("zvMessenger").value<QObject*>()) {
        QMetaObject::invokeMethod(messenger, "setAppHandler", Q_ARG(QString, "deep_links"),
                                  Q_ARG(QObject*, new LinkPrinter(QCoreApplication::instance())));
    }
    if (qEnvironmentVariableIsSet("ZV_STUB_QUIT")) QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    return 0;
}

#include "stub_module.moc"
