#pragma once

// The main window's life as the app follows it: the window-management plug-in's events keep the
// UI-visible flag, pause and resume rendering, store the window's normal bounds 120 ms after the
// last move or resize, and hand close requests on. `WindowCaption` is the app's own title bar
// over the frameless window: drag, maximise, pin, minimise and close, kept in step with the
// window's events.

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/models/config.h"
#include "app/system/channel.h"

namespace app::manager {

struct WindowManagerDeps {
    // `captureNormalGeometry` of the window over the stored props; none while not normal.
    std::function<common::Deferred<std::optional<models::WindowProps>>()> captureGeometry;
    std::function<void(const models::WindowProps&)> storeGeometry;
    std::function<void(bool)> setUiVisible;
    std::function<void()> renderPause;
    std::function<void()> renderResume;
    // `handleClose` with minimize-on-exit as set, and `handleExit`.
    std::function<void()> handleClose;
    std::function<void()> handleExit;
    std::function<void()> savePreferencesDebounce;
};

class WindowManager {
  public:
    static constexpr std::chrono::milliseconds kCaptureDelay{120};
    WindowManager(common::Clock& clock, WindowManagerDeps deps);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    // One event of the plug-in's channel ("close", "move", "maximize", ...).
    void onEvent(const QString& event);
    bool capturePending() const { return timer_.has_value(); }

  private:
    void schedule();
    void invalidate();
    void capture(std::uint64_t generation);

    common::Clock& clock_;
    WindowManagerDeps deps_;
    std::optional<common::Clock::TimerId> timer_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The caption's state and buttons, for QML as the context property "zvCaption".
class WindowCaption : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPinned READ isPinned NOTIFY changed)
    Q_PROPERTY(bool isMaximized READ isMaximized NOTIFY changed)
    Q_PROPERTY(bool isFullScreen READ isFullScreen NOTIFY changed)

  public:
    static constexpr int kHeight = 32;
    // `close` runs the close handling; `hide` hides whatever minimize-on-exit says (Ctrl+W).
    WindowCaption(std::function<void()> close, std::function<void()> hide, QObject* parent = nullptr);
    bool isPinned() const { return pinned_; }
    bool isMaximized() const { return maximized_; }
    bool isFullScreen() const { return fullScreen_; }

    Q_INVOKABLE void startDragging();
    Q_INVOKABLE void toggleMaximized();
    Q_INVOKABLE void togglePin();
    Q_INVOKABLE void minimize();
    Q_INVOKABLE void close();
    Q_INVOKABLE void hide();
    // The window's events keep maximised and full screen.
    void onEvent(const QString& event);

  signals:
    void changed();

  private:
    QVariant call(const QString& method, const QVariantMap& arguments = {});
    void syncFromWindow();
    // Runs a window operation; a failure of the plug-in is logged.
    static void guarded(const std::function<void()>& operation);
    void set(std::optional<bool> pinned, std::optional<bool> maximized, std::optional<bool> fullScreen);

    system::MethodChannel channel_{QStringLiteral("window_manager")};
    std::function<void()> close_, hide_;
    bool pinned_ = false, maximized_ = false, fullScreen_ = false;
};

}  // namespace app::manager
