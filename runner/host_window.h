#pragma once

// The runner's one top-level window: a hidden QQuickWindow that hosts the app's views. The app
// shows it through the window-management plug-in once it is ready.

#include <QString>

#include <memory>
#include <vector>

class QQuickWindow;

namespace runner {

class Messenger;

inline constexpr const char* kWindowTitle = "zelk-varnel";
// In logical pixels; Qt scales them by the screen's device pixel ratio.
inline constexpr int kWindowX = 10, kWindowY = 10, kWindowWidth = 1280, kWindowHeight = 720;

class HostWindow {
  public:
    explicit HostWindow(Messenger& messenger);
    ~HostWindow();

    // Creates the window hidden and registers the plug-ins; false when it cannot be made.
    bool OpenWindow(const QString& title, int x, int y, int width, int height,
                    const std::vector<QString>& arguments);
    QQuickWindow* window() const { return window_.get(); }
    // Frames the window has put on screen.
    long long frames() const { return frames_; }

  private:
    // Takes the views apart, then the window.
    void DropContent();
    void RegisterPlugIns(const std::vector<QString>& arguments);
    Messenger& messenger_;
    std::unique_ptr<QQuickWindow> window_;
    long long frames_ = 0;
};

}  // namespace runner
