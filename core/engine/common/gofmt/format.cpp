// The printer behind Sprintf, Sprint, Sprintln and Errorf: a port of the state machine of Go's fmt
// package (flags, width, precision, argument indexes, verbs and the inline error marks).

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/internal.h"
#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/gofmt/time.h"

namespace core::gofmt {

using detail::Kind;

// Turns a format text and a span of Arg values into a string or an Error. The four functions at
// the end each build a fresh Printer, run one of its Do methods and move its buffer out. DoPrintf
// parses one directive at a time into flags, width, precision and an operand number, and PrintArg
// picks a Fmt method by the operand's kind; slices and maps come back to PrintArg for their
// elements. A misuse of the format is written into the text, as in %!d(string=hi). For %w,
// DoPrintf records operand numbers that FormatError turns into wrapped errors.
std::string detail::Demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns memory from malloc, so the pointer needs std::free as its deleter
    // rather than delete.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The kinds with a fixed name are answered first, then scalarName, then ops, so a set scalarName
// wins over ops. An Error gets the one name shown here whatever node it holds.
std::string Arg::TypeName() const {
    switch (kind) {
        case Kind::kNil:
            return "<nil>";
        case Kind::kString:
            return "string";
        case Kind::kDuration:
            return "time.Duration";
        case Kind::kError:
            return static_cast<const Error*>(obj)->IsNil() ? "<nil>" : "*errors.errorString";
        default:
            break;
    }
    if (scalarName) return scalarName;
    return ops ? ops->typeName() : "<nil>";
}

namespace {

// Sixteen digits and, at index 16, the letter of the hex prefix, so that one pointer selects the
// case of both: %#x gives 0xff and %#X gives 0XFF.
constexpr char kLDigits[] = "0123456789abcdefx";
constexpr char kUDigits[] = "0123456789ABCDEFX";
constexpr std::string_view kNilAngle = "<nil>";
constexpr int kMaxWidth = 1000000;  // Go's limit for widths and precisions

// Two things count as nil: an operand of kind kNil and an Error object that holds no error. obj is
// read as an Error only after the kind says it is one.
bool IsNilArg(const Arg& a) {
    return a.kind == Kind::kNil || (a.kind == Kind::kError && static_cast<const Error*>(a.obj)->IsNil());
}

// Multiple %w: the message and every wrapped error (Go's wrapErrors).
class WrapErrors final : public errors::ErrorNode {
  public:
    WrapErrors(std::string msg, std::vector<Error> errs) : msg_(std::move(msg)), errs_(std::move(errs)) {}
    std::string Message() const override { return msg_; }
    // The span points into errs_, which is not changed after construction, so it stays valid as
    // long as this node lives.
    std::span<const Error> Unwrap() const override { return errs_; }

  private:
    std::string msg_;
    std::vector<Error> errs_;
};

// Holds the state of one formatting call. buf is only ever appended to, and the flags belong to
// the directive being handled, so a value printed inside another one sees the same width and
// precision. wrappedErrs and reordered are results that FormatError reads after DoPrintf.
class Printer {
  public:
    std::string buf;
    bool wrapErrs = false;
    std::vector<int> wrappedErrs;
    bool reordered = false;

    void DoPrintf(std::string_view format, std::span<const Arg> a);
    void DoPrint(std::span<const Arg> a);
    void DoPrintln(std::span<const Arg> a);

  private:
    // The parser does not leave zero and minus set together, which Pad relies on: with both it
    // would append zeros on the right and change a number's value. sharpV replaces sharp for %#v,
    // so that the integer code does not take it for a request for a 0x prefix.
    struct Flags {
        bool widPresent = false, precPresent = false, minus = false, plus = false, sharp = false,
             space = false, zero = false, plusV = false, sharpV = false;
        int wid = 0, prec = 0;
    } f_;
    const Arg* arg_ = nullptr;  // the argument being printed, for badVerb
    bool erroring_ = false;     // inside badVerb: print raw values, call no methods
    bool goodArgNum_ = true;

    void ClearFlags() { f_ = Flags{}; }

