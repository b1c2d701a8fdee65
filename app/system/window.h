#pragma once

// Main window control: set-up at start, placement from the stored geometry, recording it, and
// show, hide and toggle queued one after another. Every window operation goes to the
// window-management plug-in (channel "window_manager"), the display list to the screen plug-in
// (channel "screen_geometry").

#include <functional>
#include <optional>

#include "app/common/deferred.h"
#include "app/models/config.h"
#include "app/system/channel.h"

namespace app::system {

inline constexpr double kDefaultWindowWidth = 680, kDefaultWindowHeight = 580;
inline constexpr double kMinimumWindowWidth = 380, kMinimumWindowHeight = 400;
// Past this a stored side is damage, not a window (X11 coordinates are 16-bit).
inline constexpr double kMaxWindowSide = 32767;

// Runs show and hide operations strictly one after another.
class WindowVisibilityController : public SerialOperations {};

// Stored geometry as it can be used: sides that are not finite, not positive or beyond
// kMaxWindowSide give the default size and no position; a corner that is not finite gives none.
models::WindowProps sanitizedWindowProps(const models::WindowProps& props);

class Window {
  public:
    Window();
    // Ends the process when another instance holds the data directory; by default exit(0).
    std::function<void(int)> exitProcess;
    // Registers the URL schemes; by default `protocol()`'s XDG registration.
    std::function<void(const std::string& scheme)> registerScheme;
    // Whether this process may own the data directory; by default the single-instance lock.
    std::function<bool()> acquireInstance;

    common::Deferred<void> init(const models::WindowProps& props);
    common::Deferred<std::optional<models::WindowProps>> captureNormalGeometry(
        const models::WindowProps& props);
    common::Deferred<void> show();
    common::Deferred<void> hide();
    common::Deferred<void> toggle();
    // Minimised, queued like show and hide; the taskbar entry stays.
    common::Deferred<void> minimize();
    common::Deferred<void> close();
    void showInitFailure();
    bool initialized() const { return initialized_; }

  private:
    QVariant call(const QString& method, const QVariantMap& arguments = {});
    void windowPosition(const models::WindowProps& props);
    void showWindow();
    void hideWindow();
    bool isWindowVisible();

    MethodChannel channel_{QStringLiteral("window_manager")};
    MethodChannel screens_{QStringLiteral("screen_geometry")};
    bool initialized_ = false;
    WindowVisibilityController visibility_;
};

Window& window();

}  // namespace app::system
