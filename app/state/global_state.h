#pragma once

// `GlobalState`, the process-wide object of what the app needs outside its reactive state: the
// state container, the values fixed at start, the flags that coordinate start-up and applies, and
// the two runners through which actions run long operations with uniform failure reports.
// Touched on the event loop's thread only.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/common/deferred.h"
#include "app/enum/enums.h"
#include "app/enum/errors.h"
#include "app/models/app.h"
#include "app/models/config.h"

namespace app::state {

using common::Deferred;

// A field assigned exactly once; reading it before, or assigning it again, is a programming fault.
template <class T>
class SetOnce {
  public:
    explicit SetOnce(const char* name) : name_(name) {}
    void set(T value) {
        if (value_) throw enums::StateError(std::string(name_) + " is already set");
        value_ = std::move(value);
    }
    const T& get() const {
        if (!value_) throw enums::StateError(std::string(name_) + " is not set");
        return *value_;
    }
    bool isSet() const { return value_.has_value(); }

  private:
    const char* name_;
    std::optional<T> value_;
};

struct PackageInfo {
    std::string appName;
    std::string packageName;
    std::string version;
    std::string buildNumber;
};

// The app's default User-Agent: "zelk-varnel/v<version>", a compatibility token and the platform.
std::string PackageUa(const PackageInfo& info);

// The app's one state container, as start-up builds it: the app-state seeds, then the settings.
struct StateContainer {
    models::AppState appState;
    models::Config config;
};

// Where notices and dialogs go; the shell's status messages and dialogs answer them, and tests
// their own stand-in.
// How a dialog with a confirm and a cancel button ended.
enum class DialogChoice { confirmed, cancelled, dismissed };

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    virtual void showNotifier(const std::string& text, enums::MessageLevel level) = 0;
    // True when the user confirmed.
    virtual Deferred<bool> showMessage(const std::string& text, const std::string& title) = 0;
    // A dialog with the confirm text and, when given, a cancel button. Where the dialogs offer no
    // such form, the plain message dialog, which tells only a confirmation apart.
    virtual Deferred<DialogChoice> showChoice(const std::string& text, const std::string& title,
                                              const std::string& /*confirm*/,
                                              const std::optional<std::string>& /*cancel*/) {
        Deferred<DialogChoice> out;
        auto shown = showMessage(text, title);
        shown.onSettled([out, shown](std::exception_ptr e) mutable {
            out.complete(!e && shown.get() ? DialogChoice::confirmed : DialogChoice::dismissed);
        });
        return out;
    }
    // True only when the user agreed.
    virtual Deferred<bool> showDisclaimer() = 0;
};
Dialogs& dialogs();
void setDialogs(std::unique_ptr<Dialogs> d);

// The loading marks by tag, which the loading notifiers show.
class LoadingMarks {
  public:
    void start(const std::string& tag) { tags_.insert(tag); }
    void stop(const std::string& tag) { tags_.erase(tag); }
    bool isLoading(const std::string& tag) const { return tags_.count(tag) > 0; }

  private:
    std::set<std::string> tags_;
};

// The text the user sees for a failure: the network texts for the core's request failures, a core
// failure's message, otherwise the error's own text.
std::string userFacingErrorMessage(std::exception_ptr error);

struct SafeRunOptions {
    bool silence = true;
    std::optional<std::string> title;
    std::function<void()> onStart;
    std::function<void()> onEnd;
};

class GlobalState {
  public:
    SetOnce<std::string> appEnv{"appEnv"};
    SetOnce<PackageInfo> packageInfo{"packageInfo"};
    SetOnce<std::shared_ptr<StateContainer>> container{"container"};
    bool needsInitialStatus = true;
    std::optional<std::string> appliedConfigMd5;
    LoadingMarks loading;
    // The core settings' global UA (the settings providers set it); blank when unset.
    std::function<std::string()> globalUa;

    bool isAttached() const { return isAttached_; }
    // Also opens the app's log: lines logged from then on enter the logs ring.
    void setAttached(std::function<void(enums::LogLevel, const std::string&, const std::string&)> ring);

    // Runs the task; a failure is logged, shown (a notice, or with `silence` false a dialog) and
    // gives none. Reporting that itself throws lets that exception through after onEnd.
    template <class T>
    Deferred<std::optional<T>> safeRun(std::function<Deferred<T>()> task, SafeRunOptions options = {});
    // safeRun that marks `tag` as loading while the task runs; a failure shows a dialog by default.
    template <class T>
    Deferred<std::optional<T>> loadingRun(std::function<Deferred<T>()> task,
                                          std::optional<std::string> tag = {}, bool silence = false,
                                          std::optional<std::string> title = {});

    std::string ua() const;
    bool canCrashCore() const { return appEnv.isSet() && appEnv.get() != "stable"; }

    // The failure's report: logged, then shown; shared by the runners.
    void reportFailure(std::exception_ptr error, const SafeRunOptions& options);

  private:
    bool isAttached_ = false;
};

GlobalState& globalState();
// For tests: a fresh object in place of the process's.
void resetGlobalState();

template <class T>
Deferred<std::optional<T>> GlobalState::safeRun(std::function<Deferred<T>()> task, SafeRunOptions options) {
    static_assert(!std::is_void_v<T>, "a task that must tell success from failure yields a value");
    Deferred<std::optional<T>> out;
    if (options.onStart) options.onStart();
    Deferred<T> running;
    try {
        running = task();
    } catch (...) {
        running = Deferred<T>::failed(std::current_exception());
    }
    running.onSettled([this, running, out, options = std::move(options)](std::exception_ptr e) mutable {
        if (!e) {
            if (options.onEnd) options.onEnd();
            out.complete(std::optional<T>(running.get()));
            return;
        }
        try {
            reportFailure(e, options);
        } catch (...) {
            if (options.onEnd) options.onEnd();
            out.fail(std::current_exception());
            return;
        }
        if (options.onEnd) options.onEnd();
        out.complete(std::nullopt);
    });
    return out;
}

template <class T>
Deferred<std::optional<T>> GlobalState::loadingRun(std::function<Deferred<T>()> task,
                                                   std::optional<std::string> tag, bool silence,
                                                   std::optional<std::string> title) {
    SafeRunOptions options{silence, std::move(title), {}, {}};
    if (tag) {
        options.onStart = [this, t = *tag] { loading.start(t); };
        options.onEnd = [this, t = *tag] { loading.stop(t); };
    }
    return safeRun<T>(std::move(task), std::move(options));
}

}  // namespace app::state
