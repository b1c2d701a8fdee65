#pragma once

// Physical keys as the hot-key settings store them: USB HID usages of the keyboard page. The X
// server reports a key by its key code (the Linux input code plus 8 under the evdev key map); the
// native library grabs by the toolkit's key code.

#include <cstdint>
#include <optional>
#include <vector>

#include "app/enum/enums.h"

namespace app::manager {

// None for a key outside the table.
std::optional<std::int64_t> HidUsageOfX11Keycode(std::uint32_t keycode);
// For platforms that give no native key code: the usage of a Qt key.
std::optional<std::int64_t> HidUsageOfQtKey(int qtKey);
std::optional<int> QtKeyOfHidUsage(std::int64_t usage);
// The usages of the keys that act as `modifier`, left key first; none for fn, which a keyboard
// does not report.
const std::vector<std::int64_t>& ModifierUsages(enums::KeyboardModifier modifier);

}  // namespace app::manager
