#pragma once

// Number texts with the syntax, ranges and error texts of Go's strconv, which configuration
// documents and option records are written against: ParseInt and ParseUint with base 0 (sign, 0x,
// 0o, 0b and leading-0 octal prefixes, underscores between digits), ParseFloat (decimal and
// hexadecimal reals, inf, infinity, nan) and the shortest round-trip formatting of reals.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::strconv {

// The parse failure "strconv.ParseInt: parsing \"x\": invalid syntax" (or "value out of range").
class NumError final : public errors::ErrorNode {
  public:
    enum class Reason { kSyntax, kRange };
    NumError(std::string func, std::string num, Reason reason)
        : func_(std::move(func)), num_(std::move(num)), reason_(reason) {}
    std::string Message() const override;
    Reason GetReason() const { return reason_; }

  private:
    std::string func_;
    std::string num_;
    Reason reason_;
};

// base 0 selects the base from the prefix as Go does; other bases are 2 to 36. bitSize 0 means 64.
Result<std::int64_t> ParseInt(std::string_view s, int base = 0, int bitSize = 64);
Result<std::uint64_t> ParseUint(std::string_view s, int base = 0, int bitSize = 64);
// bitSize 32 rounds to float precision. A finite text beyond the range fails with kRange.
Result<double> ParseFloat(std::string_view s, int bitSize = 64);

// Go's strconv.FormatFloat with precision -1 (the shortest text that reads back the same) for the
// formats 'e', 'E', 'f' and 'g'. bitSize 32 formats at float precision.
std::string FormatFloat(double v, char fmt, int bitSize = 64);

// Go's strconv.Quote: a double-quoted text with Go escapes.
std::string Quote(std::string_view s);

}  // namespace core::strconv
