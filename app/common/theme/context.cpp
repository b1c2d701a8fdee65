/*
 * Answers small layout questions for screens, filters text typed into fields and turns enumeration
 * values into labels. A label is made in two steps: labelKey picks the message key and
 * l10n::message looks up its text. Text filters are lists of functions that applyFormatters runs
 * in order, and digitsOnly reuses limit as its last step. The paddings and the text scale factor
 * are computed on first use and then kept.
 */
#include "app/common/theme/context.h"

#include <algorithm>

#include "app/common/theme/platform_settings.h"
#include "app/common/theme/typography.h"
#include "app/l10n/lookup.h"

namespace app::theme {

namespace {

// Byte length of the first `n` code points of UTF-8 text (a broken byte counts as one).
std::size_t prefixBytes(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
        // or an invalid lead counts as one.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        std::size_t j = 1;
        // Stops at the first byte that is not a continuation, so a cut-off character does not
        // swallow the next one: in E2 82 41 the first two bytes count as one and the 41 as
        // another.
        while (j < len && i + j < text.size() && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80)
            ++j;
        i += j;
    }
    return i;
}

}  // namespace

EdgeInsets snackBarMargin(double w) {
    // 16 on the left, 300 for the bar and w - 316 on the right add up to w; at 600 the right
    // margin is 284.
    if (w >= 600) return {16, 0, w - 316, 16};
    return {16, 0, 16, 16};
}

double sheetTopPadding(SheetType type) { return type == SheetType::bottomSheet ? 68 : 10; }

std::chrono::milliseconds motionDuration(std::chrono::milliseconds d, bool animationsDisabled) {
    return animationsDisabled ? std::chrono::milliseconds::zero() : d;
}

std::vector<InputFormatter> limit(std::size_t n) {
    // n is captured by value, so the formatter stays valid after this call returns.
    return {[n](std::string_view t) { return std::string(t.substr(0, prefixBytes(t, n))); }};
}

std::vector<InputFormatter> digitsOnly(std::size_t n) {
    // Filtering comes before the limit, so other characters do not use up the length: "12a34" with
    // a limit of 3 gives "123", where the reverse order would give "12".
    return {[](std::string_view t) {
                std::string r;
                std::copy_if(t.begin(), t.end(), std::back_inserter(r),
                             [](char c) { return c >= '0' && c <= '9'; });
                return r;
            },
            limit(n).front()};
}

std::string applyFormatters(const std::vector<InputFormatter>& formatters, std::string_view text) {
    std::string t(text);
    for (const auto& f : formatters) t = f(t);
    return t;
}

std::string_view labelKey(enums::Mode v) { return enums::NameOf(v); }
std::string_view labelKey(enums::RestoreStrategy v) {
    return v == enums::RestoreStrategy::compatible ? "restoreStrategyCompatible" : "restoreStrategyOverride";
}
std::string_view labelKey(enums::PageLabel v) {
    return v == enums::PageLabel::whitelist ? std::string_view("whitelistNav") : enums::NameOf(v);
}
std::string_view labelKey(enums::HotAction v) {
    // Indexed by the enumerator's position, so the order and number of keys must match the
    // enumeration.
    static constexpr std::string_view kKeys[] = {"actionStart", "actionView", "actionMode", "actionProxy",
                                                 "actionTun"};
    return kKeys[enums::IndexOf(v)];
}
std::string_view labelKey(enums::SchemeVariant v) {
    // This table follows the order of SchemeVariant in the same way; a variant without a key would
    // read past its end.
    static constexpr std::string_view kKeys[] = {"tonalSpotScheme", "fidelityScheme", "monochromeScheme",
                                                 "neutralScheme",   "vibrantScheme",  "expressiveScheme",
                                                 "contentScheme",   "rainbowScheme",  "fruitSaladScheme"};
    return kKeys[enums::IndexOf(v)];
}

std::string label(enums::Mode v) { return l10n::message(labelKey(v)); }
std::string label(enums::RestoreStrategy v) { return l10n::message(labelKey(v)); }
std::string label(enums::PageLabel v) { return l10n::message(labelKey(v)); }
std::string label(enums::HotAction v) { return l10n::message(labelKey(v)); }
std::string label(enums::SchemeVariant v) { return l10n::message(labelKey(v)); }

std::string localeLabel(std::string_view locale) {
    if (locale == "en" || locale == "ja" || locale == "ru") return l10n::message(locale);
    if (locale == "zh_CN") return l10n::message("zhCN");
    return std::string(locale);
}

const EdgeInsets& listHeaderPadding() {
    static const EdgeInsets p{mAp(16), mAp(24), mAp(8), mAp(8)};
    return p;
}

const EdgeInsets& baseInfoEdgeInsets() {
    static const EdgeInsets p = EdgeInsets::all(mAp(16));
    return p;
}

double defaultTextScaleFactor() {
    static const double f = platformTextScaleFactor();
    return f;
}

}  // namespace app::theme