    // Go's fmt type: padding and the basic layouts.
    void WritePadding(int n) {
        // Callers pass the wanted width less the text's length, which is negative for a long text;
        // the cast would turn that into a huge count.
        if (n > 0) buf.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
    }
    void Pad(std::string_view s) {
        if (!f_.widPresent || f_.wid == 0) {
            buf += s;
            return;
        }
        // Width counts characters, not bytes: a two-byte é under width 3 gets two fill characters.
        int width = f_.wid - static_cast<int>(internal::RuneCount(s));
        if (!f_.minus) {
            WritePadding(width);
            buf += s;
        } else {
            buf += s;
            WritePadding(width);
        }
    }
    void PadNoZero(std::string_view s) {
        // For texts that must not be filled with zeros. The flag is put back because the same
        // directive may go on to print more elements.
        bool oldZero = f_.zero;
        f_.zero = false;
        Pad(s);
        f_.zero = oldZero;
    }
    // Cuts after prec characters and returns a view into s. With precision 2, héllo is cut at byte
    // 3: one byte for h, two for é, and the count drops below zero at the first l.
    std::string_view Truncate(std::string_view s) const {
        if (f_.precPresent) {
            int n = f_.prec;
            for (size_t i = 0; i < s.size();) {
                if (--n < 0) return s.substr(0, i);
                size_t w = 1;
                if (static_cast<uint8_t>(s[i]) >= 0x80) internal::DecodeRune(s.substr(i), &w);
                i += w;
            }
        }
        return s;
    }
    void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }
    void FmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
    void FmtUnicode(uint64_t u);
    void FmtC(uint64_t c) {
        std::string s;
        // A negative integer arrives here as a very large unsigned value, so this one comparison
        // also turns it into the replacement character.
        internal::AppendRune(s, c > internal::kMaxRune ? internal::kRuneError : static_cast<char32_t>(c));
        Pad(s);
    }
    void FmtQc(uint64_t c) {
        std::string s;
        char32_t r = c > internal::kMaxRune ? internal::kRuneError : static_cast<char32_t>(c);
        internal::AppendQuotedRuneWith(s, r, '\'', f_.plus);
        Pad(s);
    }
    void FmtFloatBase(double v, int size, char verb, int prec);
    void FmtS(std::string_view s) { Pad(Truncate(s)); }
    void FmtSbx(std::string_view s, const char* digits);
    void FmtQ(std::string_view s) {
        s = Truncate(s);
        if (f_.sharp && CanBackquote(s)) {
            std::string q = "`";
            q += s;
            q += '`';
            Pad(q);
            return;
        }
        std::string q;
        internal::AppendQuotedWith(q, s, '"', f_.plus);
        Pad(q);
    }
    void Fmt0x64(uint64_t v, bool leading0x) {
        bool sharp = f_.sharp;
        f_.sharp = leading0x;
        FmtIntegerBase(v, 16, false, 'v', kLDigits);
        f_.sharp = sharp;
    }

    // Go's pp type: per-kind verb handling.
    void BadVerb(char32_t verb);
    void FmtBool(bool v, char32_t verb) {
        if (verb == 't' || verb == 'v') {
            FmtBoolean(v);
        } else {
            BadVerb(verb);
        }
    }
    void FmtInteger(uint64_t v, bool isSigned, char32_t verb);
    void FmtFloat(double v, int size, char32_t verb);
    void FmtString(std::string_view v, char32_t verb);
    void FmtBytes(std::string_view v, char32_t verb, const Arg& a, int depth);
    void FmtPointer(const Arg& a, char32_t verb);
    void FmtText(const Arg& a, std::string_view text, char32_t verb, int depth);
    void PrintArg(const Arg& a, char32_t verb, int depth = 0);

    void BadArgNum(char32_t verb) {
        buf += "%!";
        internal::AppendRune(buf, verb);
        buf += "(BADINDEX)";
    }
    void MissingArg(char32_t verb) {
        buf += "%!";
        internal::AppendRune(buf, verb);
        buf += "(MISSING)";
    }
    static bool TooLarge(int64_t x) { return x > kMaxWidth || x < -kMaxWidth; }
    static void ParseNum(std::string_view s, size_t start, size_t end, int* num, bool* isnum, size_t* newi);
    void ArgNumber(int* argNum, std::string_view format, size_t* i, int numArgs, bool* found);
    static void IntFromArg(std::span<const Arg> a, int* argNum, int* num, bool* isInt);
};

// Writes the digits last to first into out, adds prefix and sign after them, and reverses the
// whole at the end. For %06d of -42 prec becomes 5, out grows from 24 to 24000 and 24000-, and the
// reversal gives -00042.
void Printer::FmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
    bool negative = isSigned && static_cast<int64_t>(u) < 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does
    // not fit the signed type.
    if (negative) u = 0 - u;
    // Two ways to ask for leading zero digits: %.3d or %03d; with both, the zero flag is ignored.
    int prec = 0;
    if (f_.precPresent) {
        prec = f_.prec;
        if (prec == 0 && u == 0) {  // precision 0 and value 0 print nothing but the padding
            bool oldZero = f_.zero;
            f_.zero = false;
            WritePadding(f_.wid);
            f_.zero = oldZero;
            return;
        }
    } else if (f_.zero && f_.widPresent) {
        prec = f_.wid;
        if (negative || f_.plus || f_.space) prec--;  // room for the sign
    }
    std::string out;
    out.reserve(static_cast<size_t>(std::max(prec, 0)) + 70);
    do {
        out += digits[u % static_cast<unsigned>(base)];
        u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(out.size()) < prec) out += '0';
    if (f_.sharp) {
        switch (base) {
            case 2:
                out += "b0";
                break;
            case 8:
                // back() is the leading digit at this point; one that is already 0 from the
                // padding serves as the octal prefix.
                if (out.back() != '0') out += '0';
                break;
            case 16:
                out += digits[16];
                out += '0';
                break;
            default:
                break;
        }
    }
    if (verb == 'O') out += "o0";
    if (negative) {
        out += '-';
    } else if (f_.plus) {
        out += '+';
    } else if (f_.space) {
        out += ' ';
    }
    std::reverse(out.begin(), out.end());
    // Zeros asked for by the zero flag are already in as digits, so whatever is left to fill takes
    // spaces.
    PadNoZero(out);
}

