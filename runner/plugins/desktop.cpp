// The small desktop plug-ins: network connectivity, the accent colour, file dialogs, screen
// geometry and opening URLs in other programs.

#include <QCursor>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QNetworkInformation>
#include <QPalette>
#include <QScreen>
#include <QUrl>

#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"

namespace runner::plugins {

namespace {
QVariantList connectionKinds() {
    auto* info = QNetworkInformation::instance();
    // Without a loaded backend there is no instance, and the app gets "other" rather than "none",
    // so a missing backend does not look like being offline.
    if (!info) return {QStringLiteral("other")};
    // Comes before the medium, since a disconnected machine must answer "none" whatever medium is
    // reported. An unknown reachability falls through to the switch.
    if (info->reachability() == QNetworkInformation::Reachability::Disconnected)
        return {QStringLiteral("none")};
    switch (info->transportMedium()) {
        case QNetworkInformation::TransportMedium::WiFi:
            return {QStringLiteral("wifi")};
        case QNetworkInformation::TransportMedium::Ethernet:
            return {QStringLiteral("ethernet")};
        case QNetworkInformation::TransportMedium::Cellular:
            return {QStringLiteral("mobile")};
        case QNetworkInformation::TransportMedium::Bluetooth:
            return {QStringLiteral("bluetooth")};
        default:
            return {QStringLiteral("other")};
    }
}

QVariantMap point(QPoint p) { return {{"x", p.x()}, {"y", p.y()}}; }
QVariantMap size(QSize s) { return {{"width", s.width()}, {"height", s.height()}}; }

// Sizes and positions are in Qt's device-independent pixels. The "visible" entries leave out space
// the desktop reserves, such as panels. The screen's name serves as the id too.
QVariantMap display(QScreen* s) {
    return {{"id", s->name()},
            {"name", s->name()},
            {"size", size(s->geometry().size())},
            {"visiblePosition", point(s->availableGeometry().topLeft())},
            {"visibleSize", size(s->availableGeometry().size())},
            {"scaleFactor", s->devicePixelRatio()}};
}
}  // namespace

void RegisterConnectivity(Registrar& r) {
    // Must run before `instance()` is asked for below, which stays null until a backend is loaded.
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability |
                                                    QNetworkInformation::Feature::TransportMedium)) {
        Log("network connectivity: no backend, reporting other");
    }
    Messenger& messenger = r.messenger;
    if (auto* info = QNetworkInformation::instance()) {
        // The answer is dropped: when the app does not listen yet, the change is not kept for it,
        // and it learns the current state by calling "check".
        auto changed = [&messenger] {
            messenger.callApp(QStringLiteral("connectivity"), QStringLiteral("onChanged"), connectionKinds());
        };
        // The messenger is the context object, so the connection ends with it and the captured
        // reference is not used afterwards.
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, &messenger, changed);
        QObject::connect(info, &QNetworkInformation::transportMediumChanged, &messenger, changed);
    }
    messenger.setNativeHandler(QStringLiteral("connectivity"), [](const QString& method, const QVariant&) {
        if (method == "check") return QVariant(connectionKinds());
        throw ChannelError{"unknown method " + method};
    });
}

void RegisterAccentColor(Registrar& r) {
    r.messenger.setNativeHandler(QStringLiteral("accent_color"), [](const QString& method, const QVariant&) {
        if (method == "getAccentColor") {
            // `rgba()` is an unsigned 32-bit 0xAARRGGBB value. The 64-bit integer keeps it
            // positive: opaque red, 0xffff0000, arrives as 4294901760, where a signed 32-bit
            // integer would turn negative.
            return QVariant(qint64(QGuiApplication::palette().color(QPalette::Highlight).rgba()));
        }
        throw ChannelError{"unknown method " + method};
    });
}

namespace {
// The folder a dialog opens in: the asked one, or the nearest folder above it that exists. Given a
// path that is no folder, the dialog would open in its parent with its last part as the file name.
QString StartFolder(const QString& folder) {
    // An empty request stays empty and leaves the choice of folder to the dialog.
    if (folder.isEmpty()) return folder;
    QFileInfo at(folder);
    // Climbs one level per round. For /home/a/x/y where only /home/a exists, it tries /home/a/x,
    // then /home/a, and returns that.
    while (!at.isDir()) {
        const QString up = at.absolutePath();
        // The root is its own parent, so without this check a path with no existing folder above
        // it would loop forever.
        if (up == at.absoluteFilePath()) return QString();
        at = QFileInfo(up);
    }
    return at.absoluteFilePath();
}
}  // namespace

void RegisterFileDialogs(Registrar& r) {
    r.messenger.setNativeHandler(
        QStringLiteral("file_dialogs"), [](const QString& method, const QVariant& args) {
            const auto map = args.toMap();
            const QString folder = StartFolder(map.value("initialDirectory").toString());
            if (method == "openFile") {
                const QString filter = map.value("images").toBool()
                                           ? QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif *.webp)")
                                           : QString();
                // The static dialog functions return only when the user has closed the dialog, so
                // the app's call waits that long for its answer.
                const QString path = QFileDialog::getOpenFileName(nullptr, QString(), folder, filter);
                // A cancelled dialog gives an empty path, which is answered as a null value and
                // not as an error.
                return path.isEmpty() ? QVariant() : QVariant(path);
            }
            if (method == "saveFile") {
                const QString suggested = map.value("suggestedName").toString();
                // With folder /home/a and name b.txt the dialog starts at /home/a/b.txt; without a
                // folder the bare name is passed.
                const QString path = QFileDialog::getSaveFileName(
                    nullptr, QString(), folder.isEmpty() ? suggested : folder + "/" + suggested);
                if (path.isEmpty()) return QVariant();
                // Without a "data" entry only the place is chosen and nothing is written here.
                // With one, the file's old content is replaced.
                if (map.contains("data")) {
                    QFile file(path);
                    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                        file.write(map.value("data").toByteArray()) < 0) {
                        throw ChannelError{"cannot write " + path + ": " + file.errorString()};
                    }
                }
                return QVariant(QUrl::fromLocalFile(path).toString());
            }
            throw ChannelError{"unknown method " + method};
        });
}

void RegisterScreenGeometry(Registrar& r) {
    r.messenger.setNativeHandler(QStringLiteral("screen_geometry"),
                                 [](const QString& method, const QVariant&) {
                                     if (method == "getAllDisplays") {
                                         QVariantList list;
                                         for (auto* s : QGuiApplication::screens()) list.append(display(s));
                                         return QVariant(list);
                                     }
                                     if (method == "getPrimaryDisplay")
                                         return QVariant(display(QGuiApplication::primaryScreen()));
                                     if (method == "getCursorScreenPoint")
                                         return QVariant(point(QCursor::pos()));
                                     throw ChannelError{"unknown method " + method};
                                 });
}

void RegisterUrlOpener(Registrar& r) {
    r.messenger.setNativeHandler(
        QStringLiteral("url_opener"), [](const QString& method, const QVariant& args) {
            // Answers the result of `openUrl` as true or false; a failed launch is not a channel
            // error.
            if (method == "launch")
                return QVariant(QDesktopServices::openUrl(QUrl(args.toMap().value("url").toString())));
            throw ChannelError{"unknown method " + method};
        });
}

}  // namespace runner::plugins
