/*
 * Turns strings, floats and whole nlohmann documents into JSON text by appending to one growing
 * string. Marshal walks a document with its own stack, writes the brackets, commas and keys, and
 * hands each leaf to AppendScalar, which picks the string, float, integer or base64 writer. The
 * string and float writers also work alone, and JSONString and JSONFloat only wrap them. A
 * non-finite number is refused on the document path alone: AppendScalar returns an error, and
 * Marshal passes it on instead of the text built so far.
 */
#include "core/engine/common/gofmt/json.h"

#include <cmath>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/internal.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/gofmt/strconv.h"

namespace core::gofmt {

void AppendJSONString(std::string& dst, std::string_view s) {
    dst += '"';
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
                ++i;
                continue;
            }
            dst.append(s, start, i - start);
            switch (b) {
                case '\\':
                case '"':
                    dst += '\\';
                    dst += static_cast<char>(b);
                    break;
                case '\b':
                    dst += "\\b";
                    break;
                case '\f':
                    dst += "\\f";
                    break;
                case '\n':
                    dst += "\\n";
                    break;
                case '\r':
                    dst += "\\r";
                    break;
                case '\t':
                    dst += "\\t";
                    break;
                default:
                    // Other control characters, and the HTML characters that browsers misread.
                    dst += "\\u00";
                    // The two hex digits are the byte's high and low half: '<' is 0x3C and gives
                    // "3c".
                    dst += internal::kLowerHex[b >> 4];
                    dst += internal::kLowerHex[b & 0xF];
            }
            start = ++i;
            continue;
        }
        size_t size;
        const char32_t c = internal::DecodeRune(s.substr(i), &size);
        // The width tells a bad byte from a real U+FFFD in the text, which is three bytes long and
        // is copied unchanged. Stepping one byte lets decoding pick up again at the very next
        // byte.
        if (c == internal::kRuneError && size == 1) {
            dst.append(s, start, i - start);
            dst += "\\ufffd";
            start = ++i;
            continue;
        }
        // Valid JSON, but they end lines in JavaScript.
        if (c == 0x2028 || c == 0x2029) {
            dst.append(s, start, i - start);
            dst += "\\u202";
            dst += internal::kLowerHex[c & 0xF];
            i += size;
            start = i;
            continue;
        }
        i += size;
    }
    // Flushes the last run; start never passes s.size(), so this appends nothing when the text
    // ended in an escape.
    dst.append(s, start);
    dst += '"';
}

std::string JSONString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendJSONString(out, s);
    return out;
}

void AppendJSONFloat(std::string& dst, double v, int bitSize) {
    const double abs = std::fabs(v);
    char fmt = 'f';
    // Zero has to stay out of the range test, since it is below 1e-6 and would get an exponent.
    if (abs != 0 && std::isfinite(v)) {
        // Single-precision cut-offs are compared in single precision.
        if (bitSize == 64 ? (abs < 1e-6 || abs >= 1e21)
                          : (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)) {
            // The float 1e-6f widened to double is about 9.99999997e-7, so a double comparison
            // would wrongly give it an exponent.
            fmt = 'e';
        }
    }
    if (!std::isfinite(v)) fmt = 'g';
    // Remembers where the number begins, so the trimming below cannot mistake text already in dst
    // for its exponent.
    const size_t at = dst.size();
    internal::AppendFloat(dst, v, fmt, -1, bitSize);
    if (fmt == 'e') {
        // "e-07" becomes "e-7".
        const size_t n = dst.size() - at;
        // Only a negative exponent padded with a zero matches: "1e-07" loses the 0, while "1e-10"
        // and "1e+21" stay as they are.
        if (n >= 4 && dst[dst.size() - 4] == 'e' && dst[dst.size() - 3] == '-' &&
            dst[dst.size() - 2] == '0') {
            dst[dst.size() - 2] = dst[dst.size() - 1];
            dst.pop_back();
        }
    }
}

std::string JSONFloat(double v, int bitSize) {
    std::string out;
    AppendJSONFloat(out, v, bitSize);
    return out;
}

namespace {

void AppendBase64(std::string& dst, const std::vector<uint8_t>& data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: 4D 61 6E becomes
        // "TWFu". The top index needs no mask because v stays below 2^24.
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        dst += kAlphabet[v >> 18];
        dst += kAlphabet[(v >> 12) & 63];
        dst += kAlphabet[(v >> 6) & 63];
        dst += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three and "=". The absent low bits
    // are zero, so 4D alone becomes "TQ==".
    if (const size_t rest = data.size() - i; rest > 0) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
        dst += kAlphabet[v >> 18];
        dst += kAlphabet[(v >> 12) & 63];
        dst += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        dst += '=';
    }
}

// Writes one scalar; containers are opened and closed by the walk in Marshal.
template <class J>
Error AppendScalar(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::detail::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::detail::value_t::number_integer:
            out += FormatInt(v.template get<int64_t>(), 10);
            break;
        // Kept apart from the signed case because values above the int64_t maximum would come out
        // negative.
        case nlohmann::detail::value_t::number_unsigned:
            out += FormatUint(v.template get<uint64_t>(), 10);
            break;
        case nlohmann::detail::value_t::number_float: {
            const double f = v.template get<double>();
            if (!std::isfinite(f))
                return errors::New("json: unsupported value: " + FormatFloat(f, 'g', -1, 64));
            AppendJSONFloat(out, f, 64);
            break;
        }
        case nlohmann::detail::value_t::string:
            AppendJSONString(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::detail::value_t::binary:
            out += '"';
            // Only the bytes are written; a binary value's subtype does not reach the output.
            AppendBase64(out, v.get_binary());
            out += '"';
            break;
        default:
            out += "null";
            break;
    }
    return {};
}

// An explicit stack instead of recursion, so that a deeply nested document cannot exhaust the
// thread's stack.
template <class J>
Result<std::string> Marshal(const J& root) {
    // An open container, its next element and whether a comma is still to be held back. Frames
    // point into root, which must not change during the walk.
    struct Frame {
        const J* container;
        typename J::const_iterator it;
        bool first;
    };
    std::string out;
    std::vector<Frame> stack;
    auto visit = [&](const J& v) -> Error {
        if (v.is_object()) {
            out += '{';
            stack.push_back({&v, v.cbegin(), true});
        } else if (v.is_array()) {
            out += '[';
            stack.push_back({&v, v.cbegin(), true});
        } else {
            return AppendScalar(out, v);
        }
        return {};
    };
    // A scalar root leaves the stack empty, so the loop is skipped and its text is the whole
    // result.
    if (Error err = visit(root)) return err;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.it == top.container->cend()) {
            out += top.container->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!top.first) out += ',';
        top.first = false;
        // Steps the frame forward before visiting, so it already stands on the next element when a
        // nested container closes. The copied iterator stays usable even if the stack reallocates.
        const auto it = top.it++;
        if (top.container->is_object()) {
            AppendJSONString(out, it.key());
            out += ':';
        }
        if (Error err = visit(*it)) return err;  // may grow the stack and move `top`
    }
    return out;
}

}  // namespace

// Member order follows the document type: ordered_json keeps insertion order, while json iterates
// sorted by key, so {"b":1,"a":2} comes out with "a" first.
Result<std::string> MarshalJSON(const nlohmann::ordered_json& v) { return Marshal(v); }
Result<std::string> MarshalJSON(const nlohmann::json& v) { return Marshal(v); }

}  // namespace core::gofmt
