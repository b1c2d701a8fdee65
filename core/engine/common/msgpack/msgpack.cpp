/*
 * Encodes and decodes MessagePack. The Writer appends to the caller's vector a code byte and then
 * big-endian lengths and payload, choosing the form by the size of the value. The Reader decides
 * by the code byte at pos_ and moves pos_ only when the whole item has been read, so after a
 * failure another kind of read can be tried at the same place. Strings and byte strings come back
 * as views into the input. Map and array headers give just a count, and the caller then handles
 * that many elements, two values for each map entry.
 */
#include "core/engine/common/msgpack/msgpack.h"

#include <fmt/format.h>

#include <cstring>

namespace core::msgpack {

const Error ErrShortData = errors::Sentinel("msgpack: unexpected end of data");
const Error ErrTooDeep = errors::Sentinel("msgpack: values nested too deeply");

namespace {

// The outermost value has depth 0, so 64 containers around one scalar pass and a 65th gives
// ErrTooDeep. This bounds the recursion of SkipAt and with it the stack used.
constexpr int kMaxDepth = 64;
constexpr int8_t kTimestampType = -1;

Error invalidCode(uint8_t code, std::string_view what) {
    return errors::New(fmt::format("msgpack: invalid code={:x} decoding {}", code, what));
}

}  // namespace

// Writes the low bytes of v, highest first, and drops the rest, so the caller has to pick a width
// that holds the value. Negative numbers rely on the dropping: -129 widened to 64 bits ends in ff
// 7f, and with two bytes just these are written.
void Writer::Be(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) Byte(static_cast<uint8_t>(v >> (8 * i)));
}

// p must not point into out_ itself, since a vector cannot insert a range of its own elements.
void Writer::Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
}

void Writer::Nil() { Byte(0xc0); }

void Writer::Bool(bool v) { Byte(v ? 0xc3 : 0xc2); }

void Writer::Uint(uint64_t v) {
    if (v < 0x80) {
        Byte(static_cast<uint8_t>(v));
    } else if (v <= 0xff) {
        // The comma operator runs the left side first, so the code byte precedes the value.
        Byte(0xcc), Be(v, 1);
    } else if (v <= 0xffff) {
        Byte(0xcd), Be(v, 2);
    } else if (v <= 0xffffffff) {
        Byte(0xce), Be(v, 4);
    } else {
        Byte(0xcf), Be(v, 8);
    }
}

void Writer::Int(int64_t v) {
    // Non-negative numbers take the unsigned forms, so Int(5) and Uint(5) give the same byte and
    // Peek calls both kUint.
    if (v >= 0) return Uint(static_cast<uint64_t>(v));
    if (v >= -32) {
        // The low byte of -32 to -1 is 0xe0 to 0xff, which already is the code of the one-byte
        // negative form.
        Byte(static_cast<uint8_t>(v));
    } else if (v >= INT8_MIN) {
        Byte(0xd0), Be(static_cast<uint64_t>(v), 1);
    } else if (v >= INT16_MIN) {
        Byte(0xd1), Be(static_cast<uint64_t>(v), 2);
    } else if (v >= INT32_MIN) {
        Byte(0xd2), Be(static_cast<uint64_t>(v), 4);
    } else {
        Byte(0xd3), Be(static_cast<uint64_t>(v), 8);
    }
}

