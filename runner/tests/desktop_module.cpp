// A stand-in module that runs the app's desktop services in the real runner: an endless animation
// with "pause", "resume" and "quit" on the app channel "render_test" through the app's `Render`, and,
// with ZV_STUB_WINDOW_PROPS ("width,height,left,top"; "none" for an absent corner), the app's
// `Window` set up from that stored geometry and shown.

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>
#include <cstdlib>

#include "app/system/channel.h"
#include "app/system/render.h"
#include "app/system/window.h"

// Builds the scene, shows the window by one of two routes, then opens the control channel. It
// returns 0 with the scene still in place, because the animation advances in an event loop that
// this function does not run; 2 means no main window, 3 QML that gave no item, 4 a failed window
// init.
extern "C" __attribute__((visibility("default"))) int zv_app_main(int, char**) {
    auto* window =
        qobject_cast<QQuickWindow*>(QCoreApplication::instance()->property("zvMainWindow").value<QObject*>());
    if (!window) return 2;
    // Owned by the window, so the engine outlives this function as the running scene requires; the
    // component is needed only to create the item and may go at return.
    auto* engine = new QQmlEngine(window);
    QQmlComponent component(engine);
    component.setData(R"(
        import QtQuick
        Rectangle {
            anchors.fill: parent
            color: "#202840"
            Rectangle {
                width: 120; height: 120; color: "orange"; anchors.centerIn: parent
                RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite }
            }
        })",
                      QUrl());
    auto* item = qobject_cast<QQuickItem*>(component.create());
    if (!item) {
        std::printf("[STUB] %s\n", component.errorString().toUtf8().constData());
        return 3;
    }
    item->setParentItem(window->contentItem());
    if (qEnvironmentVariableIsSet("ZV_STUB_WINDOW_PROPS")) {
        const QStringList v = qEnvironmentVariable("ZV_STUB_WINDOW_PROPS").split(',');
        // A field missing from the list reads as an empty string and so as 0, not as absent:
        // "800,600,none,40" gives no left and a top of 40, while "800,600" gives 0 for both
        // corners.
        auto number = [&](int i) { return std::strtod(v.value(i).toLatin1().constData(), nullptr); };
        auto corner = [&](int i) {
            return v.value(i) == "none" ? std::nullopt : std::optional<double>(number(i));
        };
        app::models::WindowProps props;
        props.width = number(0);
        props.height = number(1);
        props.left = corner(2);
        props.top = corner(3);
        auto init = app::system::window().init(props);
        if (init.failedAlready()) return 4;
        app::system::window().show();
    } else {
        window->resize(400, 300);
        window->show();
    }
    app::system::MethodChannel(QStringLiteral("render_test"))
        .setMethodCallHandler([](const QString& method, const QVariant&) {
            if (method == "pause") app::system::render().pause();
            if (method == "resume") app::system::render().resume();
            // Queued, so that the handler returns its reply before the loop handles the quit.
            if (method == "quit") QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
            return QVariant(app::system::render().paused());
        });
    std::printf("[STUB] entry render\n");
    // Standard output into a pipe is block-buffered, so without the flush a test waiting for this
    // line could wait on.
    std::fflush(stdout);
    return 0;
}
