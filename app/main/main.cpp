#include "app/main/main.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QMetaObject>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "app/common/coro.h"
#include "app/common/log.h"
#include "app/manager/app_http.h"
#include "app/packages/native_api/native_lib.h"
#include "app/pages/views.h"
#include "app/providers/actions/app_container.h"
#include "app/state/global_state.h"
#include "platform/osversion/osversion.h"

namespace app::entry {

using common::commonPrint;
using common::Deferred;

namespace {

// The error's kind stands for the stack C++ does not keep.
std::string StackOf(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> name(
            abi::__cxa_demangle(typeid(x).name(), nullptr, nullptr, &status), std::free);
        return status == 0 && name ? std::string(name.get()) : std::string(typeid(x).name());
    } catch (...) {
        return "unknown";
    }
}

QCoro::Task<bool> Run(EntryHooks hooks, bootstrap::Bootstrap* bootstrap) {
    std::exception_ptr failure;
    try {
        co_await hooks.initNativeLib();
        // The system's major version is the app's version value, which the core is given at start.
        const int windowsVersion = hooks.systemInit();
        auto container = co_await bootstrap->init(windowsVersion, windowsVersion);
        hooks.installHttpOverrides(container);
        hooks.runApp(container);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    hooks.showInitError(common::compactError(failure), StackOf(failure));
    co_return false;
}

}  // namespace

void reportError(std::exception_ptr error, const std::string& stack) {
    const std::string line =
        "exception: " + common::compactError(error) + " stack: " + (stack.empty() ? StackOf(error) : stack);
    auto log = [line] { commonPrint.log(line, enums::LogLevel::warning); };
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, log, Qt::QueuedConnection);
    } else {
        log();
    }
}

EntryHooks defaultEntryHooks() {
    EntryHooks h;
    h.initNativeLib = [] {
        Deferred<bool> out;
        native_api::NativeLib::instance()
            .init()
            .then([out]() mutable { out.complete(true); })
            .onFailed([out]() mutable { out.fail(std::current_exception()); });
        return out;
    };
    h.systemInit = [] { return static_cast<int>(platform::osversion::Current().major); };
    h.installHttpOverrides = [](const std::shared_ptr<state::StateContainer>&) {
        if (providers::Container* c = providers::actions::appContainer()) {
            const auto& info = state::globalState().packageInfo;
            // The user may name other exit-address and address-quality services (tests: local fakes).
            const char* ipCheck = std::getenv("ZELKVARNEL_IP_CHECK_SERVICES");
            const char* ipQuality = std::getenv("ZELKVARNEL_IP_QUALITY_SOURCES");
            manager::installAppHttp(
                *c, info.isSet() ? info.get().version : std::string(),
                common::net::ipCheckServicesFrom(ipCheck ? ipCheck : ""),
                {.services = common::net::ipQualityServicesFrom(ipQuality ? ipQuality : "")});
        }
    };
    h.runApp = [](const std::shared_ptr<state::StateContainer>&) {
        auto attach = [] {
            bootstrap::bootstrap().attach().onSettled([](std::exception_ptr e) {
                if (e) reportError(e);
            });
        };
        if (pages::runShell(attach)) return;
        // Without views the first frame is the next turn of the loop.
        QMetaObject::invokeMethod(QCoreApplication::instance(), attach, Qt::QueuedConnection);
    };
    h.showInitError = [](const std::string& error, const std::string& stack) {
        pages::showInitErrorScreen(error, stack);
    };
    return h;
}

Deferred<bool> main(EntryHooks hooks, bootstrap::Bootstrap& bootstrap) {
    return common::Start(Run(std::move(hooks), &bootstrap));
}

}  // namespace app::entry

extern "C" int zv_app_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    app::entry::main().onSettled([](std::exception_ptr e) {
        if (e) app::entry::reportError(e);
    });
    return 0;
}
