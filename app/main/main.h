#pragma once

// The app's entry: loads the native library, runs the start-up sequence up to the first frame and
// hands the state container to the view tree; a failure on the way replaces the app with the init
// error screen. Failures that escape later (the after-first-frame steps) reach the global error
// handler, which logs them.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "app/bootstrap/bootstrap.h"

namespace app::entry {

struct EntryHooks {
    std::function<common::Deferred<bool>()> initNativeLib;
    // The Windows major version.
    std::function<int()> systemInit;
    // Installs the process-wide HTTP overrides over the container.
    std::function<void(const std::shared_ptr<state::StateContainer>&)> installHttpOverrides;
    // Hands the view tree to the toolkit; its root calls attach after the first frame.
    std::function<void(const std::shared_ptr<state::StateContainer>&)> runApp;
    // The init error screen with the error and its stack, brought to the front.
    std::function<void(const std::string& error, const std::string& stack)> showInitError;
};

// The hooks as this build has them; the headless host's view tree only attaches.
EntryHooks defaultEntryHooks();

// The global error handler: logs "exception: <error> stack: <stack>" at warning, from the event loop.
void reportError(std::exception_ptr error, const std::string& stack = {});

// Resolves once the view tree runs, or once the error screen is up.
common::Deferred<bool> main(EntryHooks hooks = defaultEntryHooks(),
                            bootstrap::Bootstrap& bootstrap = bootstrap::bootstrap());

}  // namespace app::entry

// The module's entry, which the runner calls; the command-line arguments are not used.
extern "C" int zv_app_main(int argc, char** argv);
