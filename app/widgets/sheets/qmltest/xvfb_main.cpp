// The kit's sheets under a private X server with real pointer and key input from xdotool: the same
// set-up as the offscreen runner, plus `realInput`. Skips (exit 77) without Xvfb or xdotool.
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <cstdio>

#include "app/common/xvfb_test_support.h"
#include "app/widgets/sheets/qmltest/setup.h"

namespace {

// Real X input at an item's place: each call returns once xdotool has sent it (and X has synced).
class RealInput : public QObject {
    Q_OBJECT

  public:
    explicit RealInput(QString display) : display_(std::move(display)) {}
    Q_INVOKABLE bool move(QQuickItem* item, double x, double y) {
        const QPointF p = screenPoint(item, x, y);
        return run({"mousemove", "--sync", QString::number(int(p.x())), QString::number(int(p.y()))});
    }
    Q_INVOKABLE bool press(QQuickItem* item, double x, double y, int button = 1) {
        return move(item, x, y) && run({"mousedown", QString::number(button)});
    }
    Q_INVOKABLE bool release(int button = 1) { return run({"mouseup", QString::number(button)}); }
    Q_INVOKABLE bool click(QQuickItem* item, double x, double y, int button = 1) {
        return move(item, x, y) && run({"click", QString::number(button)});
    }
    Q_INVOKABLE bool type(const QString& text) { return run({"type", "--delay", "5", text}); }
    Q_INVOKABLE bool key(const QString& keys) { return run({"key", keys}); }

  private:
    static QPointF screenPoint(QQuickItem* item, double x, double y) {
        return item ? item->mapToGlobal(QPointF(x, y)) : QPointF(x, y);
    }
    bool run(const QStringList& args) {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        p.setProcessEnvironment(env);
        p.start("xdotool", args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    QString display_;
};

}  // namespace

// Starts the server without an application object (Quick Test makes its own GUI one): blocking
// waits only. The server ends with its last client, this process's connection.
QString startXvfb() {
    auto* server = new QProcess;
    server->start("Xvfb", {"-displayfd", "1", "-terminate", "-nolisten", "tcp", "-r", "-screen", "0", "640x480x24"});
    if (!server->waitForStarted(10000)) return {};
    QByteArray line;
    while (!line.contains('\n')) {
        if (!server->waitForReadyRead(30000)) return {};
        line += server->readAllStandardOutput();
    }
    return ":" + QString::fromLatin1(line.trimmed());
}

int main(int argc, char** argv) {
    if (!app::common::Installed("Xvfb") || !app::common::Installed("xdotool")) {
        std::puts("Xvfb or xdotool is not installed: skipped");
        return 77;
    }
    const QString display = startXvfb();
    if (display.size() < 2) {
        std::puts("no X server could start: skipped");
        return 77;
    }
    qputenv("DISPLAY", display.toLatin1());
    // No session bus: one started on demand for this display would hold a connection to the
    // server, which then never ends, and neither would the bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    qputenv("QT_QPA_PLATFORM", "xcb");
    RealInput input(display);
    app::widgets::sheets::testing::Setup setup;
    setup.contextProperties.insert("realInput", QVariant::fromValue(static_cast<QObject*>(&input)));
    return quick_test_main_with_setup(argc, argv, "app_widgets_sheets_xvfb", nullptr, &setup);
}

#include "xvfb_main.moc"
