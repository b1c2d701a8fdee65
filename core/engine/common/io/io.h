#pragma once

// Synchronous byte streams for serialised forms (Go's io.Reader and io.Writer): in-memory sources
// and sinks, full reads with Go's end-of-data errors, and reads of announced counts that grow the
// destination only as the data really arrives.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::io {

class Reader {
  public:
    virtual ~Reader() = default;
    // Reads up to buf.size() bytes; at least one, or an error (ErrEOF at the end of the data).
    virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
  public:
    virtual ~Writer() = default;
    // Writes all of data or fails.
    virtual Error Write(std::span<const uint8_t> data) = 0;
};

// Reads from a byte view; the view must outlive the reader.
class BytesReader final : public Reader {
  public:
    explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
    explicit BytesReader(std::string_view data)
        : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
    Result<size_t> Read(std::span<uint8_t> buf) override;
    size_t Remaining() const { return data_.size(); }

  private:
    std::span<const uint8_t> data_;
};

// Appends to a byte string.
class StringWriter final : public Writer {
  public:
    explicit StringWriter(std::string& out) : out_(out) {}
    Error Write(std::span<const uint8_t> data) override;

  private:
    std::string& out_;
};

// Fills buf completely: ErrEOF when the stream ended before the first byte, ErrUnexpectedEOF when it
// ended later, or the stream's own error.
Error ReadFull(Reader& r, std::span<uint8_t> buf);

// A big-endian integer of the type's width.
template <class T>
Result<T> ReadBigEndian(Reader& r) {
    static_assert(std::is_integral_v<T>);
    uint8_t buf[sizeof(T)];
    if (Error err = ReadFull(r, buf)) return err;
    std::make_unsigned_t<T> v = 0;
    for (uint8_t b : buf) v = static_cast<std::make_unsigned_t<T>>(v << 8 | b);
    return static_cast<T>(v);
}

template <class T>
Error WriteBigEndian(Writer& w, T value) {
    static_assert(std::is_integral_v<T>);
    auto v = static_cast<std::make_unsigned_t<T>>(value);
    uint8_t buf[sizeof(T)];
    for (size_t i = sizeof(T); i-- > 0;) {
        buf[i] = static_cast<uint8_t>(v);
        if constexpr (sizeof(T) > 1) v >>= 8;
    }
    return w.Write(buf);
}

// Reads count elements of raw bytes into out (replacing its content). The vector grows chunk by
// chunk while data arrives, so a hostile count costs no more memory than the input really holds.
template <class T>
Error ReadArray(Reader& r, uint64_t count, std::vector<T>& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr uint64_t kChunk = (1u << 20) / sizeof(T) + 1;
    out.clear();
    uint64_t done = 0;
    while (done < count) {
        uint64_t n = std::min(kChunk, count - done);
        out.resize(static_cast<size_t>(done + n));
        auto* p = reinterpret_cast<uint8_t*>(out.data() + done);
        if (Error err = ReadFull(r, {p, static_cast<size_t>(n * sizeof(T))})) {
            out.clear();
            // A stream that ends after some elements ended inside the field.
            return done > 0 && errors::Is(err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : err;
        }
        done += n;
    }
    return {};
}

// Converts big-endian words read by ReadArray to host order, in place.
template <class T>
void FromBigEndian(std::vector<T>& words) {
    if constexpr (std::endian::native == std::endian::little) {
        for (auto& w : words) {
            if constexpr (sizeof(T) == 8) {
                w = static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(w)));
            } else if constexpr (sizeof(T) == 4) {
                w = static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(w)));
            }
        }
    }
}

}  // namespace core::io
