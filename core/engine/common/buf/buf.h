#pragma once

// The packet buffer: storage with a start and an end of the data inside it, room in front for
// headers (headroom) and behind it for more data. A managed buffer's storage comes from the byte
// allocator and goes back to it on Release (or destruction); an unmanaged one views storage that
// someone else owns.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/common/pool/pool.h"

namespace core::buf {

// The size of a buffer made by New.
inline constexpr size_t kBufferSize = 32768;
// The size of a packet work buffer (NewPacket): room for the largest UDP datagram.
inline constexpr size_t kPacketSize = 65536;

class Buffer {
  public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { Release(); }

    // A managed, empty buffer of kBufferSize / of at least size bytes of room.
    static Buffer New();
    static Buffer NewSize(size_t size);
    // An unmanaged buffer whose data is all of p.
    static Buffer As(std::span<uint8_t> p);
    // An unmanaged, empty buffer whose room is p.
    static Buffer With(std::span<uint8_t> p);

    // Null when the buffer has no storage (moved from, released, or default made).
    bool IsNull() const { return data_ == nullptr; }
    bool Managed() const { return managed_; }
    size_t Start() const { return start_; }
    size_t End() const { return end_; }
    size_t Cap() const { return capacity_; }
    size_t Len() const { return end_ - start_; }
    size_t FreeLen() const { return capacity_ - end_; }
    bool IsEmpty() const { return end_ == start_; }
    bool IsFull() const { return end_ == capacity_; }

    std::span<uint8_t> Bytes() const { return {data_ + start_, Len()}; }
    std::span<uint8_t> FreeBytes() const { return {data_ + end_, FreeLen()}; }
    // The n bytes from the start of the data (n at most Len).
    std::span<uint8_t> To(size_t n) const { return {data_ + start_, n}; }

    // Grows the data by n bytes of the free room and returns them; n beyond FreeLen throws.
    std::span<uint8_t> Extend(size_t n);
    // Removes n bytes from the front / keeps the first n bytes of the data.
    void Advance(size_t n);
    void Truncate(size_t n);
    // Moves start and end to absolute positions in the storage.
    void Resize(size_t start, size_t end);
    // Clears the data and the headroom.
    void Reset() { start_ = end_ = 0; }
    // Reserves room in front: start and end move to n (only on an empty buffer).
    void Reserve(size_t n);
    // Appends as much of p as fits; returns the count.
    size_t Write(std::span<const uint8_t> p);
    bool WriteByte(uint8_t b);
    // Prepends n bytes of headroom to the data and returns them.
    std::span<uint8_t> ExtendHeader(size_t n);

    // Reference counting: a buffer shared by several holders is released when the count is zero.
    void IncRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void DecRef() { refs_.fetch_sub(1, std::memory_order_acq_rel); }
    // Gives managed storage back to the allocator (ignored while references are held) and empties
    // the buffer.
    void Release();

  private:
    uint8_t* data_ = nullptr;
    size_t start_ = 0, end_ = 0, capacity_ = 0;
    std::atomic<int> refs_{0};
    bool managed_ = false;
    pool::Bytes storage_;  // the managed storage
};

// A managed empty buffer of kPacketSize bytes for one handshake message or packet.
Buffer NewPacket();

// Releases every buffer of the list.
void ReleaseMulti(std::vector<Buffer>& buffers);

}  // namespace core::buf
