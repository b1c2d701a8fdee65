#pragma once

// One packet in a buffer of the shared allocator: the link reads into it, the queues move it, the
// data channel opens it in place, and the buffer goes back to the allocator when the packet is
// dropped, so that packets cost no allocation in steady state.

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "core/engine/common/pool/pool.h"

namespace core::openvpn {

class Packet {
  public:
    Packet() = default;
    // A packet of n bytes whose contents are undefined.
    static Packet Make(size_t n) {
        Packet p;
        p.buf_ = pool::Get(int64_t(n));
        p.len_ = n;
        return p;
    }
    static Packet Copy(std::span<const uint8_t> b) {
        Packet p = Make(b.size());
        if (!b.empty()) std::memcpy(p.data(), b.data(), b.size());
        return p;
    }
    Packet(Packet&& o) noexcept
        : buf_(std::move(o.buf_)), off_(std::exchange(o.off_, 0)), len_(std::exchange(o.len_, 0)) {}
    Packet& operator=(Packet&& o) noexcept {
        if (this != &o) {
            release();
            buf_ = std::move(o.buf_);
            off_ = std::exchange(o.off_, 0);
            len_ = std::exchange(o.len_, 0);
        }
        return *this;
    }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    ~Packet() { release(); }

    uint8_t* data() const { return buf_.data() + off_; }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    uint8_t& operator[](size_t i) const { return data()[i]; }
    std::span<uint8_t> span() const { return {data(), len_}; }
    operator std::span<const uint8_t>() const { return {data(), len_}; }
    // Keeps bytes [off, off + len) of the current view.
    void Narrow(size_t off, size_t len) {
        off_ += off;
        len_ = len;
    }
    // Sets the view's length within the buffer (from the view's start).
    void Resize(size_t len) { len_ = len; }
    size_t Room() const { return buf_.capacity() - off_; }

  private:
    void release() {
        if (buf_.capacity()) (void)pool::Put(std::move(buf_));
        off_ = len_ = 0;
    }
    pool::Bytes buf_;
    size_t off_ = 0, len_ = 0;
};

}  // namespace core::openvpn
