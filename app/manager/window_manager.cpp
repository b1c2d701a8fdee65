#include "app/manager/window_manager.h"

#include "app/common/log.h"

namespace app::manager {

using common::commonPrint;
using enums::LogLevel;

WindowManager::WindowManager(common::Clock& clock, WindowManagerDeps deps)
    : clock_(clock), deps_(std::move(deps)) {}

WindowManager::~WindowManager() {
    *alive_ = false;
    invalidate();
}

void WindowManager::onEvent(const QString& event) {
    if (event == "close") {
        deps_.handleClose();
    } else if (event == "terminate") {
        deps_.handleExit();
    } else if (event == "show") {
        // Shown again by the desktop (a later start), not through the app's own show.
        deps_.setUiVisible(true);
        commonPrint.log("show");
        deps_.renderResume();
    } else if (event == "focus") {
        deps_.setUiVisible(true);
        commonPrint.log("focus");
        deps_.renderResume();
    } else if (event == "restore") {
        deps_.setUiVisible(true);
        commonPrint.log("restore");
        deps_.renderResume();
        schedule();
    } else if (event == "minimize") {
        invalidate();
        deps_.setUiVisible(false);
        deps_.savePreferencesDebounce();
        commonPrint.log("minimize");
        deps_.renderPause();
    } else if (event == "maximize" || event == "enter-full-screen") {
        invalidate();
    } else if (event == "unmaximize" || event == "leave-full-screen" || event == "move" || event == "moved" ||
               event == "resize" || event == "resized") {
        schedule();
    }
}

void WindowManager::schedule() {
    invalidate();
    const std::uint64_t generation = generation_;
    timer_ = clock_.schedule(kCaptureDelay, [this, generation] {
        timer_.reset();
        capture(generation);
    });
}

void WindowManager::invalidate() {
    ++generation_;
    if (timer_) clock_.cancel(*timer_);
    timer_.reset();
}

void WindowManager::capture(std::uint64_t generation) {
    common::Deferred<std::optional<models::WindowProps>> result;
    try {
        result = deps_.captureGeometry();
    } catch (...) {
        result = common::Deferred<std::optional<models::WindowProps>>::failed(std::current_exception());
    }
    std::weak_ptr<bool> alive = alive_;
    result.onDone([this, alive, generation, result] {
        if (result.error()) {
            commonPrint.log("Window geometry capture failed: " + common::compactError(result.error()),
                            LogLevel::warning);
            return;
        }
        const auto locked = alive.lock();
        if (!locked || !*locked || generation != generation_ || !result.get()) return;
        deps_.storeGeometry(*result.get());
    });
}

WindowCaption::WindowCaption(std::function<void()> close, std::function<void()> hide, QObject* parent)
    : QObject(parent), close_(std::move(close)), hide_(std::move(hide)) {
    syncFromWindow();
}

QVariant WindowCaption::call(const QString& method, const QVariantMap& arguments) {
    return system::answerNow(channel_.invokeMethod(method, arguments));
}

void WindowCaption::guarded(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        commonPrint.log(std::string("window caption: ") + e.what(), LogLevel::warning);
    }
}

void WindowCaption::syncFromWindow() {
    guarded([this] {
        set(call("isAlwaysOnTop").toBool(), call("isMaximized").toBool(), call("isFullScreen").toBool());
    });
}

void WindowCaption::set(std::optional<bool> pinned, std::optional<bool> maximized,
                        std::optional<bool> fullScreen) {
    const bool before[] = {pinned_, maximized_, fullScreen_};
    if (pinned) pinned_ = *pinned;
    if (maximized) maximized_ = *maximized;
    if (fullScreen) fullScreen_ = *fullScreen;
    if (before[0] != pinned_ || before[1] != maximized_ || before[2] != fullScreen_) emit changed();
}

void WindowCaption::startDragging() {
    guarded([this] {
        if (!call("isFullScreen").toBool()) call("startDragging");
    });
}

void WindowCaption::toggleMaximized() {
    guarded([this] {
        if (call("isFullScreen").toBool()) {
            call("setFullScreen", {{"isFullScreen", false}});
        } else if (call("isMaximized").toBool()) {
            call("unmaximize");
        } else {
            call("maximize");
        }
    });
}

void WindowCaption::togglePin() {
    guarded([this] {
        call("setAlwaysOnTop", {{"isAlwaysOnTop", !call("isAlwaysOnTop").toBool()}});
        // What the window has, not what was asked for.
        set(call("isAlwaysOnTop").toBool(), std::nullopt, std::nullopt);
    });
}

void WindowCaption::minimize() {
    guarded([this] { call("minimize"); });
}

void WindowCaption::close() { close_(); }

void WindowCaption::hide() { hide_(); }

void WindowCaption::onEvent(const QString& event) {
    if (event == "maximize") set(std::nullopt, true, std::nullopt);
    if (event == "unmaximize") set(std::nullopt, false, std::nullopt);
    if (event == "enter-full-screen") set(std::nullopt, std::nullopt, true);
    if (event == "leave-full-screen") set(std::nullopt, std::nullopt, false);
    // From minimised back to normal: a state it may have lost meanwhile.
    if (event == "restore") set(std::nullopt, false, false);
}

}  // namespace app::manager
