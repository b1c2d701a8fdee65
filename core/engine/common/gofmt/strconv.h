#pragma once

// Go's strconv forms: quoting, number formatting and parsing with Go's error texts
// (`strconv.ParseInt: parsing "x": invalid syntax`).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::gofmt {

extern const Error ErrRange;   // "value out of range"
extern const Error ErrSyntax;  // "invalid syntax"

// strconv.NumError: a failed conversion. Unwrap gives ErrRange, ErrSyntax or the base or bit-size
// error, so errors::Is(err, ErrRange) works.
class NumError final : public errors::ErrorNode {
  public:
    NumError(std::string func, std::string num, Error err)
        : Func(std::move(func)), Num(std::move(num)), Err(std::move(err)) {}
    std::string Message() const override;
    std::span<const Error> Unwrap() const override { return {&Err, 1}; }

    std::string Func;  // "ParseInt", "ParseFloat", ...
    std::string Num;   // the input
    Error Err;
};

// strconv.Quote: a double-quoted Go string literal; non-printable runes and invalid bytes escaped.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: as Quote, with every non-ASCII rune escaped too.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune and QuoteRuneToASCII: a single-quoted rune literal.
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
// strconv.CanBackquote.
bool CanBackquote(std::string_view s);
// strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// strconv.FormatFloat: fmt is one of 'b' 'e' 'E' 'f' 'g' 'G' 'x' 'X'; prec -1 gives the fewest
// digits that read back as the same value of the given bitSize (32 or 64).
std::string FormatFloat(double v, char fmt, int prec, int bitSize);
std::string FormatInt(int64_t v, int base);
std::string FormatUint(uint64_t v, int base);
std::string Itoa(int64_t v);

// strconv.ParseInt, ParseUint, ParseFloat, ParseBool and Atoi. Failures are NumErrors.
Result<int64_t> ParseInt(std::string_view s, int base, int bitSize);
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize);
Result<double> ParseFloat(std::string_view s, int bitSize);
Result<bool> ParseBool(std::string_view s);
Result<int64_t> Atoi(std::string_view s);

}  // namespace core::gofmt
