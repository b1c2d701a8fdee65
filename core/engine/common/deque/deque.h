#pragma once

// Deque: a double-ended queue in a ring buffer whose length is 0 or a power of two, so positions are
// reduced with a mask. It doubles when full and halves when a pop leaves it a quarter full, never
// below its base capacity. It holds no lock: its owner serialises access.
//
// Misuse (popping or peeking an empty deque, a position out of range, a negative Grow, changing the
// deque while Iter or RIter runs) throws std::logic_error with a fixed text.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace core::deque {

namespace detail {
[[noreturn]] inline void Fatal(const std::string& text) { throw std::logic_error(text); }
}  // namespace detail

template <class T>
class Deque {
  public:
    int64_t Cap() const { return static_cast<int64_t>(buf_.size()); }
    int64_t Len() const { return count_; }

    void PushBack(T item) {
        growIfFull();
        buf_[tail_] = std::move(item);
        tail_ = next(tail_);
        count_++;
    }

    void PushFront(T item) {
        growIfFull();
        head_ = prev(head_);
        buf_[head_] = std::move(item);
        count_++;
    }

    T PopFront() {
        if (count_ <= 0) detail::Fatal("deque: PopFront() called on empty queue");
        T ret = std::exchange(buf_[head_], T{});
        head_ = next(head_);
        count_--;
        shrinkIfExcess();
        return ret;
    }

    T PopBack() {
        if (count_ <= 0) detail::Fatal("deque: PopBack() called on empty queue");
        tail_ = prev(tail_);
        T ret = std::exchange(buf_[tail_], T{});
        count_--;
        shrinkIfExcess();
        return ret;
    }

    const T& Front() const {
        if (count_ <= 0) detail::Fatal("deque: Front() called when empty");
        return buf_[head_];
    }

    const T& Back() const {
        if (count_ <= 0) detail::Fatal("deque: Back() called when empty");
        return buf_[prev(tail_)];
    }

    const T& At(int64_t i) const {
        checkRange(i);
        return buf_[pos(i)];
    }

    void Set(int64_t i, T item) {
        checkRange(i);
        buf_[pos(i)] = std::move(item);
    }

    // Sequences: each is a callable that takes a visitor (element -> continue?).
    auto Iter() const {
        return [this](auto&& yield) {
            const int64_t h = head_, t = tail_;
            int64_t p = h;
            for (int64_t i = 0; i < Len(); ++i) {
                if (head_ != h || tail_ != t) detail::Fatal("deque: modified during iteration");
                if (!yield(static_cast<const T&>(buf_[p]))) return;
                p = next(p);
            }
        };
    }

    auto RIter() const {
        return [this](auto&& yield) {
            const int64_t h = head_, t = tail_;
            int64_t p = t;
            for (int64_t i = 0; i < Len(); ++i) {
                if (head_ != h || tail_ != t) detail::Fatal("deque: modified during iteration");
                p = prev(p);
                if (!yield(static_cast<const T&>(buf_[p]))) return;
            }
        };
    }

    // Removes and yields elements from the front.
    auto IterPopFront() {
        return [this](auto&& yield) {
            if (count_ == 0) return;
            while (count_ > 0) {
                T item = std::exchange(buf_[head_], T{});
                head_ = next(head_);
                count_--;
                if (!yield(std::move(item))) break;
            }
            shrinkToFit();
        };
    }

    auto IterPopBack() {
        return [this](auto&& yield) {
            if (count_ == 0) return;
            while (count_ > 0) {
                tail_ = prev(tail_);
                T item = std::exchange(buf_[tail_], T{});
                count_--;
                if (!yield(std::move(item))) break;
            }
            shrinkToFit();
        };
    }

    // Removes every element; the buffer keeps its length.
    void Clear() {
        if (count_ == 0) return;
        forEachStretch([this](int64_t from, int64_t to) {
            for (int64_t i = from; i < to; ++i) buf_[i] = T{};
        });
        head_ = tail_ = count_ = 0;
    }

    // Makes room for n more elements without further growth.
    void Grow(int64_t n) {
        if (n < 0) detail::Fatal("deque.Grow: negative count");
        if (n <= Cap() - Len()) return;
        int64_t size = Cap() == 0 ? 8 : Cap();
        while (size < Len() + n) size <<= 1;
        if (count_ == 0) {
            buf_ = std::vector<T>(static_cast<size_t>(size));
            head_ = tail_ = 0;
        } else {
            resize(size);
        }
    }

    // Replaces the contents with other's elements; gives their number.
    int64_t Copy(const Deque& other) {
        Clear();
        Grow(other.count_);
        int64_t n = 0;
        other.Iter()([&](const T& v) {
            buf_[n++] = v;
            return true;
        });
        head_ = 0;
        count_ = n;
        tail_ = n & (Cap() - 1);
        return n;
    }

    // Appends the elements, front first, to list.
    std::vector<T> AppendToSlice(std::vector<T> list) const {
        list.reserve(list.size() + static_cast<size_t>(count_));
        Iter()([&](const T& v) {
            list.push_back(v);
            return true;
        });
        return list;
    }

    // Replaces the contents with the list's elements.
    void CopyInSlice(std::span<const T> list) {
        const auto n = static_cast<int64_t>(list.size());
        if (n > Cap()) {
            int64_t size = Cap();
            if (size == 0) {
                minCap_ = 8;
                size = 8;
            }
            while (size < n) size <<= 1;
            buf_ = std::vector<T>(static_cast<size_t>(size));
        } else if (n < Cap()) {
            Clear();
        }
        for (int64_t i = 0; i < n; ++i) buf_[i] = list[i];
        head_ = 0;
        count_ = n;
        tail_ = n & (Cap() - 1);
    }