// %U of 65 collects 14, is padded to 1400, gets +U and reverses to U+0041. A precision below 4 is
// ignored, so there are at least four digits.
void Printer::FmtUnicode(uint64_t u) {
    int prec = 4;
    if (f_.precPresent && f_.prec > 4) prec = f_.prec;
    std::string hex;
    uint64_t v = u;
    do {
        hex += kUDigits[v & 0xF];
        v >>= 4;
        prec--;
    } while (v != 0);
    while (prec-- > 0) hex += '0';
    hex += "+U";
    std::reverse(hex.begin(), hex.end());
    if (f_.sharp && u <= internal::kMaxRune && IsPrint(static_cast<char32_t>(u))) {
        hex += " '";
        internal::AppendRune(hex, static_cast<char32_t>(u));
        hex += '\'';
    }
    PadNoZero(hex);
}

void Printer::FmtFloatBase(double v, int size, char verb, int prec) {
    if (f_.precPresent) prec = f_.prec;
    // The plus put in front makes num[0] a sign in every case: 3.5 gives +3.5, while -3.5 first
    // gives +-3.5 and loses the extra plus below. The code after this relies on num[0] being the
    // sign and num[1] the first character of the value.
    std::string num = "+";
    internal::AppendFloat(num, v, verb, prec, size);
    if (num[1] == '-' || num[1] == '+') {
        num.erase(0, 1);
    }
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    // Infinities and NaN are not numbers to pad with zeros.
    if (num[1] == 'I' || num[1] == 'N') {
        // NaN has no sign unless a flag asks for one; an infinity keeps its sign even when it is a
        // plus.
        if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
        PadNoZero(num);
        return;
    }
    // The sharp flag keeps the decimal point and, for %g, the trailing zeros.
    if (f_.sharp && verb != 'b') {
        // digits counts how many significant digits are still missing. %#g of 1 starts at 6, the 1
        // takes one, a point is added and five zeros follow: 1.00000.
        int digits = 0;
        if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
            digits = prec;
            if (digits == -1) digits = 6;
        }
        std::string tail;
        bool hasDecimalPoint = false, sawNonzeroDigit = false;
        for (size_t i = 1; i < num.size(); ++i) {
            char c = num[i];
            if (c == '.') {
                hasDecimalPoint = true;
                continue;
            }
            // The exponent is set aside so that the zeros go in before it. Under %x an e is a hex
            // digit and only p starts the exponent.
            if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
                tail = num.substr(i);
                num.resize(i);
                break;
            }
            // Zeros before the first other digit are not significant: 0.001 uses up one digit, not
            // four.
            if (c != '0') sawNonzeroDigit = true;
            if (sawNonzeroDigit) digits--;
        }
        if (!hasDecimalPoint) {
            if (num.size() == 2 && num[1] == '0') digits--;  // a lone leading 0 counts once
            num += '.';
        }
        while (digits-- > 0) num += '0';
        num += tail;
    }
    if (f_.plus || num[0] != '+') {
        // With zero padding the sign goes before the zeros.
        if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
            // %+08.2f of 3.14159 has the text +3.14, five characters, so the sign, three zeros and
            // 3.14 make +0003.14.
            buf += num[0];
            WritePadding(f_.wid - static_cast<int>(num.size()));
            buf.append(num, 1);
            return;
        }
        Pad(num);
        return;
    }
    Pad(std::string_view(num).substr(1));
}

