#pragma once

// Test helpers for the runner under a private X server: the server itself, a copy of the runner
// beside a chosen module (the runner loads data/app.so beside its own file), and the probe's
// client. Tests skip when Xvfb is missing.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QVariantMap>

#include <unistd.h>

#include <string>

namespace runner::testing {

inline QCoreApplication& TestApp() {
    static int argc = 1;
    static char name[] = "runner_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
    return *QCoreApplication::instance();
}

inline bool Installed(const char* program) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// An X server on a display number it picks itself (it writes the number to its output), ended
// with the object.
class XServer {
  public:
    XServer() = default;
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    virtual ~XServer() { stop(); }
    bool ready() const { return !display_.isEmpty(); }
    const QString& display() const { return display_; }

  protected:
    void stop() {
        if (server_.state() == QProcess::NotRunning) return;
        server_.terminate();
        if (!server_.waitForFinished(10000)) server_.kill(), server_.waitForFinished();
    }
    void start(const QString& program, const QStringList& args) {
        // No session bus for what runs on it: one started on demand outlives the test.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        server_.start(program, QStringList{"-displayfd", "1"} + args);
        if (!server_.waitForStarted(10000)) return;
        while (!server_.canReadLine() && server_.state() == QProcess::Running) server_.waitForReadyRead(1000);
        if (server_.canReadLine()) display_ = ":" + QString::fromLatin1(server_.readLine().trimmed());
    }

  private:
    QProcess server_;
    QString display_;
};

// Xvfb, without key repeat (-r): on a loaded machine the release of a tapped key can come so late
// that the server repeats the key, and one Escape then closed a screen and hid the window.
class Xvfb : public XServer {
  public:
    explicit Xvfb(const QStringList& screens = {"-screen", "0", "1920x1200x24"}) {
        start("Xvfb", QStringList{"-nolisten", "tcp", "-r"} + screens);
    }
};

// A folder holding a copy of the runner and data/app.so (the given module, or none).
class RunnerFolder {
  public:
    explicit RunnerFolder(const QString& module) {
        QDir(dir_.path()).mkpath("data/assets");
        runner_ = dir_.path() + "/zelk-varnel";
        QFile::copy(ZV_RUNNER, runner_);
        QFile(runner_).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!module.isEmpty()) QFile::copy(module, dir_.path() + "/data/app.so");
        runtime_ = dir_.path() + "/runtime";
        QDir().mkpath(runtime_);
        QFile(runtime_).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString& runner() const { return runner_; }
    QString path() const { return dir_.path(); }
    // The runtime directory the runners of this folder share.
    const QString& runtime() const { return runtime_; }

  private:
    QTemporaryDir dir_;
    QString runner_;
    QString runtime_;
};

inline QProcessEnvironment RunnerEnvironment(const RunnerFolder& folder, const QString& display) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_RUNTIME_DIR", folder.runtime());
    env.insert("HOME", folder.path());
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    return env;
}

// Reads a process's output until a line holds `text`; false when it ends first (or after a
// generous while, so that a fault fails with the output instead of hanging).
inline bool WaitForLine(QProcess& p, const QString& text, QString* all) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 180000) {
        while (p.canReadLine()) {
            const QString line = QString::fromUtf8(p.readLine());
            all->append(line);
            if (line.contains(text)) return true;
        }
        if (p.state() != QProcess::Running) {
            all->append(QString::fromUtf8(p.readAll()));
            return all->contains(text);
        }
        p.waitForReadyRead(1000);
    }
    return false;
}

// One request to the runner's probe.
inline QVariantMap Probe(const QString& socket, const QByteArray& request) {
    QLocalSocket s;
    s.connectToServer(socket);
    if (!s.waitForConnected(30000)) return {};
    s.write(request + "\n");
    s.waitForBytesWritten(30000);
    while (!s.canReadLine() && s.state() == QLocalSocket::ConnectedState) s.waitForReadyRead(30000);
    return QJsonDocument::fromJson(s.readLine()).toVariant().toMap();
}

}  // namespace runner::testing
