#pragma once

// Tokens and links of the two firewall services, and the allow-list coverage rule.

#include <optional>
#include <string>
#include <string_view>

#include "app/enum/enums.h"

namespace app::common {

// The fixed prefix of the Zelk service's tokens and of Mosk tokens.
inline constexpr std::string_view kZelkTokenPrefix = "zelkf_";
inline constexpr std::string_view kMoskTokenPrefix = "token_";

// One token or link as entered; equal when the texts are equal.
class ZelkToken {
  public:
    explicit ZelkToken(std::string value) : value_(std::move(value)) {}
    const std::string& value() const { return value_; }
    enums::ZelkTokenKind kind() const;
    // The Mosk token taken from the value, else the value itself.
    std::string secret() const;
    // The first 12 characters of the secret followed by "…": what results and logs show.
    std::string label() const;
    std::string toString() const { return "ZelkToken(" + label() + ")"; }
    std::size_t hash() const { return std::hash<std::string>{}(value_); }
    friend bool operator==(const ZelkToken&, const ZelkToken&) = default;

  private:
    std::string value_;
};

// The whole text is the Zelk prefix and one or more characters that are none of white space,
// ",", "|", ";", "、" and "@".
bool isZelkToken(std::string_view text);
// The Mosk token in a text: the text itself when it begins with the Mosk prefix, else the
// non-empty `token` query parameter of a URI; none for a text with white space.
std::optional<std::string> moskTokenOf(std::string_view text);
bool isMoskLink(std::string_view text);
// Whether the allow-list entry a covers the address b: equal texts, or, where one ends in
// "/24", the same first three parts once every "/24" is removed.
bool sameC24(std::string_view a, const std::optional<std::string>& b);

}  // namespace app::common
