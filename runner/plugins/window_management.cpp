// Window management: the app's control of the main window (size, place, states, visibility,
// close), and the window's events on the app's channel "window_manager" as "onEvent" with the
// event's name. With prevent-close on, closing reports "close" instead of closing. A later start
// brings the window back through `ActivateWindow`, reported as "show" when it was hidden.

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QWindowStateChangeEvent>

#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"

namespace runner::plugins {

namespace {
const QString kWindowChannel = QStringLiteral("window_manager");

// Watches the window through an event filter and holds the two flags that handle(),
// ActivateWindow() and the registration share. It is a child of the window, so the window deletes
// it.
class WindowEvents : public QObject {
  public:
    WindowEvents(QQuickWindow& window, Messenger& messenger)
        : QObject(&window), window_(window), messenger_(messenger) {
        window.installEventFilter(this);
    }
    bool preventClose = false;
    // Whether the app has set a receiver on the channel; ActivateWindow() takes this as the sign
    // that the app has taken the window over.
    bool appListens() const { return messenger_.appListens(kWindowChannel); }

    // A later start asked for the window before the app had taken it over.
    bool activationPending = false;

    // Without a receiver the event is dropped, not queued.
    void report(const char* event) {
        if (messenger_.appListens(kWindowChannel)) {
            messenger_.callApp(kWindowChannel, QStringLiteral("onEvent"), QString::fromLatin1(event));
        }
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched != &window_) return false;
        switch (e->type()) {
            case QEvent::Close:
                // ignore() keeps the window open, and returning true keeps the event from the
                // window itself.
                if (preventClose) {
                    e->ignore();
                    report("close");
                    return true;
                }
                // The app ends with its window.
                QCoreApplication::quit();
                return false;
            case QEvent::Move:
                report("move");
                break;
            case QEvent::Resize:
                report("resize");
                break;
            case QEvent::FocusIn:
                report("focus");
                break;
            case QEvent::FocusOut:
                report("blur");
                break;
            case QEvent::WindowStateChange: {
                const auto s = window_.windowStates();
                // The event comes after the change: the window has the new states and the event
                // the old ones.
                const auto was = static_cast<QWindowStateChangeEvent*>(e)->oldState();
                // The order decides when several flags fit. Minimising a maximised window can
                // leave both flags set and reports "minimize"; going from full screen straight to
                // maximised reports "maximize", and "leave-full-screen" is left for a window that
                // ends up plain.
                report(s & Qt::WindowMinimized      ? "minimize"
                       : s & Qt::WindowMaximized    ? "maximize"
                       : s & Qt::WindowFullScreen   ? "enter-full-screen"
                       : was & Qt::WindowFullScreen ? "leave-full-screen"
                       : was & Qt::WindowMaximized  ? "unmaximize"
                                                    : "restore");
                break;
            }
            default:
                break;
        }
        // The other events are just watched; returning false lets the window handle them as usual.
        return false;
    }