void Writer::Str(std::string_view s) {
    size_t n = s.size();
    if (n < 32) {
        // The length sits in the low five bits: "ETag" starts with 0xa0 | 4 = 0xa4.
        Byte(static_cast<uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        Byte(0xd9), Be(n, 1);
    } else if (n <= 0xffff) {
        Byte(0xda), Be(n, 2);
    } else {
        Byte(0xdb), Be(n, 4);
    }
    Raw(s.data(), n);
}

void Writer::Bin(std::span<const uint8_t> b) {
    size_t n = b.size();
    // Byte strings have no form with the length inside the code, so even an empty one takes two
    // bytes, c4 00.
    if (n <= 0xff) {
        Byte(0xc4), Be(n, 1);
    } else if (n <= 0xffff) {
        Byte(0xc5), Be(n, 2);
    } else {
        Byte(0xc6), Be(n, 4);
    }
    Raw(b.data(), n);
}

// Nothing here keeps count of what follows: the caller must write exactly n values next.
void Writer::ArrayHeader(uint32_t n) {
    if (n < 16) {
        Byte(static_cast<uint8_t>(0x90 | n));
    } else if (n <= 0xffff) {
        Byte(0xdc), Be(n, 2);
    } else {
        Byte(0xdd), Be(n, 4);
    }
}

// n counts pairs, so 2 * n values must follow, each key before its value.
void Writer::MapHeader(uint32_t n) {
    if (n < 16) {
        Byte(static_cast<uint8_t>(0x80 | n));
    } else if (n <= 0xffff) {
        Byte(0xde), Be(n, 2);
    } else {
        Byte(0xdf), Be(n, 4);
    }
}

void Writer::Time(const Timestamp& t) {
    auto sec = static_cast<uint64_t>(t.Seconds);
    // The 64-bit form has 34 bits for the seconds, up to 17179869183, and the 30 bits above them
    // for nanoseconds, enough for 999999999. Later instants and those before the epoch need the
    // 96-bit form.
    if (t.Seconds >= 0 && (sec >> 34) == 0) {
        if (t.Nanoseconds == 0 && sec <= 0xffffffff) {
            Byte(0xd6), Byte(0xff), Be(sec, 4);
        } else {
            Byte(0xd7), Byte(0xff), Be((uint64_t{t.Nanoseconds} << 34) | sec, 8);
        }
        return;
    }
    // This form states its length, 12, ahead of the type byte, and puts nanoseconds before
    // seconds. The seconds are two's complement, so -1 is eight ff bytes.
    Byte(0xc7), Byte(12), Byte(0xff), Be(t.Nanoseconds, 4), Be(sec, 8);
}

Result<uint64_t> Reader::Be(size_t at, int bytes) const {
    // at may lie past the end, as callers pass pos_ + 1 and more. Testing that first keeps the
    // subtraction from wrapping round.
    if (at > data_.size() || data_.size() - at < static_cast<size_t>(bytes)) return ErrShortData;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | data_[at + i];
    return v;
}

Result<Type> Reader::Peek() const {
    if (AtEnd()) return ErrShortData;
    uint8_t c = data_[pos_];
    if (c <= 0x7f || (c >= 0xcc && c <= 0xcf)) return Type::kUint;
    if (c >= 0xe0 || (c >= 0xd0 && c <= 0xd3)) return Type::kInt;
    if ((c & 0xf0) == 0x80 || c == 0xde || c == 0xdf) return Type::kMap;
    if ((c & 0xf0) == 0x90 || c == 0xdc || c == 0xdd) return Type::kArray;
    if ((c & 0xe0) == 0xa0 || (c >= 0xd9 && c <= 0xdb)) return Type::kStr;
    switch (c) {
        case 0xc0:
            return Type::kNil;
        case 0xc2:
        case 0xc3:
            return Type::kBool;
        case 0xc4:
        case 0xc5:
        case 0xc6:
            return Type::kBin;
        case 0xca:
        case 0xcb:
            return Type::kFloat;
        case 0xc7:
        case 0xc8:
        case 0xc9:
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8:
            return Type::kExt;
        default:
            // Of all 256 codes just 0xc1 gets here; the format leaves it unused.
            return invalidCode(c, "value");
    }
}

bool Reader::TryNil() {
    // The end of the data counts as not nil, so it is the next read that reports ErrShortData.
    if (AtEnd() || data_[pos_] != 0xc0) return false;
    ++pos_;
    return true;
}

Result<uint32_t> Reader::Header(uint8_t fix, uint8_t code16, std::string_view what) {
    if (AtEnd()) return ErrShortData;
    uint8_t c = data_[pos_];
    if ((c & 0xf0) == fix) {
        ++pos_;
        return uint32_t{c & 0x0fu};
    }
    // The 32-bit code directly follows the 16-bit one: de and df for maps, dc and dd for arrays.
    if (c != code16 && c != code16 + 1) return invalidCode(c, what);
    int bytes = c == code16 ? 2 : 4;
    Result<uint64_t> n = Be(pos_ + 1, bytes);
    if (!n) return n.Err();
    pos_ += 1 + bytes;
    // The count is what the input states. Whether so many elements follow shows only when they are
    // read.
    return static_cast<uint32_t>(*n);
}

Result<uint32_t> Reader::MapHeader() { return Header(0x80, 0xde, "map length"); }

Result<uint32_t> Reader::ArrayHeader() { return Header(0x90, 0xdc, "array length"); }

Result<std::span<const uint8_t>> Reader::Payload(size_t headerLen, uint64_t len) {
    size_t start = pos_ + headerLen;
    // Compares len with the bytes left and does not add it to start, so a large length cannot
    // overflow. For db ff ff ff ff, start is 5, nothing is left, and the result is ErrShortData
    // with pos_ unmoved.
    if (start > data_.size() || data_.size() - start < len) return ErrShortData;
    pos_ = start + len;
    return data_.subspan(start, len);
}

Result<std::string_view> Reader::Str() {
    if (AtEnd()) return ErrShortData;
    uint8_t c = data_[pos_];
    size_t header = 1;
    uint64_t len = 0;
    if ((c & 0xe0) == 0xa0) {
        len = c & 0x1fu;
    } else if (c >= 0xd9 && c <= 0xdb) {
        // The codes d9, da and db give 1 << 0, 1 << 1 and 1 << 2, that is lengths of 1, 2 and 4
        // bytes.
        int bytes = 1 << (c - 0xd9);
        Result<uint64_t> n = Be(pos_ + 1, bytes);
        if (!n) return n.Err();
        header += bytes;
        len = *n;
    } else {
        return invalidCode(c, "string");
    }
    Result<std::span<const uint8_t>> p = Payload(header, len);
    if (!p) return p.Err();
    // The view points into the input, and its text is not checked to be valid UTF-8.
    return std::string_view(reinterpret_cast<const char*>(p->data()), p->size());
}

Result<std::span<const uint8_t>> Reader::Bytes() {
    if (AtEnd()) return ErrShortData;
    uint8_t c = data_[pos_];
    if (c >= 0xc4 && c <= 0xc6) {
        int bytes = 1 << (c - 0xc4);
        Result<uint64_t> n = Be(pos_ + 1, bytes);
        if (!n) return n.Err();
        return Payload(1 + bytes, *n);
    }
    if ((c & 0xe0) == 0xa0 || (c >= 0xd9 && c <= 0xdb)) {
        // pos_ has not moved yet, so Str decodes the same header again from its start.
        Result<std::string_view> s = Str();
        if (!s) return s.Err();
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->data()), s->size());
    }
    return invalidCode(c, "bytes");
}

