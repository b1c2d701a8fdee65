#include "runner/desktop_theme.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>

#include <sys/prctl.h>

#include <csignal>

#include "runner/log.h"
#include "runner/messenger.h"

namespace runner {

namespace {
const QString kThemeChannel = QStringLiteral("desktop_theme");
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kGnomeSchema = QStringLiteral("org.gnome.desktop.interface");
// Past these the desktop counts as having no portal, or no GNOME setting.
constexpr int kPortalTimeoutMs = 2000;
constexpr int kGSettingsTimeoutMs = 3000;

// The value inside a reply's variants (Read wraps it twice).
QVariant unwrap(QVariant v) {
    for (int depth = 0;
         depth < 4 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth) {
        v = v.value<QDBusVariant>().variant();
    }
    return v;
}

std::optional<QString> brightnessOfPortalValue(const QVariant& v) {
    bool ok = false;
    const unsigned value = v.toUInt(&ok);
    if (!ok) return std::nullopt;
    return BrightnessOfPortal(value);
}
}  // namespace

std::optional<QString> BrightnessOfPortal(unsigned value) {
    switch (value) {
        case 1:
            return QStringLiteral("dark");
        case 0:
        case 2:
            return QStringLiteral("light");
        default:
            return std::nullopt;
    }
}

std::optional<QString> BrightnessOfGnome(const QString& text) {
    QString value = text.trimmed();
    if (value.startsWith(kColorScheme + ':')) value = value.mid(kColorScheme.size() + 1).trimmed();
    if (value.size() >= 2 && value.startsWith('\'') && value.endsWith('\''))
        value = value.mid(1, value.size() - 2);
    if (value == "prefer-dark") return QStringLiteral("dark");
    if (value == "default" || value == "prefer-light") return QStringLiteral("light");
    return std::nullopt;
}

DesktopTheme::DesktopTheme(Messenger& messenger, QObject* parent) : QObject(parent), messenger_(messenger) {
    messenger_.setNativeHandler(kThemeChannel, [this](const QString& method, const QVariant&) -> QVariant {
        if (method == "getBrightness") return brightness_;
        throw ChannelError{"unknown method " + method};
    });
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        Log("desktop theme: no session bus, so no portal; asking gsettings");
        readGnome();
        return;
    }
    if (!bus.connect(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"), this,
                     SLOT(onSettingChanged(QDBusMessage)))) {
        Log("desktop theme: cannot follow the portal's changes: " + bus.lastError().message().toStdString());
    }
    readPortal("ReadOne");
}

DesktopTheme::~DesktopTheme() {
    if (monitor_) {
        monitor_->disconnect(this);
        monitor_->kill();
        monitor_->waitForFinished(3000);
    }
}

void DesktopTheme::readPortal(const char* method) {
    // Read before the app starts, so that it opens in the desktop's brightness; bounded, so a
    // portal that hangs costs a moment, not the start.
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings,
                                                       QString::fromLatin1(method));
    call << kAppearance << kColorScheme;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kPortalTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        if (const auto b = brightnessOfPortalValue(unwrap(reply.arguments().first()))) {
            set(*b, "portal");
            return;
        }
        Log("desktop theme: the portal's colour scheme is no number it defines; asking gsettings");
        readGnome();
        return;
    }
    // Portals before version 2 of the interface have Read only.
    if (qstrcmp(method, "ReadOne") == 0 && reply.errorName() == "org.freedesktop.DBus.Error.UnknownMethod") {
        readPortal("Read");
        return;
    }
    Log("desktop theme: no portal colour scheme (" + reply.errorName().toStdString() + "); asking gsettings");
    readGnome();
}

void DesktopTheme::onSettingChanged(const QDBusMessage& signal) {
    const QVariantList args = signal.arguments();
    if (args.size() < 3 || args[0].toString() != kAppearance || args[1].toString() != kColorScheme) return;
    if (const auto b = brightnessOfPortalValue(unwrap(args[2]))) set(*b, "portal");
}

void DesktopTheme::readGnome() {
    if (monitor_) return;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (program.isEmpty()) {
        Log("desktop theme: no portal and no gsettings; staying light");
        return;
    }
    // The current value first (before the app starts, bounded), then every change.
    QProcess get;
    get.setProgram(program);
    get.setArguments({QStringLiteral("get"), kGnomeSchema, kColorScheme});
    get.start();
    if (!get.waitForStarted(kGSettingsTimeoutMs)) {
        Log("desktop theme: gsettings cannot run; staying light");
        return;
    }
    const bool ended = get.waitForFinished(kGSettingsTimeoutMs);
    if (!ended) get.kill(), get.waitForFinished();
    const auto b = BrightnessOfGnome(QString::fromUtf8(get.readAllStandardOutput()));
    if (!ended || get.exitStatus() != QProcess::NormalExit || get.exitCode() != 0 || !b) {
        Log("desktop theme: no portal and no GNOME colour scheme; staying light");
        return;
    }
    set(*b, "gsettings");
    monitor_ = new QProcess(this);
    monitor_->setProgram(program);
    monitor_->setArguments({QStringLiteral("monitor"), kGnomeSchema, kColorScheme});
    // A runner that ends without unwinding (its display went away) takes the monitor along.
    monitor_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    connect(monitor_, &QProcess::readyReadStandardOutput, this, [this] {
        while (monitor_->canReadLine()) {
            if (const auto next = BrightnessOfGnome(QString::fromUtf8(monitor_->readLine())))
                set(*next, "gsettings");
        }
    });
    connect(monitor_, &QProcess::finished, this,
            [] { Log("desktop theme: gsettings monitor ended; the colour scheme is no longer followed"); });
    monitor_->start();
}

void DesktopTheme::set(const QString& brightness, const char* source) {
    if (brightness == brightness_ && reported_) return;
    const bool changed = brightness != brightness_;
    brightness_ = brightness;
    if (!reported_ || changed) Log("desktop theme: " + brightness.toStdString() + " (" + source + ")");
    reported_ = true;
    if (changed && messenger_.appListens(kThemeChannel))
        messenger_.callApp(kThemeChannel, QStringLiteral("onBrightnessChanged"), brightness_);
}

}  // namespace runner