  private:
    QQuickWindow& window_;
    Messenger& messenger_;
};

// Gives the free functions the watcher: set by RegisterWindowManagement(), null before that and
// again once the window has deleted it.
WindowEvents* windowEvents = nullptr;

void bringBack(QQuickWindow& window) {
    // Both are read before the steps below change them, since the log line and the final report
    // tell what the window was.
    const bool hidden = !window.isVisible();
    const Qt::WindowStates states = window.windowStates();
    // Hidden to the tray it has no taskbar entry; back on screen it has one again.
    if (hidden && (window.flags() & Qt::Tool)) window.setFlag(Qt::Tool, false);
    // Clears just this bit, so a window both minimised and maximised keeps its maximised state.
    if (states & Qt::WindowMinimized) window.setWindowStates(states & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.requestActivate();
    Log(std::string("window brought back (") +
        (hidden                         ? "was hidden"
         : states & Qt::WindowMinimized ? "was minimised"
                                        : "was shown") +
        ")");
    // The event filter has no case for showing, so "show" is sent from here; a window that was
    // merely minimised reports through its state change.
    if (hidden && windowEvents) windowEvents->report("show");
}

QScreen* screenUnderCursor() {
    // screenAt() is null when the point lies on no screen.
    if (auto* s = QGuiApplication::screenAt(QCursor::pos())) return s;
    return QGuiApplication::primaryScreen();
}

void setFlag(QQuickWindow& w, Qt::WindowType flag, bool on) {
    // Remembered before the change so that a hidden window stays hidden.
    const bool visible = w.isVisible();
    w.setFlag(flag, on);
    // Changing flags of a shown X11 window unmaps it.
    if (visible && !w.isVisible()) w.show();
}

// Runs one call of the app by its name. Arguments are read by key, and a missing one counts as
// false, 0 or an empty text; `{}` is the answer of a method with no result.
QVariant handle(QQuickWindow& w, WindowEvents& events, const QString& method, const QVariantMap& a) {
    if (method == "ensureInitialized") return {};
    if (method == "setTitleBarStyle") {
        setFlag(w, Qt::FramelessWindowHint, a.value("titleBarStyle").toString() == "hidden");
        return {};
    }
    if (method == "setMaximizable") {
        setFlag(w, Qt::WindowMaximizeButtonHint, a.value("isMaximizable").toBool());
        return {};
    }
    if (method == "setPreventClose") {
        events.preventClose = a.value("isPreventClose").toBool();
        return {};
    }
    if (method == "isPreventClose") return events.preventClose;
    if (method == "setMinimumSize") {
        w.setMinimumSize(QSize(a.value("width").toInt(), a.value("height").toInt()));
        return {};
    }
    if (method == "setSize") {
        w.resize(a.value("width").toInt(), a.value("height").toInt());
        return {};
    }
    if (method == "center") {
        // The available area leaves out panels. On 1920x1200 without one, its centre is (959,
        // 599), and a 680x580 window gets its corner at (620, 310).
        const QRect area = screenUnderCursor()->availableGeometry();
        QRect frame(QPoint(), w.size());
        frame.moveCenter(area.center());
        w.setPosition(frame.topLeft());
        return {};
    }
    if (method == "setPosition") {
        // Fractions go to the nearest pixel, 99.6 to 100.
        w.setPosition(qRound(a.value("x").toDouble()), qRound(a.value("y").toDouble()));
        return {};
    }
    if (method == "getBounds") {
        const QRect g = w.geometry();
        return QVariantMap{{"x", g.x()}, {"y", g.y()}, {"width", g.width()}, {"height", g.height()}};
    }
    if (method == "show") {
        w.show();
        return {};
    }
    if (method == "focus") {
        w.raise();
        w.requestActivate();
        return {};
    }
    if (method == "hide") {
        w.hide();
        return {};
    }
    if (method == "isVisible") return w.isVisible();
    if (method == "setSkipTaskbar") {
        // A tool window has no taskbar entry.
        setFlag(w, Qt::Tool, a.value("isSkipTaskbar").toBool());
        return {};
    }
    if (method == "isMaximized") return bool(w.windowStates() & Qt::WindowMaximized);
    if (method == "isFullScreen") return bool(w.windowStates() & Qt::WindowFullScreen);
    if (method == "isMinimized") return bool(w.windowStates() & Qt::WindowMinimized);
    if (method == "setFullScreen") {
        w.setWindowState(a.value("isFullScreen").toBool() ? Qt::WindowFullScreen : Qt::WindowNoState);
        return {};
    }
    if (method == "maximize") {
        w.showMaximized();
        return {};
    }
    if (method == "unmaximize" || method == "restore") {
        // showNormal() would bring a hidden window on screen, so there just the state is changed.
        if (w.isVisible())
            w.showNormal();
        else
            w.setWindowState(Qt::WindowNoState);
        return {};
    }
    if (method == "minimize") {
        w.showMinimized();
        return {};
    }
    if (method == "isAlwaysOnTop") return bool(w.flags() & Qt::WindowStaysOnTopHint);
    if (method == "setAlwaysOnTop") {
        setFlag(w, Qt::WindowStaysOnTopHint, a.value("isAlwaysOnTop").toBool());
        return {};
    }
    if (method == "startDragging") {
        w.startSystemMove();
        return {};
    }
    if (method == "close") {
        // Passes through the Close case of the event filter, so prevent-close applies.
        w.close();
        return {};
    }
    if (method == "destroy") {
        // Must come before close(), whose Close event reads the flag; left on, the window would
        // stay open and the app would just get "close" again.
        events.preventClose = false;
        w.close();
        return {};
    }
    throw ChannelError{"unknown method " + method};
}
}  // namespace

void RegisterWindowManagement(Registrar& r) {
    QQuickWindow& window = r.window;
    auto* events = new WindowEvents(window, r.messenger);
    windowEvents = events;
    // Keeps ActivateWindow() and bringBack() from using the watcher after the window has deleted
    // it.
    QObject::connect(events, &QObject::destroyed, [] { windowEvents = nullptr; });
    // A start handed over while the app was still starting shows the window once the app has
    // set it up, even when it starts silently.
    QObject::connect(&r.messenger, &Messenger::appHandlerSet, events,
                     [&window, events](const QString& channel) {
                         // The signal comes with the channel's name, and other channels do not
                         // count. Clearing the flag before bringing the window back makes an early
                         // start count once, even if the receiver is set again.
                         if (channel != kWindowChannel || !events->activationPending) return;
                         events->activationPending = false;
                         bringBack(window);
                     });
    // The handler keeps a reference and a plain pointer, so calls may come only while the window
    // lives.
    r.messenger.setNativeHandler(kWindowChannel,
                                 [&window, events](const QString& method, const QVariant& args) {
                                     return handle(window, *events, method, args.toMap());
                                 });
}

void ActivateWindow(QQuickWindow& window) {
    // Several early starts fold into the one flag. Without a registered watcher there is nobody to
    // wait for, and the window comes up at once.
    if (windowEvents && !windowEvents->appListens()) {
        Log("hand-over: the app is still starting; its window comes up once it is ready");
        windowEvents->activationPending = true;
        return;
    }
    bringBack(window);
}

}  // namespace runner::plugins
