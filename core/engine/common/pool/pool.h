#pragma once

// The byte-buffer allocator: power-of-two size classes from 64 to 65536 bytes whose buffers are
// reused instead of freed, so that per-packet and per-frame work allocates nothing in steady state.
// Beside it, a pool of growable byte buffers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::pool {

inline constexpr size_t kMinClass = 64;
inline constexpr size_t kMaxClass = 65536;
inline constexpr int kClasses = 11;

// An owned byte buffer with a length and a capacity (the storage size), in the manner of a byte
// slice. Move-only; the storage is freed with the buffer unless it is handed back with Put.
class Bytes {
  public:
    Bytes() = default;
    // A fresh buffer of the given capacity and length (len <= cap); its contents are undefined.
    static Bytes Make(size_t len, size_t cap);
    Bytes(Bytes&& o) noexcept
        : data_(std::move(o.data_)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    Bytes& operator=(Bytes&& o) noexcept {
        data_ = std::move(o.data_);
        len_ = std::exchange(o.len_, 0);
        cap_ = std::exchange(o.cap_, 0);
        return *this;
    }

    uint8_t* data() const { return data_.get(); }
    size_t size() const { return len_; }
    size_t capacity() const { return cap_; }
    bool empty() const { return len_ == 0; }
    uint8_t& operator[](size_t i) const { return data_[i]; }
    std::span<uint8_t> span() const { return {data_.get(), len_}; }
    // Re-slices within the capacity; a length beyond it is a programming error.
    void resize(size_t len);

  private:
    friend class DefaultAllocator;
    Bytes(std::unique_ptr<uint8_t[]> data, size_t len, size_t cap)
        : data_(std::move(data)), len_(len), cap_(cap) {}
    std::unique_ptr<uint8_t[]> data_;
    size_t len_ = 0;
    size_t cap_ = 0;
};

class Allocator {
  public:
    virtual ~Allocator() = default;
    // A buffer of length size and the capacity of its class; contents are whatever the last user
    // left. A negative size throws std::out_of_range ("alloc.Get: len out of range").
    virtual Bytes Get(int64_t size) = 0;
    // Takes a buffer back (its length does not matter); fails for a capacity that is not a class.
    virtual Error Put(Bytes buf) = 0;
};

std::unique_ptr<Allocator> NewAllocator();

// The process-wide allocator.
Bytes Get(int64_t size);
Error Put(Bytes buf);

// Gives idle memory back to the system: the shared lists and the calling thread's own are freed, so
// are the C library's cached blocks that threads took out of their caches, and the heap is trimmed.
// Takes milliseconds on a large heap: run it off the loops, after connections have ended.
void ReleaseIdleMemory();

// "allocator Put() incorrect buffer size".
extern const Error ErrIncorrectBufferSize;

// A growable byte buffer: appended at the back, consumed from the front.
class ByteBuffer {
  public:
    size_t Len() const { return data_.size() - off_; }
    std::span<const uint8_t> Bytes() const { return {data_.data() + off_, Len()}; }
    void Write(std::span<const uint8_t> p) { data_.insert(data_.end(), p.begin(), p.end()); }
    void WriteString(std::string_view s) { Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
    void WriteByte(uint8_t b) { data_.push_back(b); }
    // Consumes up to n bytes from the front and returns them (valid until the next write).
    std::span<const uint8_t> Next(size_t n);
    void Reset() {
        data_.clear();
        off_ = 0;
    }
    size_t Cap() const { return data_.capacity(); }

  private:
    std::vector<uint8_t> data_;
    size_t off_ = 0;
};

std::unique_ptr<ByteBuffer> GetBuffer();
// Resets the buffer (keeping its storage) and keeps it for reuse.
void PutBuffer(std::unique_ptr<ByteBuffer> b);

}  // namespace core::pool
