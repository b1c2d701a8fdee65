#pragma once

// The deciding rules of the application, theme and hot-key screens, apart from any view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/models/config.h"

namespace app::views::config {

// ---- Theme ----

inline constexpr double kMinTextScale = 0.8;
inline constexpr double kMaxTextScale = 1.4;
// The slider's value: within 0.8 to 1.4; a value that is not a number reads as 1.
double ClampTextScale(double scale);
// round(100 × scale) and "%", a half away from zero: 1.125 reads "113%".
std::string TextScalePercent(double scale);

// The colour section's reset is offered unless colour, list and variant are the reset's.
bool IsDefaultColors(const models::ThemeProps& props);
struct ColorGrid {
    int columns;
    double side;
};
inline constexpr double kColorGridSpacing = 16;
// ⌈width / 96⌉ columns, at least 3, the tiles 16 apart.
ColorGrid ColorGridOf(double width);
// The marked colour out of the list; a selected one falls back to FF007AFF while it is listed,
// else to none.
models::ThemeProps RemoveColor(const models::ThemeProps& props, std::int64_t marked);
// The colour appended to the list; none when it is already listed.
std::optional<models::ThemeProps> AddColor(const models::ThemeProps& props, std::int64_t color);
// FF007AFF, the eight defaults and the variant `content`; mode, pure black and text scale kept.
models::ThemeProps ResetColors(const models::ThemeProps& props);

// ---- Hot keys ----

// A physical key's label: letters, digits, "CTRL", "F1", "←"...; "Unknown" outside the table.
std::string KeyLabel(std::int64_t usage);
std::string ModifierLabel(enums::KeyboardModifier modifier);
// The modifiers in the enumeration's order (alt, capsLock, control, fn, meta, shift), however the
// stored set lists them.
std::vector<enums::KeyboardModifier> OrderedModifiers(const models::Set<enums::KeyboardModifier>& modifiers);
// `noHotKey` without a key; else the modifiers' labels joined by " ", "+", and the key's label.
std::string HotKeySubtitle(const models::HotKeyAction& binding);

// What a key press records: the key, and the modifiers of which a key is held, the key's own
// modifier left out. `held` and `key` are HID usages.
models::HotKeyAction RecordKey(enums::HotAction action, std::int64_t key, const std::vector<std::int64_t>& held);

enum class HotKeyCheck { ok, invalid, conflict };
// Confirming `binding` against the stored list: invalid without a key or a modifier; a conflict
// when any stored binding, its own action's included, has the same key and modifiers.
HotKeyCheck CheckHotKey(const models::List<models::HotKeyAction>& stored, const models::HotKeyAction& binding);
// The list with the first binding of the same action replaced, or the binding appended.
models::List<models::HotKeyAction> UpdateOrAddHotKey(const models::List<models::HotKeyAction>& stored,
                                                     const models::HotKeyAction& binding);

}  // namespace app::views::config
