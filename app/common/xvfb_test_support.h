#pragma once

// For tests: an X server of the test's own on a display number it picks itself, and xdotool
// pressing keys there.

#include <QProcess>

#include <unistd.h>

#include <string>

#include "app/common/qt_test_support.h"

namespace app::common {

inline bool Installed(const char* program) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

class Xvfb {
  public:
    Xvfb() {
        // The server picks a free display and writes its number.
        // -terminate: it ends when its last client goes, the library's connection at this
        // process's exit, which Xlib would not survive if the server went first. -r: no key
        // repeat, which a key released late on a loaded machine would set off.
        // No session bus for what runs on it: one started on demand would hold a connection to the
        // server, which then never ends, and neither would the bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        server_ = new QProcess;
        server_->start("Xvfb", {"-displayfd", "1", "-terminate", "-nolisten", "tcp", "-r", "-screen", "0",
                                "640x480x24"});
        ready_ = server_->waitForStarted(10000) && SpinUntil([&] {
                     server_->waitForReadyRead(10);
                     return server_->canReadLine() || server_->state() == QProcess::NotRunning;
                 }) &&
                 server_->canReadLine();
        if (ready_) display_ = ":" + server_->readLine().trimmed().toStdString();
    }
    ~Xvfb() {
        if (!connected_) {
            server_->kill();
            server_->waitForFinished(10000);
            delete server_;
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // A library holds a connection from now on.
    void connected() { connected_ = true; }
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }
    // `xdotool key keys`; false when it failed.
    bool press(const char* keys) {
        QProcess x;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display_));
        x.setProcessEnvironment(env);
        x.start("xdotool", {"key", keys});
        return x.waitForFinished(30000) && x.exitStatus() == QProcess::NormalExit && x.exitCode() == 0;
    }

  private:
    QProcess* server_;  // left to end by itself once a library is connected
    std::string display_;
    bool connected_ = false;
    bool ready_ = false;
};

}  // namespace app::common
