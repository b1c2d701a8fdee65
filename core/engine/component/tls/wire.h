#pragma once

// Reading and writing TLS wire structures: big-endian integers and length-prefixed vectors. Every
// read checks the remaining length and reports failure instead of reading past the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core::tls::wire {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Reader {
  public:
    Reader() = default;
    explicit Reader(ByteView b) : b_(b) {}
    size_t Left() const { return b_.size() - pos_; }
    bool Empty() const { return Left() == 0; }
    size_t Pos() const { return pos_; }
    ByteView Rest() const { return b_.subspan(pos_); }

    bool U8(uint8_t& v) {
        if (Left() < 1) return false;
        v = b_[pos_++];
        return true;
    }
    bool U16(uint16_t& v) {
        if (Left() < 2) return false;
        v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool U24(uint32_t& v) {
        if (Left() < 3) return false;
        v = uint32_t{b_[pos_]} << 16 | uint32_t{b_[pos_ + 1]} << 8 | b_[pos_ + 2];
        pos_ += 3;
        return true;
    }
    bool U32(uint32_t& v) {
        uint16_t hi = 0, lo = 0;
        if (Left() < 4) return false;
        U16(hi);
        U16(lo);
        v = uint32_t{hi} << 16 | lo;
        return true;
    }
    bool Fixed(size_t n, ByteView& out) {
        if (Left() < n) return false;
        out = b_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool Skip(size_t n) {
        ByteView ignored;
        return Fixed(n, ignored);
    }
    // A vector with a 1-, 2- or 3-byte length prefix.
    bool Vec8(ByteView& out) {
        uint8_t n;
        return U8(n) && Fixed(n, out);
    }
    bool Vec16(ByteView& out) {
        uint16_t n;
        return U16(n) && Fixed(n, out);
    }
    bool Vec24(ByteView& out) {
        uint32_t n;
        return U24(n) && Fixed(n, out);
    }
    bool Vec8(Reader& out) {
        ByteView v;
        if (!Vec8(v)) return false;
        out = Reader(v);
        return true;
    }
    bool Vec16(Reader& out) {
        ByteView v;
        if (!Vec16(v)) return false;
        out = Reader(v);
        return true;
    }
    bool Vec24(Reader& out) {
        ByteView v;
        if (!Vec24(v)) return false;
        out = Reader(v);
        return true;
    }

  private:
    ByteView b_;
    size_t pos_ = 0;
};

class Writer {
  public:
    explicit Writer(Bytes& out) : out_(out) {}
    void U8(uint8_t v) { out_.push_back(v); }
    void U16(uint16_t v) {
        out_.push_back(static_cast<uint8_t>(v >> 8));
        out_.push_back(static_cast<uint8_t>(v));
    }
    void U24(uint32_t v) {
        out_.push_back(static_cast<uint8_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    void Raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // Opens a vector with a prefix of `width` bytes; Close fills the prefix in.
    size_t Open(int width) {
        size_t at = out_.size();
        out_.insert(out_.end(), static_cast<size_t>(width), 0);
        return at | static_cast<size_t>(width) << 56;
    }
    void Close(size_t mark) {
        const size_t width = mark >> 56, at = mark & ((size_t{1} << 56) - 1);
        size_t n = out_.size() - at - width;
        for (size_t i = 0; i < width; ++i) out_[at + width - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
    }
    void Vec8(ByteView b) {
        U8(static_cast<uint8_t>(b.size()));
        Raw(b);
    }
    void Vec16(ByteView b) {
        U16(static_cast<uint16_t>(b.size()));
        Raw(b);
    }
    void Vec24(ByteView b) {
        U24(static_cast<uint32_t>(b.size()));
        Raw(b);
    }
    Bytes& Out() { return out_; }

  private:
    Bytes& out_;
};

}  // namespace core::tls::wire
