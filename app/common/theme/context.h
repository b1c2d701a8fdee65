#pragma once

// What screens ask of their place in the app (`BuildContextExtension`), the labels of the app's
// enumerations (the `...L10n` extensions) and the input limits of text fields.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/theme/shapes.h"
#include "app/enum/enums.h"

namespace app::theme {

enum class SheetType { page, bottomSheet, sideSheet };

// `showSnackBar`: a bar 300 wide at the bottom left of wide windows, the width less 16 a side below
// 600.
EdgeInsets snackBarMargin(double windowWidth);
inline constexpr std::chrono::milliseconds kSnackBarDuration{1500};

// `sheetTopPadding` inside a sheet of that type.
double sheetTopPadding(SheetType type);

// `motionDuration`: zero while the platform asks for no animations.
std::chrono::milliseconds motionDuration(std::chrono::milliseconds d, bool animationsDisabled);

// TextInputLimits: formatters applied in order to a field's new text. Lengths count code points
// (never a split character).
using InputFormatter = std::function<std::string(std::string_view)>;
std::vector<InputFormatter> limit(std::size_t n);
std::vector<InputFormatter> digitsOnly(std::size_t n);
std::string applyFormatters(const std::vector<InputFormatter>& formatters, std::string_view text);

// The labels, in the app's current language.
std::string label(enums::Mode v);
std::string label(enums::RestoreStrategy v);
std::string label(enums::PageLabel v);
std::string label(enums::HotAction v);
std::string label(enums::SchemeVariant v);
// A locale by its text form ("en", "zh_CN"); other locales read as they are.
std::string localeLabel(std::string_view locale);
// The message key behind each label.
std::string_view labelKey(enums::Mode v);
std::string_view labelKey(enums::RestoreStrategy v);
std::string_view labelKey(enums::PageLabel v);
std::string_view labelKey(enums::HotAction v);
std::string_view labelKey(enums::SchemeVariant v);

// Shared sizes of the screens.
inline constexpr double kHeaderHeight = 32;
// Scaled by `mAp` once, at first use.
const EdgeInsets& listHeaderPadding();
const EdgeInsets& baseInfoEdgeInsets();
// The platform's text scale factor when first asked.
double defaultTextScaleFactor();

}  // namespace app::theme
