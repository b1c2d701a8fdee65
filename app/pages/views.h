#pragma once

// The view tree in the runner's main window: the UI kit and the pages loaded from qrc:/pages, the
// app theme following the theme settings, the dialogs service the state reaches the user through,
// and the start-up error screen that replaces the app when start-up fails.

#include <functional>
#include <memory>
#include <string>

namespace app::state {
struct StateContainer;
}

namespace app::pages {

// The kit's and the pages' QML types, once per process.
void registerPagesQml();

// Builds the shell in the main window; `firstFrame` runs once after its first frame.
// False when there is no main window or the shell cannot be loaded.
bool runShell(std::function<void()> firstFrame);

// Replaces whatever the main window shows by the start-up error screen and shows the window.
void showInitErrorScreen(const std::string& error, const std::string& stack);

}  // namespace app::pages
