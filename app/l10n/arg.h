#pragma once

// One argument of a message: its text form, made once, and its number when it is one.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

class QVariant;

namespace app::l10n {

class Arg {
  public:
    Arg(std::string_view text) : text_(text) {}
    Arg(const char* text) : text_(text ? text : "") {}
    Arg(const std::string& text) : text_(text) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T n)
        : text_(std::to_string(n)), number_(static_cast<double>(n)) {}
    Arg(double n);

    // A whole number in decimal digits without grouping, a text unchanged.
    const std::string& text() const { return text_; }
    // Nothing for a text.
    std::optional<double> number() const { return number_; }

  private:
    std::string text_;
    std::optional<double> number_;
};

// A QML value as an argument: numbers stay numbers, everything else is its text.
Arg argOf(const QVariant& value);

}  // namespace app::l10n
