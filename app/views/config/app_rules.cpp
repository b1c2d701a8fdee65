/*
 * Pure functions behind the theme and hot-key settings: each takes stored values and returns a
 * label, a verdict or a changed copy, and leaves saving to the caller. The theme functions edit
 * the colour list and the selected colour together, so that removing a colour does not leave it
 * selected. The hot-key functions go from held keys to a binding, check it against the stored list
 * and merge it in.
 */
#include "app/views/config/app_rules.h"

#include <algorithm>
#include <cmath>

#include "app/manager/keyboard.h"
#include "app/system/measure.h"
#include "app_localizations.h"

namespace app::views::config {

namespace {

// Opaque ARGB, alpha in the top byte.
constexpr std::int64_t kDefaultPrimary = 0xFF007AFF;

bool contains(const std::vector<std::int64_t>& list, std::int64_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

double ClampTextScale(double scale) {
    // Needed before the clamp: NaN compares false with both bounds and would pass through it.
    // Infinity also gives 1, not the maximum.
    if (!std::isfinite(scale)) return 1.0;
    return std::clamp(scale, kMinTextScale, kMaxTextScale);
}

std::string TextScalePercent(double scale) {
    return std::to_string(static_cast<long long>(std::round(100 * ClampTextScale(scale)))) + "%";
}

// Must test the same three fields that ResetColors writes, or a reset would not read as default.
bool IsDefaultColors(const models::ThemeProps& props) {
    return props.primaryColor == kDefaultPrimary && props.primaryColors == models::DefaultPrimaryColors() &&
           props.schemeVariant == enums::SchemeVariant::content;
}

ColorGrid ColorGridOf(double width) {
    const double w = std::isfinite(width) && width > 0 ? width : 0;
    // For width 500: ceil(500 / 96) is 6 columns, whose 5 gaps take 80, leaving tiles of (500 -
    // 80) / 6 = 70. At width 0 the 3 columns would get a negative side, which the outer max turns
    // into 0.
    const int columns = std::max(3, static_cast<int>(std::ceil(w / 96)));
    return {columns, std::max(0.0, (w - (columns - 1) * kColorGridSpacing) / columns)};
}

models::ThemeProps RemoveColor(const models::ThemeProps& props, std::int64_t marked) {
    std::vector<std::int64_t> colors;
    for (auto c : props.primaryColors)
        if (c != marked) colors.push_back(c);
    std::optional<std::int64_t> primary = props.primaryColor;
    // Looks in the shortened list, so removing the default colour itself while it is selected ends
    // with no colour rather than with one just removed.
    if (primary == marked) primary = contains(colors, kDefaultPrimary) ? std::optional(kDefaultPrimary) : std::nullopt;
    auto next = props;
    next.primaryColors = models::IntList(std::move(colors));
    next.primaryColor = primary;
    return next;
}

// The new colour is not selected; primaryColor stays as it was.
std::optional<models::ThemeProps> AddColor(const models::ThemeProps& props, std::int64_t color) {
    if (contains(props.primaryColors.items(), color)) return std::nullopt;
    std::vector<std::int64_t> colors = props.primaryColors.items();
    colors.push_back(color);
    auto next = props;
    next.primaryColors = models::IntList(std::move(colors));
    return next;
}

models::ThemeProps ResetColors(const models::ThemeProps& props) {
    auto next = props;
    next.primaryColor = kDefaultPrimary;
    next.primaryColors = models::DefaultPrimaryColors();
    next.schemeVariant = enums::SchemeVariant::content;
    return next;
}

std::string KeyLabel(std::int64_t usage) {
    // A usage without a Qt key is looked up as key 0.
    const auto qt = manager::QtKeyOfHidUsage(usage);
    return system::keyLabel(qt ? *qt : 0).toStdString();
}

std::string ModifierLabel(enums::KeyboardModifier modifier) {
    // Left and right keys share a modifier, and the first usage supplies the label for both.
    const auto& usages = manager::ModifierUsages(modifier);
    // A keyboard reports no fn key, so it has no usage to look up.
    return usages.empty() ? std::string("FN") : KeyLabel(usages.front());
}

std::vector<enums::KeyboardModifier> OrderedModifiers(const models::Set<enums::KeyboardModifier>& modifiers) {
    std::vector<enums::KeyboardModifier> out(modifiers.begin(), modifiers.end());
    std::sort(out.begin(), out.end());
    return out;
}

std::string HotKeySubtitle(const models::HotKeyAction& binding) {
    if (!binding.key) return l10n::currentAppLocalizations().noHotKey();
    std::string out;
    for (const auto& m : OrderedModifiers(binding.modifiers)) {
        if (!out.empty()) out += ' ';
        out += ModifierLabel(m);
    }
    // The modifiers are separated by spaces and only the key by a plus: alt and control with S
    // read "ALT CTRL+S".
    if (!binding.modifiers.empty()) out += '+';
    return out + KeyLabel(*binding.key);
}

models::HotKeyAction RecordKey(enums::HotAction action, std::int64_t key, const std::vector<std::int64_t>& held) {
    std::vector<enums::KeyboardModifier> modifiers;
    for (std::size_t i = 0; i < enums::KeyboardModifier::kCount; ++i) {
        const enums::KeyboardModifier m(static_cast<enums::KeyboardModifier::Value>(i));
        const auto& usages = manager::ModifierUsages(m);
        // With left Ctrl held, pressing left Shift records control and the key Shift, not shift as
        // a modifier of itself.
        if (contains(usages, key)) continue;
        if (std::any_of(usages.begin(), usages.end(), [&](std::int64_t u) { return contains(held, u); }))
            modifiers.push_back(m);
    }
    models::HotKeyAction out;
    out.action = action;
    out.key = key;
    out.modifiers = models::Set<enums::KeyboardModifier>(std::move(modifiers));
    return out;
}

HotKeyCheck CheckHotKey(const models::List<models::HotKeyAction>& stored, const models::HotKeyAction& binding) {
    if (!binding.key || binding.modifiers.empty()) return HotKeyCheck::invalid;
    for (const auto& s : stored) {
        // The modifier sets compare equal whatever order they were built in. A stored binding
        // without a key cannot match here, since `binding` has one.
        if (s.key == binding.key && s.modifiers == binding.modifiers) return HotKeyCheck::conflict;
    }
    return HotKeyCheck::ok;
}

models::List<models::HotKeyAction> UpdateOrAddHotKey(const models::List<models::HotKeyAction>& stored,
                                                     const models::HotKeyAction& binding) {
    std::vector<models::HotKeyAction> out = stored.items();
    // The action identifies a binding, so a replacement keeps its place in the list.
    const auto it = std::find_if(out.begin(), out.end(), [&](const auto& b) { return b.action == binding.action; });
    if (it == out.end()) {
        out.push_back(binding);
    } else {
        *it = binding;
    }
    return models::List<models::HotKeyAction>(std::move(out));
}

}  // namespace app::views::config
