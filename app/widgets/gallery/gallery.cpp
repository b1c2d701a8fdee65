// The kit's gallery: every component in the three looks and three text scales. With
// --screenshot FILE it draws one frame into FILE and exits.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include "app/widgets/quick_items.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    app::widgets::registerWidgetsQml();
    const QStringList args = app.arguments();
    QString shot;
    if (int i = args.indexOf("--screenshot"); i >= 0 && i + 1 < args.size()) shot = args[i + 1];
    QQmlApplicationEngine engine;
    engine.load(QUrl::fromLocalFile(ZV_GALLERY_QML));
    if (engine.rootObjects().isEmpty()) return 1;
    if (!shot.isEmpty()) {
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        QTimer::singleShot(500, [window, shot] { QCoreApplication::exit(window->grabWindow().save(shot) ? 0 : 2); });
    }
    return app.exec();
}