// Prints bytes as hex, and unlike Truncate its precision counts bytes. The full width is worked
// out first, as the output goes straight into buf: % #x of two bytes needs 4 digits, doubled to 8
// for the two 0x, and one space, 9 in all.
void Printer::FmtSbx(std::string_view s, const char* digits) {
    int length = static_cast<int>(s.size());
    if (f_.precPresent && f_.prec < length) length = f_.prec;
    int width = 2 * length;
    if (width > 0) {
        if (f_.space) {
            if (f_.sharp) width *= 2;
            width += length - 1;
        } else if (f_.sharp) {
            width += 2;
        }
    } else {
        if (f_.widPresent) WritePadding(f_.wid);
        return;
    }
    if (f_.widPresent && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
    if (f_.sharp) {
        buf += '0';
        buf += digits[16];
    }
    for (int i = 0; i < length; ++i) {
        if (f_.space && i > 0) {
            buf += ' ';
            if (f_.sharp) {
                buf += '0';
                buf += digits[16];
            }
        }
        auto c = static_cast<uint8_t>(s[static_cast<size_t>(i)]);
        buf += digits[c >> 4];
        buf += digits[c & 0xF];
    }
    if (f_.widPresent && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

// Writes %!verb(type=value), or %!verb(<nil>) for a nil operand. Printing the value under v does
// not come back here, because every kind accepts v.
void Printer::BadVerb(char32_t verb) {
    // FmtText looks at this flag to print an error or Stringer plainly. It has to be down again
    // before the next operand is printed.
    erroring_ = true;
    buf += "%!";
    internal::AppendRune(buf, verb);
    buf += '(';
    if (arg_ && !IsNilArg(*arg_)) {
        const Arg a = *arg_;
        buf += a.TypeName();
        buf += '=';
        PrintArg(a, 'v');
    } else {
        buf += kNilAngle;
    }
    buf += ')';
    erroring_ = false;
}

void Printer::FmtInteger(uint64_t v, bool isSigned, char32_t verb) {
    switch (verb) {
        case 'v':
            if (f_.sharpV && !isSigned) {
                Fmt0x64(v, true);
            } else {
                FmtIntegerBase(v, 10, isSigned, verb, kLDigits);
            }
            break;
        case 'd':
            FmtIntegerBase(v, 10, isSigned, verb, kLDigits);
            break;
        case 'b':
            FmtIntegerBase(v, 2, isSigned, verb, kLDigits);
            break;
        case 'o':
        case 'O':
            FmtIntegerBase(v, 8, isSigned, verb, kLDigits);
            break;
        case 'x':
            FmtIntegerBase(v, 16, isSigned, verb, kLDigits);
            break;
        case 'X':
            FmtIntegerBase(v, 16, isSigned, verb, kUDigits);
            break;
        case 'c':
            FmtC(v);
            break;
        case 'q':
            FmtQc(v);
            break;
        case 'U':
            FmtUnicode(v);
            break;
        default:
            BadVerb(verb);
    }
}

void Printer::FmtFloat(double v, int size, char32_t verb) {
    switch (verb) {
        case 'v':
            // -1 asks for the shortest digits that give the value back; a precision in the format
            // replaces it in FmtFloatBase.
            FmtFloatBase(v, size, 'g', -1);
            break;
        case 'b':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
            FmtFloatBase(v, size, static_cast<char>(verb), -1);
            break;
        case 'f':
        case 'e':
        case 'E':
            FmtFloatBase(v, size, static_cast<char>(verb), 6);
            break;
        case 'F':
            FmtFloatBase(v, size, 'f', 6);
            break;
        default:
            BadVerb(verb);
    }
}

void Printer::FmtString(std::string_view v, char32_t verb) {
    switch (verb) {
        case 'v':
            if (f_.sharpV) {
                FmtQ(v);
            } else {
                FmtS(v);
            }
            break;
        case 's':
            FmtS(v);
            break;
        case 'x':
            FmtSbx(v, kLDigits);
            break;
        case 'X':
            FmtSbx(v, kUDigits);
            break;
        case 'q':
            FmtQ(v);
            break;
        default:
            BadVerb(verb);
    }
}

// Bytes are a list under v and d, a text under s, x, X and q, and for other verbs a list whose
// elements go through PrintArg. In a list the width applies to each element: %3d of the bytes 1
// and 2 gives [  1   2].
void Printer::FmtBytes(std::string_view v, char32_t verb, const Arg& a, int depth) {
    switch (verb) {
        case 'v':
        case 'd':
            if (f_.sharpV) {
                buf += "[]byte{";
                for (size_t i = 0; i < v.size(); ++i) {
                    if (i > 0) buf += ", ";
                    Fmt0x64(static_cast<uint8_t>(v[i]), true);
                }
                buf += '}';
            } else {
                buf += '[';
                for (size_t i = 0; i < v.size(); ++i) {
                    if (i > 0) buf += ' ';
                    FmtIntegerBase(static_cast<uint8_t>(v[i]), 10, false, verb, kLDigits);
                }
                buf += ']';
            }
            return;
        case 's':
            FmtS(v);
            return;
        case 'x':
            FmtSbx(v, kLDigits);
            return;
        case 'X':
            FmtSbx(v, kUDigits);
            return;
        case 'q':
            FmtQ(v);
            return;
        default:
            break;
    }
    buf += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf += ' ';
        PrintArg(Arg(static_cast<uint8_t>(v[i])), verb, depth + 1);
    }
    buf += ']';
}

// Finds the address first and then chooses the layout. PrintArg sends every non-nil operand here
// for p, so kinds without an address end in BadVerb.
void Printer::FmtPointer(const Arg& a, char32_t verb) {
    uintptr_t u;
    switch (a.kind) {
        case Kind::kPointer:
            u = a.u;
            break;
        case Kind::kNone:
            u = 0;
            break;
        case Kind::kSlice:
        case Kind::kBytes:
        case Kind::kMap:
            u = a.ops->address(a.obj);
            break;
        default:
            BadVerb(verb);
            return;
    }
    switch (verb) {
        case 'v':
            if (f_.sharpV) {
                buf += '(';
                buf += a.TypeName();
                buf += ")(";
                if (u == 0) {
                    buf += "nil";
                } else {
                    Fmt0x64(u, true);
                }
                buf += ')';
            } else if (u == 0) {
                Pad(kNilAngle);
            } else {
                Fmt0x64(u, !f_.sharp);
            }
            break;
        case 'p':
            Fmt0x64(u, !f_.sharp);
            // Here the sharp flag works the other way round: %p prints 0x and %#p leaves it out.
            break;
        case 'b':
        case 'o':
        case 'd':
        case 'x':
        case 'X':
            FmtInteger(u, false, verb);
            break;
        default:
            BadVerb(verb);
    }
}

// Errors and Stringers: their text for the string verbs; otherwise the value underneath.
void Printer::FmtText(const Arg& a, std::string_view text, char32_t verb, int depth) {
    const bool isError = a.kind == Kind::kError || a.kind == Kind::kMessage;
    // BadVerb has already written the type name and an equals sign, so only the bare value follows
    // and no verb is checked again.
    if (erroring_) {
        if (a.hasInt) {
            FmtIntegerBase(static_cast<uint64_t>(a.i), 10, true, 'v', kLDigits);
        } else if (isError) {
            buf += "&{";
            buf += text;
            buf += '}';
        } else {
            buf += text;
        }
        return;
    }
    // Only FormatError sets wrapErrs, so %w in other calls, or on a value that is not an error,
    // becomes a bad-verb mark. When accepted it prints as %v does.
    if (verb == 'w') {
        if (!isError || !wrapErrs) {
            BadVerb(verb);
            return;
        }
        verb = 'v';
    }
    if (f_.sharpV) {
        if (a.hasInt) {
            FmtIntegerBase(static_cast<uint64_t>(a.i), 10, true, 'v', kLDigits);
        } else if (isError) {
            buf += "&errors.errorString{s:";
            FmtQ(text);
            buf += '}';
        } else {
            FmtQ(text);
        }
        return;
    }
    switch (verb) {
        case 'v':
        case 's':
        case 'x':
        case 'X':
        case 'q':
            FmtString(text, verb);
            return;
        default:
            break;
    }
    // The text has no meaning for verbs such as d, so a value with an integer underneath prints
    // that integer.
    if (a.hasInt) {
        FmtInteger(static_cast<uint64_t>(a.i), true, verb);
    } else if (isError) {
        // Go prints the error's struct: its one text field under the verb.
        const std::string copy(text);
        buf += "&{";
        // copy must outlive this call. %d of an error with the text boom gives
        // &{%!d(string=boom)}, the mark coming from the string.
        PrintArg(Arg(copy), verb, depth + 1);
        buf += '}';
    } else {
        BadVerb(verb);
    }
}

// Handles nil, T and p before looking at the kind, so they are treated alike for each type. depth
// is 0 for an operand of the format and grows inside slices and maps.
void Printer::PrintArg(const Arg& a, char32_t verb, int depth) {
    // BadVerb has no operand parameter and reads this pointer, so it must be set before any Fmt
    // method runs.
    arg_ = &a;
    if (IsNilArg(a)) {
        // Inside a list a nil is shown as <nil> for any verb, while %d with a nil operand gives
        // %!d(<nil>).
        if (depth > 0 || verb == 'T' || verb == 'v') {
            Pad(kNilAngle);
        } else {
            BadVerb(verb);
        }
        return;
    }
    if (verb == 'T') {
        FmtS(a.TypeName());
        return;
    }
    if (verb == 'p') {
        FmtPointer(a, 'p');
        return;
    }
    switch (a.kind) {
        case Kind::kBool:
            FmtBool(a.b, verb);
            return;
        case Kind::kInt:
            FmtInteger(static_cast<uint64_t>(a.i), true, verb);
            return;
        case Kind::kUint:
            FmtInteger(a.u, false, verb);
            return;
        case Kind::kFloat:
            FmtFloat(a.f, a.bits, verb);
            return;
        case Kind::kString:
            FmtString(std::string_view(a.s.data, a.s.size), verb);
            return;
        case Kind::kBytes:
            FmtBytes(std::string_view(a.s.data, a.s.size), verb, a, depth);
            return;
        case Kind::kError:
            FmtText(a, static_cast<const Error*>(a.obj)->Message(), verb, depth);
            return;
        case Kind::kMessage:
        case Kind::kStringer:
            FmtText(a, a.ops->text(a.obj), verb, depth);
            return;
        case Kind::kDuration:
            FmtText(a, FormatDuration(std::chrono::nanoseconds(a.i)), verb, depth);
            return;
        case Kind::kPointer:
            FmtPointer(a, verb);
            return;
        case Kind::kNone:
            Pad(kNilAngle);
            return;
        case Kind::kSlice: {
            const size_t n = a.ops->len(a.obj);
            if (f_.sharpV) {
                buf += a.TypeName();
                buf += '{';
                for (size_t i = 0; i < n; ++i) {
                    if (i > 0) buf += ", ";
                    PrintArg(a.ops->at(a.obj, i), verb, depth + 1);
                }
                buf += '}';
                return;
            }
            buf += '[';
            for (size_t i = 0; i < n; ++i) {
                if (i > 0) buf += ' ';
                // The flags are kept for each element, so %03d of 1 and 2 gives [001 002].
                PrintArg(a.ops->at(a.obj, i), verb, depth + 1);
            }
            buf += ']';
            return;
        }
        case Kind::kMap: {
            // The callback is a lambda without captures, so its state travels through the void
            // pointer in ctx. ctx sits on the stack, so the callback must not run after each has
            // returned.
            struct Ctx {
                Printer* p;
                char32_t verb;
                int depth;
                bool first;
            } ctx{this, verb, depth, true};
            if (f_.sharpV) {
                buf += a.TypeName();
                buf += '{';
            } else {
                buf += "map[";
            }
            a.ops->each(
                a.obj,
                [](void* c, const Arg& k, const Arg& v) {
                    auto* x = static_cast<Ctx*>(c);
                    if (!x->first) x->p->buf += x->p->f_.sharpV ? ", " : " ";
                    x->first = false;
                    x->p->PrintArg(k, x->verb, x->depth + 1);
                    x->p->buf += ':';
                    x->p->PrintArg(v, x->verb, x->depth + 1);
                },
                &ctx);
            buf += f_.sharpV ? '}' : ']';
            return;
        }
        case Kind::kNil:
            return;
    }
}

// Reads digits from start up to, not including, end. newi is the first position not used; without
// a digit at start, num is 0, isnum is false and newi does not advance.
void Printer::ParseNum(std::string_view s, size_t start, size_t end, int* num, bool* isnum, size_t* newi) {
    *num = 0;
    *isnum = false;
    if (start >= end) {
        *newi = end;
        return;
    }
    size_t i = start;
    for (; i < end && '0' <= s[i] && s[i] <= '9'; ++i) {
        // Tested before each further digit, so num cannot pass 10000009 and int cannot overflow.
        // Moving newi to the end gives up on the rest of the text: %123456789d produces
        // %!(NOVERB).
        if (TooLarge(*num)) {  // a crazy long number, most likely
            *num = 0;
            *isnum = false;
            *newi = end;
            return;
        }
        *num = *num * 10 + (s[i] - '0');
        *isnum = true;
    }
    *newi = i;
}

// Reads an optional [n] at *i. [3] gives index 2 and moves i by 3. A well-formed index out of
// range, such as [9] with two operands, sets found but clears goodArgNum_, and argNum keeps its
// value, so the directive prints the BADINDEX mark.
void Printer::ArgNumber(int* argNum, std::string_view format, size_t* i, int numArgs, bool* found) {
    *found = false;
    if (format.size() <= *i || format[*i] != '[') return;
    reordered = true;
    // "[n]" with n one-based.
    std::string_view s = format.substr(*i);
    int index = 0;
    // Without a closing bracket only the [ itself is skipped; with one, the whole bracket is, even
    // if its content is not a number.
    size_t wid = 1;
    bool ok = false;
    if (s.size() >= 3) {
        for (size_t j = 1; j < s.size(); ++j) {
            if (s[j] == ']') {
                int width;
                bool isnum;
                size_t newi;
                ParseNum(s, 1, j, &width, &isnum, &newi);
                if (!isnum || newi != j) {
                    wid = j + 1;
                } else {
                    index = width - 1;
                    wid = j + 1;
                    ok = true;
                }
                break;
            }
        }
    }
    if (ok && 0 <= index && index < numArgs) {
        *argNum = index;
        *i += wid;
        *found = true;
        return;
    }
    goodArgNum_ = false;
    *i += wid;
    *found = ok;
}

// Fetches the operand for a star. An operand of the wrong type or beyond the limit is still used
// up, so the verb takes the one after it; a missing operand leaves argNum alone.
void Printer::IntFromArg(std::span<const Arg> a, int* argNum, int* num, bool* isInt) {
    *num = 0;
    *isInt = false;
    if (*argNum >= static_cast<int>(a.size())) return;
    const Arg& x = a[static_cast<size_t>(*argNum)];
    if (x.kind == Kind::kInt || x.hasInt) {
        if (!TooLarge(x.i)) {
            *num = static_cast<int>(x.i);
            *isInt = true;
        }
    } else if (x.kind == Kind::kUint) {
        if (x.u <= static_cast<uint64_t>(kMaxWidth)) {
            *num = static_cast<int>(x.u);
            *isInt = true;
        }
    }
    ++*argNum;
}

void Printer::DoPrintf(std::string_view format, std::span<const Arg> a) {
    const size_t end = format.size();
    const int numArgs = static_cast<int>(a.size());
    int argNum = 0;
    bool afterIndex = false;
    reordered = false;
    for (size_t i = 0; i < end;) {
        goodArgNum_ = true;
        size_t lasti = i;
        while (i < end && format[i] != '%') ++i;
        if (i > lasti) buf.append(format.substr(lasti, i - lasti));
        if (i >= end) break;
        ++i;  // the '%'

        ClearFlags();
        bool simple = false;
        for (; i < end; ++i) {
            char c = format[i];
            if (c == '#') {
                f_.sharp = true;
            } else if (c == '0') {
                f_.zero = !f_.minus;  // zero padding only to the left
            } else if (c == '+') {
                f_.plus = true;
            } else if (c == '-') {
                f_.minus = true;
                f_.zero = false;
            } else if (c == ' ') {
                f_.space = true;
            } else {
                // Fast path: a lower-case verb with no width, precision or index.
                if ('a' <= c && c <= 'z' && argNum < numArgs) {
                    // The operand number is kept rather than the error; FormatError later looks at
                    // whether it is one.
                    if (c == 'w') wrappedErrs.push_back(argNum);
                    if (c == 'v' || c == 'w') {
                        // For v the two flags move to fields of their own, so a number printed
                        // under %+v gets no plus sign.
                        f_.sharpV = f_.sharp;
                        f_.sharp = false;
                        f_.plusV = f_.plus;
                        f_.plus = false;
                    }
                    PrintArg(a[static_cast<size_t>(argNum)], static_cast<char32_t>(c));
                    ++argNum;
                    ++i;
                    simple = true;
                }
                break;
            }
        }
        if (simple) continue;

        ArgNumber(&argNum, format, &i, numArgs, &afterIndex);

        if (i < end && format[i] == '*') {
            ++i;
            // %*d with 5 and 42 takes the width from the first operand and prints 42 after three
            // spaces. A negative width means left-justified, as with the minus flag, and so also
            // drops the zero flag.
            IntFromArg(a, &argNum, &f_.wid, &f_.widPresent);
            if (!f_.widPresent) buf += "%!(BADWIDTH)";
            if (f_.wid < 0) {
                f_.wid = -f_.wid;
                f_.minus = true;
                f_.zero = false;
            }
            afterIndex = false;
        } else {
            ParseNum(format, i, end, &f_.wid, &f_.widPresent, &i);
            if (afterIndex && f_.widPresent) goodArgNum_ = false;  // "%[3]2d"
        }

        if (i + 1 < end && format[i] == '.') {
            ++i;
            if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
            ArgNumber(&argNum, format, &i, numArgs, &afterIndex);
            if (i < end && format[i] == '*') {
                ++i;
                IntFromArg(a, &argNum, &f_.prec, &f_.precPresent);
                if (f_.prec < 0) {
                    f_.prec = 0;
                    f_.precPresent = false;
                }
                if (!f_.precPresent) buf += "%!(BADPREC)";
                afterIndex = false;
            } else {
                ParseNum(format, i, end, &f_.prec, &f_.precPresent, &i);
                if (!f_.precPresent) {
                    // A point without digits means precision 0, so %.f of 3.7 gives 4.
                    f_.prec = 0;
                    f_.precPresent = true;
                }
            }
        }

        // Another index is looked for only if the last one is already spent; this is where the [1]
        // of %6.2[1]f is read.
        if (!afterIndex) ArgNumber(&argNum, format, &i, numArgs, &afterIndex);

        if (i >= end) {
            buf += "%!(NOVERB)";
            break;
        }

        char32_t verb = static_cast<uint8_t>(format[i]);
        size_t size = 1;
        if (verb >= 0x80) verb = internal::DecodeRune(format.substr(i), &size);
        i += size;

        if (verb == '%') {  // a literal percent absorbs no operand and ignores width and precision
            buf += '%';
        } else if (!goodArgNum_) {
            BadArgNum(verb);
        } else if (argNum >= numArgs) {
            MissingArg(verb);
        } else {
            if (verb == 'w') wrappedErrs.push_back(argNum);
            if (verb == 'v' || verb == 'w') {
                f_.sharpV = f_.sharp;
                f_.sharp = false;
                f_.plusV = f_.plus;
                f_.plus = false;
            }
            PrintArg(a[static_cast<size_t>(argNum)], verb);
            ++argNum;
        }
    }

    // Unused arguments are reported unless the format picked them by index.
    if (!reordered && argNum < numArgs) {
        // Width and flags of the last directive would otherwise apply to the operands listed here.
        // %d with 1 and the string x gives 1%!(EXTRA string=x).
        ClearFlags();
        buf += "%!(EXTRA ";
        for (size_t i = static_cast<size_t>(argNum); i < a.size(); ++i) {
            if (i > static_cast<size_t>(argNum)) buf += ", ";
            if (IsNilArg(a[i])) {
                buf += kNilAngle;
            } else {
                buf += a[i].TypeName();
                buf += '=';
                PrintArg(a[i], 'v');
            }
        }
        buf += ')';
    }
}

void Printer::DoPrint(std::span<const Arg> a) {
    bool prevString = false;
    for (size_t i = 0; i < a.size(); ++i) {
        bool isString = a[i].kind == Kind::kString;
        // A space goes only between two operands neither of which is a string: the string a, then
        // 1 and 2, print as a1 2.
        if (i > 0 && !isString && !prevString) buf += ' ';
        PrintArg(a[i], 'v');
        prevString = isString;
    }
}

void Printer::DoPrintln(std::span<const Arg> a) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) buf += ' ';
        PrintArg(a[i], 'v');
    }
    buf += '\n';
}

}  // namespace