Result<Timestamp> Reader::Time() {
    if (AtEnd()) return ErrShortData;
    uint8_t c = data_[pos_];
    size_t header = 0;
    uint64_t len = 0;
    if (c == 0xd6 || c == 0xd7) {
        header = 2;
        len = c == 0xd6 ? 4 : 8;
    } else if (c == 0xc7) {
        Result<uint64_t> n = Be(pos_ + 1, 1);
        if (!n) return n.Err();
        header = 3;
        len = *n;
    } else {
        return invalidCode(c, "time");
    }
    // The type is the last header byte in both layouts: code and type for d6 and d7 (header 2),
    // code, length and type for c7 (header 3).
    Result<uint64_t> type = Be(pos_ + header - 1, 1);
    if (!type) return type.Err();
    if (static_cast<int8_t>(*type) != kTimestampType || (len != 4 && len != 8 && len != 12)) {
        return errors::New(fmt::format("msgpack: invalid ext type={} len={} decoding time",
                                       static_cast<int8_t>(*type), len));
    }
    size_t at = pos_ + header;
    Timestamp t;
    if (len == 4) {
        Result<uint64_t> s = Be(at, 4);
        if (!s) return s.Err();
        t.Seconds = static_cast<int64_t>(*s);
    } else if (len == 8) {
        Result<uint64_t> v = Be(at, 8);
        if (!v) return v.Err();
        // Undoes the packing of Writer::Time: 00000004 00000001 gives 1 second from the low 34
        // bits and 1 nanosecond from the rest.
        t.Seconds = static_cast<int64_t>(*v & 0x3ffffffffull);
        t.Nanoseconds = static_cast<uint32_t>(*v >> 34);
    } else {
        Result<uint64_t> ns = Be(at, 4);
        Result<uint64_t> s = Be(at + 4, 8);
        if (!ns || !s) return ErrShortData;
        t.Nanoseconds = static_cast<uint32_t>(*ns);
        t.Seconds = static_cast<int64_t>(*s);
    }
    // Both longer forms can hold more than a second's worth of nanoseconds: 30 bits reach
    // 1073741823. The test comes before pos_ moves, so a refused time is not consumed.
    if (t.Nanoseconds > 999999999) return errors::New("msgpack: invalid nanoseconds in time");
    pos_ = at + len;
    return t;
}

