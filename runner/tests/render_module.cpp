// A stand-in module for the render pause: shows the main window with an endless animation and
// answers "pause" and "resume" on the app channel "render_test" through the app's `Render`.

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>

#include "app/system/channel.h"
#include "app/system/render.h"

extern "C" __attribute__((visibility("default"))) int zv_app_main(int, char**) {
    auto* window =
        qobject_cast<QQuickWindow*>(QCoreApplication::instance()->property("zvMainWindow").value<QObject*>());
    // A missing property, or one holding something other than a QQuickWindow, also ends up as null
    // here.
    if (!window) return 2;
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
    // Sets the visual parent: `anchors.fill: parent` in the QML resolves against it, and an item
    // outside the window's item tree is not drawn.
    item->setParentItem(window->contentItem());
    window->resize(400, 300);
    window->show();
    // Each call is answered with the paused state read after the command took its turn, so a
    // method name other than the two changes nothing and works as a plain query.
    app::system::MethodChannel(QStringLiteral("render_test"))
        .setMethodCallHandler([](const QString& method, const QVariant&) {
            if (method == "pause") app::system::render().pause();
            if (method == "resume") app::system::render().resume();
            return QVariant(app::system::render().paused());
        });
    // Printed last, once the window is shown and the handler set, so a reader that has seen this
    // line can start calling the channel.
    std::printf("[STUB] entry render\n");
    std::fflush(stdout);
    return 0;
}
