// A bare Qt Quick window with a running animation and a tray icon, the reference of the runner's
// benchmark. Prints "first_frame" at its first frame; on SIGUSR1 hides the window, stops drawing
// as the hidden app does, trims the heap and prints "hidden".

#include <QApplication>
#include <QMenu>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {
// Builds the window, its scene and the tray icon, then lets the Qt event loop drive two reports on
// stdout: one for the first swapped frame, one for each hide request. The signal handler only
// writes a byte into a socket pair, and a notifier on the other end does the hiding from the event
// loop. The pair therefore has to exist before the handler is installed.
int gSignalPipe[2];
// write is async-signal-safe; Qt calls and printf are not, so they stay out of the handler.
void OnSignal(int) { (void)!::write(gSignalPipe[1], "x", 1); }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: runner_bare_host ICON\n");
        return 2;
    }
    QApplication app(argc, argv);
    QQuickWindow window;
    window.setTitle("bare-host");
    window.resize(680, 580);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(import QtQuick
Rectangle {
    anchors.fill: parent
    color: "#f4f2f7"
    Rectangle {
        width: 80; height: 80; radius: 40; color: "#5b6cf0"; anchors.centerIn: parent
        RotationAnimation on rotation { from: 0; to: 360; duration: 2000; loops: Animation.Infinite }
    }
})",
                      QUrl());
    // create() gives null when the QML fails to compile, hence the check before root is used.
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    // The visual parent makes the item part of the window's scene, and is what anchors.fill in the
    // QML refers to.
    root->setParentItem(window.contentItem());
    root->setSize(window.size());
    QSystemTrayIcon tray(QIcon(QString::fromLocal8Bit(argv[1])));
    QMenu menu;
    menu.addAction("Show", [&window] { window.show(); });
    menu.addAction("Exit", &app, &QApplication::quit);
    tray.setContextMenu(&menu);
    tray.show();
    // The endless animation keeps swapping frames, so the connection has to end itself after the
    // first.
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [] {
            std::printf("first_frame\n");
            std::fflush(stdout);
        },
        Qt::SingleShotConnection);
    window.show();

    ::socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalPipe);
    QSocketNotifier hideRequest(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&hideRequest, &QSocketNotifier::activated, [&] {
        char c;
        (void)!::read(gSignalPipe[0], &c, 1);
        window.hide();
        window.releaseResources();
        ::malloc_trim(0);
        std::printf("hidden\n");
        std::fflush(stdout);
    });
    ::signal(SIGUSR1, OnSignal);
    return app.exec();
}
