#pragma once

// For tests: the application object that Qt's event loop needs, and waiting for a future while the
// loop runs (the schedulers continue on this thread).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QTimer>

#include <chrono>
#include <stdexcept>

namespace app::common {

inline QCoreApplication& TestApp() {
    static int argc = 1;
    static char name[] = "app_common_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop for `time`.
inline void Spin(std::chrono::milliseconds time) {
    TestApp();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < time.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs the event loop until `done` holds; false when it still does not after a minute.
template <class F>
bool SpinUntil(F done) {
    TestApp();
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the event loop until the future is done, then returns its value (or raises its error).
template <class T>
T Await(QFuture<T> future, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    TestApp();
    QElapsedTimer clock;
    clock.start();
    while (!future.isFinished()) {
        if (clock.elapsed() > limit.count()) throw std::runtime_error("timed out waiting for a future");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if constexpr (std::is_void_v<T>) {
        future.waitForFinished();
    } else {
        return future.result();
    }
}

// Runs the application's loop and ends it at once, as a host's exit does: `aboutToQuit` is emitted.
inline void RunLoopToQuit() {
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

}  // namespace app::common
