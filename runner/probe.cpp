/*
 * Answers test requests over a local socket. StartProbe() opens it when the environment names one,
 * and each complete line a client sends goes through ProbeAnswer(), whose result is written back
 * on the same connection. ProbeAnswer() picks a branch by the start of the line and fills one map,
 * which becomes one line of compact JSON. The slots hold the host and the messenger by reference,
 * so both must outlive the server, which belongs to the given parent.
 */
#include "runner/probe.h"

#include <QApplication>
#include <QColor>
#include <QFileDialog>
#include <QImage>
#include <QJsonDocument>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>

#include "runner/host_window.h"
#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"

namespace runner {

namespace {
// The most bytes a client may have waiting without a newline, 65536.
constexpr int kMaxRequest = 64 * 1024;

// Calls itself for the children, so the tree nests as the items do. x and y are relative to the
// parent item; a place in the window is the sum along the path.
QVariantMap item(QQuickItem* i) {
    QVariantMap out{{"type", QString::fromLatin1(i->metaObject()->className())},
                    {"objectName", i->objectName()},
                    {"x", i->x()},
                    {"y", i->y()},
                    {"width", i->width()},
                    {"height", i->height()},
                    {"visible", i->isVisible()},
                    {"enabled", i->isEnabled()}};
    // An item without this property gives an invalid variant, and the key is left out.
    const QVariant text = i->property("text");
    if (text.isValid()) out["text"] = text.toString();
    // What a shape or a text is drawn in, for tests that check the screenshot against it.
    const QVariant color = i->property("color");
    // The type is checked because a property of this name may hold something other than a QColor.
    if (color.metaType() == QMetaType::fromType<QColor>())
        out["color"] = color.value<QColor>().name(QColor::HexArgb);
    QVariantList children;
    for (auto* c : i->childItems()) children.append(item(c));
    if (!children.isEmpty()) out["children"] = children;
    return out;
}
// The file dialogs on screen, each with the folder it shows and the text of its name field.
QVariantList fileDialogs() {
    QVariantList out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog || !dialog->isVisible()) continue;
        // The object name Qt's own dialog gives its field; without such a field the name stays
        // empty.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        out.append(QVariantMap{{"title", dialog->windowTitle()},
                               {"folder", dialog->directory().absolutePath()},
                               {"name", name ? name->text() : QString()}});
    }
    return out;
}
}  // namespace

QByteArray ProbeAnswer(HostWindow& host, Messenger& messenger, const QByteArray& request) {
    QQuickWindow* w = host.window();
    QVariantMap answer;
    const QByteArray line = request.trimmed();
    if (line == "dump") {
        const QRect g = w->geometry();
        answer = {{"window", QVariantMap{{"title", w->title()},
                                         {"x", g.x()},
                                         {"y", g.y()},
                                         {"width", g.width()},
                                         {"height", g.height()},
                                         {"devicePixelRatio", w->devicePixelRatio()},
                                         {"visible", w->isVisible()},
                                         {"sceneGraph", QQuickWindow::sceneGraphBackend() == "software" ? "software" : "hardware"}}},
                  {"tree", item(w->contentItem())},
                  {"tray", plugins::TrayDump()},
                  {"fileDialogs", fileDialogs()},
                  {"frames", host.frames()}};
    } else if (line.startsWith("grab ")) {
        const QString file = QString::fromUtf8(line.mid(5));
        const QImage image = w->grabWindow();
        // A null image is not saved: && stops before it.
        answer = {{"ok", !image.isNull() && image.save(file, "PNG")}};
    } else if (line.startsWith("call ") || line.startsWith("app ")) {
        // call|app <channel> <method> [JSON arguments]: to a plug-in, or to the app's receiver
        const bool toApp = line.startsWith("app ");
        const qsizetype skip = toApp ? 4 : 5;
        const QList<QByteArray> parts = line.mid(skip).split(' ');
        if (parts.size() < 2) return "{\"error\":\"call needs a channel and a method\"}\n";
        // Two names and the two spaces after them. In `call window_manager setSize {...}` that is
        // 14 + 7 + 2 = 23, so the JSON starts at 5 + 23 = 28. Cutting it from the line, not from
        // `parts`, keeps the spaces inside it.
        const qsizetype head = parts[0].size() + parts[1].size() + 2;
        const QByteArray json = line.mid(skip + head);
        // fromJson() takes an array or an object, not a bare value, so the argument is wrapped in
        // an array and taken out again. Malformed JSON ends up as an invalid QVariant.
        const QVariant args = json.isEmpty()
                                  ? QVariant()
                                  : QJsonDocument::fromJson("[" + json + "]").toVariant().toList().value(0);
        const QString channel = QString::fromUtf8(parts[0]), method = QString::fromUtf8(parts[1]);
        answer = toApp ? messenger.callApp(channel, method, args) : messenger.call(channel, method, args);
    } else if (line.startsWith("tray ")) {
        answer = {{"ok", plugins::TriggerTrayEntry(QString::fromUtf8(line.mid(5)))}};
    } else {
        answer = {{"error", "unknown request"}};
    }
    return QJsonDocument::fromVariant(answer).toJson(QJsonDocument::Compact) + '\n';
}

void StartProbe(HostWindow& host, Messenger& messenger, QObject* parent) {
    const QString path = qEnvironmentVariable("ZV_TEST_PROBE");
    if (path.isEmpty()) return;
    auto* server = new QLocalServer(parent);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a run that crashed would make listen() fail.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        Log("probe: cannot listen at " + path.toStdString());
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, &host, &messenger] {
        // One signal can stand for several waiting connections.
        while (QLocalSocket* s = server->nextPendingConnection()) {
            QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            QObject::connect(s, &QLocalSocket::readyRead, s, [s, &host, &messenger] {
                while (s->canReadLine()) s->write(ProbeAnswer(host, messenger, s->readLine()));
                // What is left here is an unfinished line; abort() drops the connection with it.
                if (s->bytesAvailable() > kMaxRequest) s->abort();
            });
        }
    });
    Log("probe: listening at " + path.toStdString());
}

}  // namespace runner