    // Copies elements, front first, into list as far as it reaches; gives the number copied.
    int64_t CopyOutSlice(std::span<T> list) const {
        if (count_ == 0 || list.empty()) return 0;
        int64_t n = 0;
        const auto room = static_cast<int64_t>(list.size());
        forEachStretch([&](int64_t from, int64_t to) {
            for (int64_t i = from; i < to && n < room; ++i) list[n++] = buf_[i];
        });
        return n;
    }

    // Moves n elements from the front to the back (n > 0) or from the back to the front (n < 0).
    void Rotate(int64_t n) {
        if (Len() <= 1) return;
        n %= count_;
        if (n == 0) return;
        if (head_ == tail_) {
            head_ = (head_ + n) & (Cap() - 1);
            tail_ = head_;
            return;
        }
        for (; n < 0; ++n) {
            head_ = prev(head_);
            tail_ = prev(tail_);
            buf_[head_] = std::exchange(buf_[tail_], T{});
        }
        for (; n > 0; --n) {
            buf_[tail_] = std::exchange(buf_[head_], T{});
            head_ = next(head_);
            tail_ = next(tail_);
        }
    }

    // The position of the first element, from the front, for which pred holds; -1 when none.
    template <class F>
    int64_t Index(F&& pred) const {
        for (int64_t i = 0; i < count_; ++i) {
            if (pred(buf_[pos(i)])) return i;
        }
        return -1;
    }

    // As Index, searching from the back; the position still counts from the front.
    template <class F>
    int64_t RIndex(F&& pred) const {
        for (int64_t i = count_ - 1; i >= 0; --i) {
            if (pred(buf_[pos(i)])) return i;
        }
        return -1;
    }

    // Inserts item so that it lands at position at, moving the shorter side.
    void Insert(int64_t at, T item) {
        if (at <= 0) {
            PushFront(std::move(item));
            return;
        }
        if (at >= Len()) {
            PushBack(std::move(item));
            return;
        }
        if (at * 2 < count_) {
            PushFront(std::move(item));
            int64_t p = head_;
            for (int64_t i = 0; i < at; ++i) {
                std::swap(buf_[p], buf_[next(p)]);
                p = next(p);
            }
            return;
        }
        int64_t s = count_ - at;
        PushBack(std::move(item));
        int64_t p = prev(tail_);
        for (int64_t i = 0; i < s; ++i) {
            std::swap(buf_[p], buf_[prev(p)]);
            p = prev(p);
        }
    }

    // Removes and gives element at.
    T Remove(int64_t at) {
        checkRange(at);
        int64_t p = pos(at);
        if (at * 2 < count_) {
            for (int64_t i = 0; i < at; ++i) {
                std::swap(buf_[p], buf_[prev(p)]);
                p = prev(p);
            }
            return PopFront();
        }
        for (int64_t i = 0; i < count_ - at - 1; ++i) {
            std::swap(buf_[p], buf_[next(p)]);
            p = next(p);
        }
        return PopBack();
    }

    void Swap(int64_t i, int64_t j) {
        checkRange(i);
        checkRange(j);
        if (i == j) return;
        std::swap(buf_[pos(i)], buf_[pos(j)]);
    }

    // The base capacity becomes the smallest power of two that is at least n and at least 8.
    void SetBaseCap(int64_t n) {
        int64_t c = 8;
        while (c < n) c <<= 1;
        minCap_ = c;
    }

  private:
    int64_t next(int64_t i) const { return (i + 1) & (Cap() - 1); }
    int64_t prev(int64_t i) const { return (i - 1) & (Cap() - 1); }
    int64_t pos(int64_t i) const { return (head_ + i) & (Cap() - 1); }
    int64_t baseCap() const { return minCap_ == 0 ? 8 : minCap_; }

    void checkRange(int64_t i) const {
        if (i < 0 || i >= count_) {
            detail::Fatal("deque: index out of range " + std::to_string(i) + " with length " +
                          std::to_string(count_));
        }
    }

    // Calls fn(from, to) for the one or two stretches of buf_ that hold the elements, front first.
    template <class F>
    void forEachStretch(F&& fn) const {
        if (head_ < tail_) {
            fn(head_, tail_);
        } else {
            fn(head_, Cap());
            fn(0, tail_);
        }
    }

    void growIfFull() {
        if (count_ < Cap()) return;
        if (Cap() == 0) {
            if (minCap_ == 0) minCap_ = 8;
            buf_ = std::vector<T>(static_cast<size_t>(minCap_));
            return;
        }
        resize(Cap() << 1);
    }

    void shrinkIfExcess() {
        if (Cap() > baseCap() && count_ * 4 == Cap()) resize(count_ << 1);
    }

    void shrinkToFit() {
        if (Cap() > baseCap() && count_ * 4 <= Cap()) {
            if (count_ == 0) {
                head_ = tail_ = 0;
                buf_ = std::vector<T>(static_cast<size_t>(baseCap()));
                return;
            }
            int64_t size = baseCap();
            while (size < count_) size <<= 1;
            resize(size);
        }
    }

    void resize(int64_t size) {
        std::vector<T> nb(static_cast<size_t>(size));
        int64_t n = 0;
        forEachStretch([&](int64_t from, int64_t to) {
            for (int64_t i = from; i < to; ++i) nb[n++] = std::move(buf_[i]);
        });
        head_ = 0;
        tail_ = count_ & (size - 1);
        buf_ = std::move(nb);
    }

    std::vector<T> buf_;  // the ring; every slot outside the elements holds T{}
    int64_t head_ = 0;    // position of the front element
    int64_t tail_ = 0;    // position where the next back element goes
    int64_t count_ = 0;
    int64_t minCap_ = 0;  // base capacity; 0 counts as 8
};

}  // namespace core::deque
