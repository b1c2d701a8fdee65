/*
 * Lists the plug-ins in a table that is built on the first call and then kept. `HostWindow` walks
 * it from top to bottom, so a row's place decides when its handler is registered.
 */
#include "runner/plugins/plugins.h"

namespace runner::plugins {

const std::vector<PlugIn>& PlugIns() {
    static const std::vector<PlugIn> list{
        {"deep_links", RegisterDeepLinks},
        {"network_connectivity", RegisterConnectivity},
        {"accent_color", RegisterAccentColor},
        {"file_dialogs", RegisterFileDialogs},
        {"proxy", RegisterSystemProxy},
        {"screen_geometry", RegisterScreenGeometry},
        {"tray", RegisterTray},
        {"url_opener", RegisterUrlOpener},
        {"wifi_ssid", RegisterWifiSsid},
        {"window_management", RegisterWindowManagement},
    };
    return list;
}

}  // namespace runner::plugins
