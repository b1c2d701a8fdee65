/*
 * Sends window requests to the plug-ins by method name. A call that fails throws, which ends the
 * sequence, and methods that return a Deferred hand the failure to their caller through it. `init`
 * sets `initialized_`, without which no position is applied and no corner is recorded. Show, hide,
 * toggle and minimize share one queue, while close, capture and start-up go straight to the
 * plug-in. Showing and hiding also resume and pause the shared `render()`.
 */
#include "app/system/window.h"

#include <cmath>
#include <cstdlib>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/system/integration.h"
#include "app/system/render.h"

namespace app::system {

namespace {
// The limit is inclusive: 32767 passes and 32768 does not. A stored 0, meaning no size yet, fails
// as well.
bool goodSide(double v) { return std::isfinite(v) && v > 0 && v <= kMaxWindowSide; }

}  // namespace

models::WindowProps sanitizedWindowProps(const models::WindowProps& props) {
    models::WindowProps out = props;
    // One bad side discards both, so 800 by 0 becomes 680 by 580. The corner goes with them, as it
    // belonged to the discarded size.
    if (!goodSide(props.width) || !goodSide(props.height)) {
        out.width = kDefaultWindowWidth;
        out.height = kDefaultWindowHeight;
        out.left.reset();
        out.top.reset();
        return out;
    }
    if (out.left && !std::isfinite(*out.left)) out.left.reset();
    if (out.top && !std::isfinite(*out.top)) out.top.reset();
    return out;
}

// The defaults are wrapped in lambdas, so building a Window neither takes the lock nor registers a
// scheme; that waits for `init`.
Window::Window()
    : exitProcess([](int code) { std::exit(code); }),
      registerScheme([](const std::string& scheme) { protocol().registerScheme(scheme); }),
      acquireInstance([] { return common::singleInstanceLock().acquire(); }) {}

QVariant Window::call(const QString& method, const QVariantMap& arguments) {
    return answerNow(channel_.invokeMethod(method, arguments));
}

common::Deferred<void> Window::init(const models::WindowProps& stored) {
    try {
        if (!acquireInstance()) {
            common::commonPrint.log("another instance owns the data directory, exiting");
            exitProcess(0);
            // Reached when a replaced `exitProcess` returns; nothing below may run for a second
            // instance.
            return common::Deferred<void>::ready();
        }
        for (const char* scheme : {"varnel", "halvect", "zelkvarnel"}) registerScheme(scheme);
        call("ensureInitialized");
        // Has to be set before `windowPosition`, which returns at once without it.
        initialized_ = true;
        const models::WindowProps props = sanitizedWindowProps(stored);
        call("setTitleBarStyle", {{"titleBarStyle", "hidden"}, {"windowButtonVisibility", true}});
        call("setMaximizable", {{"isMaximizable", true}});
        // Ready-to-show goes first here: centring needs the window's final size.
        call("setFullScreen", {{"isFullScreen", false}});
        call("unmaximize");
        call("setSize", {{"width", props.width}, {"height", props.height}});
        call("setMinimumSize", {{"width", kMinimumWindowWidth}, {"height", kMinimumWindowHeight}});
        windowPosition(props);
        call("setPreventClose", {{"isPreventClose", true}});
        return common::Deferred<void>::ready();
    } catch (...) {
        return common::Deferred<void>::failed(std::current_exception());
    }
}

void Window::windowPosition(const models::WindowProps& props) {
    if (!initialized_) return;
    // Half a position counts as none, so a lone `left` or `top` also centres the window.
    if (!props.left || !props.top) {
        call("center");
        return;
    }
    const double left = *props.left, top = *props.top;
    const double right = left + props.width, bottom = top + props.height;
    const QVariantList displays = answerNow(screens_.invokeMethod("getAllDisplays")).toList();
    for (const auto& d : displays) {
        const auto map = d.toMap();
        // A display without a position would read as (0, 0) and could wrongly claim a window near
        // the origin.
        if (!map.contains("visiblePosition") || map.value("visiblePosition").isNull()) continue;
        const auto pos = map.value("visiblePosition").toMap();
        const auto size = map.value("size").toMap();
        const double x = pos.value("x").toDouble(), y = pos.value("y").toDouble();
        const double w = size.value("width").toDouble(), h = size.value("height").toDouble();
        // Right and bottom edges are exclusive: on a display 1920 wide at x 0, 1919 is inside and
        // 1920 belongs to the neighbour.
        auto inside = [&](double px, double py) { return px >= x && px < x + w && py >= y && py < y + h; };
        if (inside(left, top) || inside(right, bottom)) {
            call("setPosition", {{"x", left}, {"y", top}});
            return;
        }
    }
    call("center");
}

common::Deferred<std::optional<models::WindowProps>> Window::captureNormalGeometry(
    const models::WindowProps& props) {
    using Result = std::optional<models::WindowProps>;
    try {
        if (call("isMaximized").toBool() || call("isFullScreen").toBool() || call("isMinimized").toBool()) {
            return common::Deferred<Result>::ready(std::nullopt);
        }
        const auto b = call("getBounds").toMap();
        const double x = b.value("x").toDouble(), y = b.value("y").toDouble();
        const double width = b.value("width").toDouble(), height = b.value("height").toDouble();
        if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
            return common::Deferred<Result>::ready(std::nullopt);
        }
        // Starts from the caller's values, so whatever is not measured here, including the corner
        // before `init`, is carried over.
        models::WindowProps out = props;
        out.width = width;
        out.height = height;
        if (initialized_ && std::isfinite(x) && std::isfinite(y)) {
            out.left = x;
            out.top = y;
        }
        return common::Deferred<Result>::ready(out);
    } catch (...) {
        return common::Deferred<Result>::failed(std::current_exception());
    }
}

