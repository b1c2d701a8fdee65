#pragma once

// The desktop's light or dark preference as the runner follows it (channel "desktop_theme").

#include <functional>

#include "app/enum/enums.h"

namespace app::system {

// The preference now; light where no host answers (the headless host) or it answers nonsense.
enums::Brightness platformBrightness();
// Runs `changed` with each preference the runner reports from now on (one receiver per process;
// a later one replaces it).
void followPlatformBrightness(std::function<void(enums::Brightness)> changed);

}  // namespace app::system