Error Reader::Skip() {
    // Works on a copy, because SkipAt may fail after passing some of the nested values.
    size_t pos = pos_;
    if (Error err = SkipAt(pos, 0)) return err;
    pos_ = pos;
    return {};
}

Error Reader::SkipAt(size_t& pos, int depth) const {
    if (depth > kMaxDepth) return ErrTooDeep;
    if (pos >= data_.size()) return ErrShortData;
    uint8_t c = data_[pos];
    uint64_t payload = 0;   // bytes after the header
    uint64_t children = 0;  // nested values after the header
    size_t header = 1;
    // Reads the length field after the code. The array and map cases below move the result from
    // payload to children, since it counts values there and not bytes.
    auto length = [&](int bytes) -> Error {
        Result<uint64_t> n = Be(pos + 1, bytes);
        if (!n) return n.Err();
        header = 1 + bytes;
        payload = *n;
        return {};
    };
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
        // the whole value is the code
    } else if ((c & 0xf0) == 0x80) {
        children = 2u * (c & 0x0fu);
    } else if ((c & 0xf0) == 0x90) {
        children = c & 0x0fu;
    } else if ((c & 0xe0) == 0xa0) {
        payload = c & 0x1fu;
    } else {
        switch (c) {
            case 0xc4:
            case 0xc5:
            case 0xc6:
                if (Error err = length(1 << (c - 0xc4))) return err;
                break;
            case 0xd9:
            case 0xda:
            case 0xdb:
                if (Error err = length(1 << (c - 0xd9))) return err;
                break;
            case 0xc7:
            case 0xc8:
            case 0xc9:
                if (Error err = length(1 << (c - 0xc7))) return err;
                header += 1;  // the type byte
                break;
            case 0xca:
                payload = 4;
                break;
            case 0xcb:
                payload = 8;
                break;
            case 0xcc:
            case 0xcd:
            case 0xce:
            case 0xcf:
                payload = uint64_t{1} << (c - 0xcc);
                break;
            case 0xd0:
            case 0xd1:
            case 0xd2:
            case 0xd3:
                payload = uint64_t{1} << (c - 0xd0);
                break;
            case 0xd4:
            case 0xd5:
            case 0xd6:
            case 0xd7:
            case 0xd8:
                header = 2;
                payload = uint64_t{1} << (c - 0xd4);
                break;
            case 0xdc:
            case 0xdd:
                if (Error err = length(c == 0xdc ? 2 : 4)) return err;
                children = payload;
                payload = 0;
                break;
            case 0xde:
            case 0xdf:
                if (Error err = length(c == 0xde ? 2 : 4)) return err;
                // payload is below 2^32 here, so doubling it cannot overflow 64 bits.
                children = 2 * payload;
                payload = 0;
                break;
            default:
                return invalidCode(c, "value");
        }
    }
    // The first test guards the subtraction in the second, as a header may itself reach beyond the
    // data.
    if (pos + header > data_.size() || data_.size() - pos - header < payload) return ErrShortData;
    pos += header + payload;
    // Every nested value takes at least one byte, so a count beyond the data left fails at once.
    if (children > data_.size() - pos) return ErrShortData;
    // pos is shared with the nested calls, so each child starts where the one before it ended.
    for (uint64_t i = 0; i < children; ++i) {
        if (Error err = SkipAt(pos, depth + 1)) return err;
    }
    return {};
}

}  // namespace core::msgpack