std::string detail::Format(std::string_view format, std::span<const Arg> args) {
    Printer p;
    p.DoPrintf(format, args);
    // buf is a member, so without std::move the return would copy it.
    return std::move(p.buf);
}

Error detail::FormatError(std::string_view format, std::span<const Arg> args) {
    Printer p;
    p.wrapErrs = true;
    p.DoPrintf(format, args);
    auto errorAt = [&](int i) {
        const Arg& a = args[static_cast<size_t>(i)];
        // An operand that is not an Error object, for example one under a rejected %w, gives an
        // empty Error.
        return a.kind == Kind::kError ? *static_cast<const Error*>(a.obj) : Error();
    };
    switch (p.wrappedErrs.size()) {
        case 0:
            return errors::New(std::move(p.buf));
        case 1:
            return errors::Wrap(std::move(p.buf), errorAt(p.wrappedErrs[0]));
        default:
            break;
    }
    // Indexes can make the list unordered and repeat an operand, and the duplicate test below
    // compares neighbours only. %[2]w %[1]w %[2]w records 1, 0, 1, which sorts to 0, 1, 1, and the
    // second 1 is skipped. Without indexes the numbers already rise.
    if (p.reordered) std::sort(p.wrappedErrs.begin(), p.wrappedErrs.end());
    std::vector<Error> errs;
    for (size_t i = 0; i < p.wrappedErrs.size(); ++i) {
        if (i > 0 && p.wrappedErrs[i - 1] == p.wrappedErrs[i]) continue;
        if (Error e = errorAt(p.wrappedErrs[i])) errs.push_back(std::move(e));
    }
    return errors::Make<WrapErrors>(std::move(p.buf), std::move(errs));
}

std::string detail::Print(std::span<const Arg> args) {
    Printer p;
    p.DoPrint(args);
    return std::move(p.buf);
}

std::string detail::Println(std::span<const Arg> args) {
    Printer p;
    p.DoPrintln(args);
    return std::move(p.buf);
}

}  // namespace core::gofmt
