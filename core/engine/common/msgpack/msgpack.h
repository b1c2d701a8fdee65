#pragma once

// The part of MessagePack that the core's stored records use: maps, strings, byte strings, nil,
// integers and the timestamp extension (type -1), written in the shortest form of each and read
// from outside input without trusting it (every length is checked against the data left, nesting
// is bounded when values are skipped).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::msgpack {

extern const Error ErrShortData;  // "msgpack: unexpected end of data"
extern const Error ErrTooDeep;    // "msgpack: values nested too deeply"

// An instant as the timestamp extension holds it.
struct Timestamp {
    int64_t Seconds = 0;       // since the Unix epoch
    uint32_t Nanoseconds = 0;  // 0 to 999999999
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void Nil();
    void Bool(bool v);
    void Uint(uint64_t v);
    void Int(int64_t v);
    void Str(std::string_view s);
    void Bin(std::span<const uint8_t> b);
    void ArrayHeader(uint32_t n);
    void MapHeader(uint32_t n);
    // The 32-bit form when it holds the instant, else the 64-bit one, else the 96-bit one.
    void Time(const Timestamp& t);

  private:
    void Byte(uint8_t b) { out_.push_back(b); }
    void Be(uint64_t v, int bytes);
    void Raw(const void* p, size_t n);
    std::vector<uint8_t>& out_;
};

enum class Type { kNil, kBool, kInt, kUint, kFloat, kStr, kBin, kArray, kMap, kExt };

// Reads values one after the other from a view that must outlive the reader. A failed read leaves
// the position where it was.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    bool AtEnd() const { return pos_ == data_.size(); }
    size_t Position() const { return pos_; }

    Result<Type> Peek() const;
    // True (and consumed) when the next value is nil.
    bool TryNil();
    Result<uint32_t> MapHeader();
    Result<uint32_t> ArrayHeader();
    Result<std::string_view> Str();
    // A byte string; a str is taken as its bytes too.
    Result<std::span<const uint8_t>> Bytes();
    Result<Timestamp> Time();
    // Passes over one value of any type, nested ones included (at most 64 levels deep).
    Error Skip();

  private:
    Result<uint64_t> Be(size_t at, int bytes) const;
    // A map or array header: the fix form's high nibble, and the first of the 16- and 32-bit codes.
    Result<uint32_t> Header(uint8_t fix, uint8_t code16, std::string_view what);
    Result<std::span<const uint8_t>> Payload(size_t headerLen, uint64_t len);
    Error SkipAt(size_t& pos, int depth) const;

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

}  // namespace core::msgpack
