#pragma once

// Living on the desktop: the URL schemes (an XDG desktop file named as the schemes' default
// handler with xdg-mime), start at log-on (an XDG autostart file) and incoming app links.

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/system/app_links.h"

namespace app::system {

// The full path of the running program; tests replace it.
std::string executablePath();
void setExecutablePathForTesting(std::optional<std::string> path);

// A program path as a quoted Exec argument of a desktop file.
std::string desktopExecArgument(const std::string& path);

class Protocol {
  public:
    // Makes the running program the handler of `scheme`. Throws std::filesystem::filesystem_error
    // when the desktop file cannot be written; a missing xdg-mime is logged.
    void registerScheme(const std::string& scheme);
    // $XDG_DATA_HOME/applications/zelk-varnel.desktop
    static std::filesystem::path desktopFilePath();

  private:
    std::set<std::string> schemes_;
};
Protocol& protocol();

class AutoLaunch {
  public:
    // $XDG_CONFIG_HOME/autostart/zelk-varnel.desktop
    static std::filesystem::path autostartFilePath();
    // True only when the file starts this program and is not hidden.
    bool isEnable() const;
    bool enable();
    // Writes the entry hidden, which also masks a system-wide entry of the same name.
    bool disable();
    void updateStatus(bool enabled);
};
AutoLaunch& autoLaunch();

class LinkManager {
  public:
    using Handler = std::function<void(const std::string& url)>;
    void initAppLinksListen(Handler handler);
    void destroy();

  private:
    bool listening_ = false;
};
LinkManager& linkManager();

}  // namespace app::system
