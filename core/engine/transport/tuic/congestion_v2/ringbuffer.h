#pragma once

// A growable circular queue, and on it a queue of per-packet records indexed by packet number: once
// grown to the flight's size neither allocates per packet.

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/engine/transport/tuic/congestion_v2/sender.h"

namespace core::congestion_v2 {

template <typename T>
class RingBuffer {
  public:
    void Init(size_t capacity) {
        ring_.assign(capacity, T{});
        head_ = tail_ = 0;
        full_ = false;
    }
    size_t Len() const {
        if (full_) return ring_.size();
        if (ring_.empty()) return 0;
        return (tail_ + ring_.size() - head_) % ring_.size();
    }
    bool Empty() const { return !full_ && head_ == tail_; }
    size_t Capacity() const { return ring_.size(); }

    void PushBack(T value) {
        if (full_ || ring_.empty()) grow();
        ring_[tail_] = std::move(value);
        tail_ = (tail_ + 1) % ring_.size();
        full_ = tail_ == head_;
    }
    T PopFront() {
        if (Empty()) throw std::logic_error("RingBuffer: PopFront on an empty buffer");
        T value = std::move(ring_[head_]);
        ring_[head_] = T{};
        head_ = (head_ + 1) % ring_.size();
        full_ = false;
        return value;
    }
    T& Front() {
        if (Empty()) throw std::logic_error("RingBuffer: Front on an empty buffer");
        return ring_[head_];
    }
    T& Back() {
        if (Empty()) throw std::logic_error("RingBuffer: Back on an empty buffer");
        return ring_[(tail_ + ring_.size() - 1) % ring_.size()];
    }
    T& Offset(size_t i) {
        if (i >= Len()) throw std::logic_error("RingBuffer: Offset beyond the length");
        return ring_[(head_ + i) % ring_.size()];
    }
    void Clear() {
        for (auto& v : ring_) v = T{};
        head_ = tail_ = 0;
        full_ = false;
    }

  private:
    void grow() {
        size_t n = Len();
        std::vector<T> bigger(ring_.empty() ? 1 : ring_.size() * 2);
        for (size_t i = 0; i < n; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_ = std::move(bigger);
        head_ = 0;
        tail_ = n;
        full_ = false;
    }

    std::vector<T> ring_;
    size_t head_ = 0;
    size_t tail_ = 0;
    bool full_ = false;
};

template <typename T>
class PacketNumberIndexedQueue {
  public:
    explicit PacketNumberIndexedQueue(size_t capacity = 256) { entries_.Init(capacity); }

    bool Emplace(PacketNumber n, T value) {
        if (n == kInvalidPacketNumber) return false;
        if (IsEmpty()) {
            entries_.Clear();
            entries_.PushBack(Entry{true, std::move(value)});
            present_ = 1;
            first_ = n;
            return true;
        }
        if (n <= LastPacket()) return false;
        for (PacketNumber gap = LastPacket() + 1; gap < n; ++gap) entries_.PushBack(Entry{});
        entries_.PushBack(Entry{true, std::move(value)});
        ++present_;
        return true;
    }
    T* GetEntry(PacketNumber n) {
        Entry* e = entry(n);
        return e ? &e->value : nullptr;
    }
    template <typename Visitor>
    bool Remove(PacketNumber n, Visitor&& visit) {
        Entry* e = entry(n);
        if (!e) return false;
        visit(e->value);
        e->present = false;
        e->value = T{};
        --present_;
        if (n == first_) cleanup();
        return true;
    }
    bool Remove(PacketNumber n) {
        return Remove(n, [](T&) {});
    }
    void RemoveUpTo(PacketNumber n) {
        while (!entries_.Empty() && first_ != kInvalidPacketNumber && first_ < n) {
            if (entries_.Front().present) --present_;
            entries_.PopFront();
            ++first_;
        }
        cleanup();
    }
    PacketNumber FirstPacket() const { return first_; }
    PacketNumber LastPacket() const {
        if (IsEmpty()) return kInvalidPacketNumber;
        return first_ + static_cast<PacketNumber>(entries_.Len()) - 1;
    }
    bool IsEmpty() const { return present_ == 0; }
    size_t EntrySlotsUsed() const { return entries_.Len(); }
    size_t NumberOfPresentEntries() const { return present_; }

  private:
    struct Entry {
        bool present = false;
        T value{};
    };
    Entry* entry(PacketNumber n) {
        if (n == kInvalidPacketNumber || IsEmpty() || n < first_) return nullptr;
        size_t offset = static_cast<size_t>(n - first_);
        if (offset >= entries_.Len()) return nullptr;
        Entry& e = entries_.Offset(offset);
        return e.present ? &e : nullptr;
    }
    void cleanup() {
        while (!entries_.Empty() && !entries_.Front().present) {
            entries_.PopFront();
            ++first_;
        }
        if (entries_.Empty()) first_ = kInvalidPacketNumber;
    }

    RingBuffer<Entry> entries_;
    size_t present_ = 0;
    PacketNumber first_ = kInvalidPacketNumber;
};

}  // namespace core::congestion_v2
