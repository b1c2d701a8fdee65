#pragma once

// The runner's plug-ins: the native halves of the app's channels. Each registers its handler on
// the messenger under its channel name when the host window registers the plug-ins, in the order
// of `PlugIns()`.

#include <QString>
#include <QVariant>

#include <functional>
#include <vector>

class QQuickWindow;
class QMenu;

namespace runner {
class Messenger;
}

namespace runner::plugins {

struct Registrar {
    Messenger& messenger;
    QQuickWindow& window;
    // The arguments the runner was started with, for the first app link.
    std::vector<QString> arguments;
};

struct PlugIn {
    const char* name;
    void (*registerWith)(Registrar&);
};

// The ten plug-ins in their registration order.
const std::vector<PlugIn>& PlugIns();

// Hands a later start's arguments to the deep-links plug-in.
void DeliverHandedOver(Messenger& messenger, const std::vector<QString>& arguments);
// Brings the main window back for a later start: shown, restored, raised and focused, whatever
// state it is in; once the app has set it up when it is still starting.
void ActivateWindow(QQuickWindow& window);

// What the probe reports of the tray: one map per menu entry, and the icon's state.
QVariantMap TrayDump();
// Runs the tray menu entry with this label; false when there is none.
bool TriggerTrayEntry(const QString& label);

// Texts in GVariant's text form, for gsettings.
QString GVariantString(const QString& text);
QString GVariantStringList(const QStringList& texts);

void RegisterDeepLinks(Registrar&);
void RegisterConnectivity(Registrar&);
void RegisterAccentColor(Registrar&);
void RegisterFileDialogs(Registrar&);
void RegisterSystemProxy(Registrar&);
void RegisterScreenGeometry(Registrar&);
void RegisterTray(Registrar&);
void RegisterUrlOpener(Registrar&);
void RegisterWifiSsid(Registrar&);
void RegisterWindowManagement(Registrar&);

}  // namespace runner::plugins
