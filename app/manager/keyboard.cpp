#include "app/manager/keyboard.h"

#include <Qt>

namespace app::manager {

namespace {

struct Key {
    std::int64_t usage;
    std::uint32_t linuxCode;  // the X key code less 8
    int qt;
};

// Left keys before right ones, so a toolkit key that names both reads as the left.
constexpr Key kKeys[] = {
    {0x04, 30, Qt::Key_A},
    {0x05, 48, Qt::Key_B},
    {0x06, 46, Qt::Key_C},
    {0x07, 32, Qt::Key_D},
    {0x08, 18, Qt::Key_E},
    {0x09, 33, Qt::Key_F},
    {0x0A, 34, Qt::Key_G},
    {0x0B, 35, Qt::Key_H},
    {0x0C, 23, Qt::Key_I},
    {0x0D, 36, Qt::Key_J},
    {0x0E, 37, Qt::Key_K},
    {0x0F, 38, Qt::Key_L},
    {0x10, 50, Qt::Key_M},
    {0x11, 49, Qt::Key_N},
    {0x12, 24, Qt::Key_O},
    {0x13, 25, Qt::Key_P},
    {0x14, 16, Qt::Key_Q},
    {0x15, 19, Qt::Key_R},
    {0x16, 31, Qt::Key_S},
    {0x17, 20, Qt::Key_T},
    {0x18, 22, Qt::Key_U},
    {0x19, 47, Qt::Key_V},
    {0x1A, 17, Qt::Key_W},
    {0x1B, 45, Qt::Key_X},
    {0x1C, 21, Qt::Key_Y},
    {0x1D, 44, Qt::Key_Z},
    {0x1E, 2, Qt::Key_1},
    {0x1F, 3, Qt::Key_2},
    {0x20, 4, Qt::Key_3},
    {0x21, 5, Qt::Key_4},
    {0x22, 6, Qt::Key_5},
    {0x23, 7, Qt::Key_6},
    {0x24, 8, Qt::Key_7},
    {0x25, 9, Qt::Key_8},
    {0x26, 10, Qt::Key_9},
    {0x27, 11, Qt::Key_0},
    {0x28, 28, Qt::Key_Return},
    {0x29, 1, Qt::Key_Escape},
    {0x2A, 14, Qt::Key_Backspace},
    {0x2B, 15, Qt::Key_Tab},
    {0x2C, 57, Qt::Key_Space},
    {0x2D, 12, Qt::Key_Minus},
    {0x2E, 13, Qt::Key_Equal},
    {0x2F, 26, Qt::Key_BracketLeft},
    {0x30, 27, Qt::Key_BracketRight},
    {0x31, 43, Qt::Key_Backslash},
    {0x33, 39, Qt::Key_Semicolon},
    {0x34, 40, Qt::Key_Apostrophe},
    {0x35, 41, Qt::Key_QuoteLeft},
    {0x36, 51, Qt::Key_Comma},
    {0x37, 52, Qt::Key_Period},
    {0x38, 53, Qt::Key_Slash},
    {0x39, 58, Qt::Key_CapsLock},
    {0x3A, 59, Qt::Key_F1},
    {0x3B, 60, Qt::Key_F2},
    {0x3C, 61, Qt::Key_F3},
    {0x3D, 62, Qt::Key_F4},
    {0x3E, 63, Qt::Key_F5},
    {0x3F, 64, Qt::Key_F6},
    {0x40, 65, Qt::Key_F7},
    {0x41, 66, Qt::Key_F8},
    {0x42, 67, Qt::Key_F9},
    {0x43, 68, Qt::Key_F10},
    {0x44, 87, Qt::Key_F11},
    {0x45, 88, Qt::Key_F12},
    {0x46, 99, Qt::Key_Print},
    {0x47, 70, Qt::Key_ScrollLock},
    {0x48, 119, Qt::Key_Pause},
    {0x49, 110, Qt::Key_Insert},
    {0x4A, 102, Qt::Key_Home},
    {0x4B, 104, Qt::Key_PageUp},
    {0x4C, 111, Qt::Key_Delete},
    {0x4D, 107, Qt::Key_End},
    {0x4E, 109, Qt::Key_PageDown},
    {0x4F, 106, Qt::Key_Right},
    {0x50, 105, Qt::Key_Left},
    {0x51, 108, Qt::Key_Down},
    {0x52, 103, Qt::Key_Up},
    {0xE0, 29, Qt::Key_Control},
    {0xE1, 42, Qt::Key_Shift},
    {0xE2, 56, Qt::Key_Alt},
    {0xE3, 125, Qt::Key_Super_L},
    {0xE4, 97, Qt::Key_Control},
    {0xE5, 54, Qt::Key_Shift},
    {0xE6, 100, Qt::Key_Alt},
    {0xE7, 126, Qt::Key_Super_R},
};

constexpr std::uint32_t kEvdevOffset = 8;

}  // namespace

std::optional<std::int64_t> HidUsageOfX11Keycode(std::uint32_t keycode) {
    if (keycode < kEvdevOffset) return std::nullopt;
    for (const auto& k : kKeys) {
        if (k.linuxCode == keycode - kEvdevOffset) return k.usage;
    }
    return std::nullopt;
}

std::optional<std::int64_t> HidUsageOfQtKey(int qtKey) {
    if (qtKey == Qt::Key_Meta) return 0xE3;
    if (qtKey == Qt::Key_Enter) return 0x28;
    for (const auto& k : kKeys) {
        if (k.qt == qtKey) return k.usage;
    }
    return std::nullopt;
}

std::optional<int> QtKeyOfHidUsage(std::int64_t usage) {
    for (const auto& k : kKeys) {
        if (k.usage == usage) return k.qt;
    }
    return std::nullopt;
}

const std::vector<std::int64_t>& ModifierUsages(enums::KeyboardModifier modifier) {
    // In the order of the enumeration: alt, capsLock, control, fn, meta, shift.
    static const std::vector<std::int64_t> usages[enums::KeyboardModifier::kCount] = {
        {0xE2, 0xE6}, {0x39}, {0xE0, 0xE4}, {}, {0xE3, 0xE7}, {0xE1, 0xE5},
    };
    return usages[enums::IndexOf(modifier)];
}

}  // namespace app::manager
