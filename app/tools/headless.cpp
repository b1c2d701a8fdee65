// zelk-varnel-headless: loads the app module (data/app.so beside this program), calls its entry
// and runs the event loop until the app ends it.

#include <QCoreApplication>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(ZV_PRODUCT_VERSION));
    const std::string module = QCoreApplication::applicationDirPath().toStdString() + "/data/app.so";
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "zelk-varnel-headless: cannot load %s: %s\n", module.c_str(), ::dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(handle, "zv_app_main"));
    if (!entry) {
        std::fprintf(stderr, "zelk-varnel-headless: %s has no zv_app_main\n", module.c_str());
        return 1;
    }
    if (const int code = entry(argc, argv); code != 0) return code;
    return QCoreApplication::exec();
}
