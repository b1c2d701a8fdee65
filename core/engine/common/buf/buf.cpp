/*
 * Implements a byte buffer as one stretch of storage with two cursors, where 0 <= start_ <= end_
 * <= capacity_ holds throughout. Writes move end_ towards capacity_, reads move start_ towards
 * end_, and ExtendHeader moves start_ back into room left by Reserve or Advance. The operations
 * that take a count or position check it before touching a cursor, so a throw leaves the buffer as
 * it was. Storage taken from the pool in NewSize goes back through Release.
 */
#include "core/engine/common/buf/buf.h"

#include <cstring>
#include <stdexcept>

namespace core::buf {

Buffer::Buffer(Buffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      start_(std::exchange(o.start_, 0)),
      end_(std::exchange(o.end_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      refs_(o.refs_.exchange(0)),
      managed_(std::exchange(o.managed_, false)),
      storage_(std::move(o.storage_)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        // The target's own references are dropped first, since Release returns early while refs_
        // is above zero and the old storage would then not go back to the pool.
        refs_.store(0);
        Release();
        data_ = std::exchange(o.data_, nullptr);
        start_ = std::exchange(o.start_, 0);
        end_ = std::exchange(o.end_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
        refs_.store(o.refs_.exchange(0));
        managed_ = std::exchange(o.managed_, false);
        storage_ = std::move(o.storage_);
    }
    return *this;
}

Buffer Buffer::New() { return NewSize(kBufferSize); }

Buffer Buffer::NewSize(size_t size) {
    Buffer b;
    if (size == 0) return b;
    b.storage_ = pool::Get(static_cast<int64_t>(size));
    b.data_ = b.storage_.data();
    // The capacity is the size asked for, whatever the length of the storage.
    b.capacity_ = size;
    b.managed_ = true;
    return b;
}

Buffer Buffer::As(std::span<uint8_t> p) {
    Buffer b;
    b.data_ = p.data();
    b.capacity_ = b.end_ = p.size();
    return b;
}

Buffer Buffer::With(std::span<uint8_t> p) {
    Buffer b;
    b.data_ = p.data();
    b.capacity_ = p.size();
    return b;
}

std::span<uint8_t> Buffer::Extend(size_t n) {
    // Comparing with the free room avoids the sum end_ + n, which could wrap for a huge n.
    if (n > FreeLen()) throw std::out_of_range("buffer overflow");
    std::span<uint8_t> out{data_ + end_, n};
    end_ += n;
    return out;
}

void Buffer::Advance(size_t n) {
    if (n > Len()) throw std::out_of_range("buffer advance beyond data");
    start_ += n;
}

void Buffer::Truncate(size_t n) {
    if (n > Len()) throw std::out_of_range("buffer truncate beyond data");
    end_ = start_ + n;
}

void Buffer::Resize(size_t start, size_t end) {
    if (start > end || end > capacity_) throw std::out_of_range("buffer resize out of range");
    start_ = start;
    end_ = end;
}

void Buffer::Reserve(size_t n) {
    if (!IsEmpty() || n > capacity_) throw std::out_of_range("buffer reserve out of range");
    start_ = end_ = n;
}

size_t Buffer::Write(std::span<const uint8_t> p) {
    size_t n = std::min(p.size(), FreeLen());
    // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
    if (n) std::memcpy(data_ + end_, p.data(), n);
    end_ += n;
    return n;
}

bool Buffer::WriteByte(uint8_t b) {
    if (IsFull()) return false;
    data_[end_++] = b;
    return true;
}

std::span<uint8_t> Buffer::ExtendHeader(size_t n) {
    if (n > start_) throw std::out_of_range("buffer headroom too small");
    start_ -= n;
    return {data_ + start_, n};
}

void Buffer::Release() {
    if (refs_.load(std::memory_order_acquire) > 0) return;
    if (managed_) (void)pool::Put(std::move(storage_));
    data_ = nullptr;
    start_ = end_ = capacity_ = 0;
    managed_ = false;
}

Buffer NewPacket() { return Buffer::NewSize(kPacketSize); }

void ReleaseMulti(std::vector<Buffer>& buffers) {
    for (auto& b : buffers) b.Release();
}

}  // namespace core::buf
