#pragma once

// The argument and result encoding of the native library's entry (see native_api_abi.h), shared by
// the bindings and the library. Readers take outside bytes: every length is checked against what is
// left, and texts must be UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::native_api {

class AbiError : public std::runtime_error {
  public:
    explicit AbiError(const std::string& message) : std::runtime_error(message) {}
};

inline bool IsUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= n) return false;
        for (std::size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

inline void PutU32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::uint32_t GetU32(const unsigned char* in) {
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

class AbiWriter {
  public:
    AbiWriter& u32(std::uint32_t v) {
        char b[4];
        PutU32(b, v);
        buf_.append(b, 4);
        return *this;
    }
    AbiWriter& text(std::string_view s) { return bytes(s); }
    AbiWriter& bytes(std::string_view s) {
        if (s.size() > UINT32_MAX) throw AbiError("an argument exceeds 4 GiB");
        u32(static_cast<std::uint32_t>(s.size()));
        buf_.append(s);
        return *this;
    }
    AbiWriter& count(std::size_t n) { return u32(static_cast<std::uint32_t>(n)); }
    const std::string& data() const { return buf_; }
    std::string take() { return std::move(buf_); }

  private:
    std::string buf_;
};

// Reads the arguments of one function; `what` names it in the failures.
class AbiReader {
  public:
    AbiReader(const void* data, std::size_t size, std::string_view what)
        : p_(static_cast<const unsigned char*>(data)), left_(data ? size : 0), what_(what) {}

    std::uint32_t u32() {
        need(4);
        const std::uint32_t v = GetU32(p_);
        skip(4);
        return v;
    }
    std::string_view bytes() {
        const std::uint32_t n = u32();
        need(n);
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        skip(n);
        return s;
    }
    std::string_view text() {
        std::string_view s = bytes();
        if (!IsUtf8(s)) fail("a text argument is not valid UTF-8");
        return s;
    }
    // A list's length, checked against the bytes left for items of at least `minItemSize` bytes.
    std::uint32_t count(std::size_t minItemSize) {
        const std::uint32_t n = u32();
        if (minItemSize > 0 && n > left_ / minItemSize) {
            fail("a list of " + std::to_string(n) + " items does not fit in the " + std::to_string(left_) +
                 " bytes left");
        }
        return n;
    }
    // Every byte must have been read.
    void end() const {
        if (left_ != 0) fail(std::to_string(left_) + " bytes follow the last argument");
    }
    std::size_t left() const { return left_; }

  private:
    void need(std::size_t n) const {
        if (n > left_) fail("the argument buffer ends inside an argument");
    }
    void skip(std::size_t n) {
        p_ += n;
        left_ -= n;
    }
    [[noreturn]] void fail(const std::string& why) const { throw AbiError(std::string(what_) + ": " + why); }

    const unsigned char* p_;
    std::size_t left_;
    std::string_view what_;
};

}  // namespace app::native_api