void Window::showWindow() {
    render().resume();
    call("show");
    call("focus");
}

void Window::hideWindow() {
    // This starts the pause delay; frames go on until it runs out, and a show before then cancels
    // it.
    render().pause();
    call("hide");
}

bool Window::isWindowVisible() {
    const bool visible = call("isVisible").toBool();
    common::commonPrint.log(std::string("window visible check: ") + (visible ? "true" : "false"));
    return visible;
}

common::Deferred<void> Window::show() {
    return visibility_.enqueue([this] {
        // `attempt` turns a throw into a failed Deferred, so the queue moves on to the next
        // operation.
        return attempt([this] {
            showWindow();
            call("setSkipTaskbar", {{"isSkipTaskbar", false}});
        });
    });
}

common::Deferred<void> Window::hide() {
    return visibility_.enqueue([this] {
        return attempt([this] {
            hideWindow();
            call("setSkipTaskbar", {{"isSkipTaskbar", true}});
        });
    });
}

common::Deferred<void> Window::toggle() {
    return visibility_.enqueue([this] {
        return attempt([this] {
            // Asked when the operation runs, not when it is queued, so it sees the effect of
            // earlier ones. The value predates the switch: true means the window is now hidden and
            // leaves the taskbar.
            const bool visible = isWindowVisible();
            visible ? hideWindow() : showWindow();
            call("setSkipTaskbar", {{"isSkipTaskbar", visible}});
        });
    });
}

common::Deferred<void> Window::minimize() {
    return visibility_.enqueue([this] { return attempt([this] { call("minimize"); }); });
}

common::Deferred<void> Window::close() {
    return attempt([this] { call("close"); });
}

// Works without a successful `init`: it prepares the plug-in itself and uses the default size. A
// failure is logged, as there is no caller to hand it to.
void Window::showInitFailure() {
    try {
        call("ensureInitialized");
        if (call("isVisible").toBool()) return;
        call("setSize", {{"width", kDefaultWindowWidth}, {"height", kDefaultWindowHeight}});
        call("center");
        call("show");
        call("focus");
    } catch (const std::exception& e) {
        common::commonPrint.log(std::string("show init failure window failed ") + e.what(),
                                enums::LogLevel::warning);
    }
}

Window& window() {
    static Window instance;
    return instance;
}

}  // namespace app::system
