// zelk-varnel: hands its arguments to a running instance, or opens the hidden main window, loads
// the app module (data/app.so beside this program in a build, <prefix>/lib/zelk-varnel/data/app.so
// once installed in <prefix>/bin), calls its entry with the UTF-8 arguments and runs the event
// loop until the window closes.

#include <QApplication>
#include <QFileInfo>

#include <dlfcn.h>

#include "runner/arguments.h"
#include "runner/desktop_theme.h"
#include "runner/handover.h"
#include "runner/host_window.h"
#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"
#include "runner/probe.h"
#include "runner/scene_graph.h"

namespace {

// The bundle is beside the program when it has a data folder there (a build), else in the
// installed layout; the app finds its manifest and assets by the same rule.
std::string ModulePath() {
    const QString dir = QCoreApplication::applicationDirPath();
    if (QFileInfo(dir + "/data").isDir()) return (dir + "/data/app.so").toStdString();
    return QFileInfo(dir + "/../lib/zelk-varnel/data/app.so").absoluteFilePath().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace runner;
    const std::vector<std::string> arguments = EntryArgumentsFromCommandLine(argc, argv);
    const std::string socketPath = HandoverSocketPath();
    // Nothing else happens on this path: no display, no engine.
    if (SendToRunningInstance(socketPath, arguments)) return 0;

    // One render loop on the main thread: frames then start only from the window's update
    // requests, which the app's render pause holds.
    if (!qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
    QApplication application(argc, argv);
    // The program's version, which the app reports as its own and compares releases with.
    QCoreApplication::setApplicationVersion(QStringLiteral(ZV_PRODUCT_VERSION));
    application.setQuitOnLastWindowClosed(false);
    ChooseSceneGraph();
    std::vector<QString> texts;
    for (const auto& a : arguments) texts.push_back(QString::fromStdString(a));

    Messenger messenger;
    messenger.publish();
    DesktopTheme theme(messenger);
    HostWindow host(messenger);
    if (!host.OpenWindow(QString::fromLatin1(kWindowTitle), kWindowX, kWindowY, kWindowWidth, kWindowHeight,
                         texts)) {
        return 1;
    }
    HandoverServer handover(
        socketPath,
        [&messenger, &host](const std::vector<std::string>& handed) {
            std::vector<QString> links;
            for (const auto& a : handed) links.push_back(QString::fromStdString(a));
            plugins::DeliverHandedOver(messenger, links);
            plugins::ActivateWindow(*host.window());
        },
        &application);
    StartProbe(host, messenger, &application);

    const std::string module = ModulePath();
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        Log("cannot load " + module + ": " + ::dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(handle, "zv_app_main"));
    if (!entry) {
        Log(module + " has no zv_app_main");
        return 1;
    }
    std::vector<char*> entryArgv{argv[0]};
    std::vector<std::string> owned = arguments;
    for (auto& a : owned) entryArgv.push_back(a.data());
    entryArgv.push_back(nullptr);
    if (const int code = entry(int(owned.size() + 1), entryArgv.data()); code != 0) return code;
    return QApplication::exec();
}
