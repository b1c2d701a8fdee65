/*
 * Carries datagrams through a codec, one at a time and with no state kept between them. A subclass
 * supplies Pack and Unpack; the code here moves the packets, finds the plaintext inside the
 * received bytes and fits it to each caller's form of buffer.
 */
#include "core/engine/transport/shadowsocks/shadowaead/wrap.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"

namespace core::shadowaead {

Task<net::ReadFromResult> WrapPacketConn::ReadFromWaited(std::span<uint8_t> p) {
    net::WaitReadFromResult r = co_await WaitReadFrom();
    if (r.err) co_return net::ReadFromResult{0, r.addr, r.err};
    // A datagram longer than p loses its tail, with no error to say so.
    size_t n = std::min(p.size(), r.buffer.Len());
    std::copy_n(r.buffer.Bytes().data(), n, p.data());
    co_return net::ReadFromResult{n, r.addr, Error()};
}

Task<net::ReadFromResult> CodecPacketConn::ReadFrom(std::span<uint8_t> p) {
    net::ReadFromResult r = co_await inner_->ReadFrom(p);
    if (r.err) co_return r;
    Result<std::span<uint8_t>> plain = Unpack(p.first(r.n));
    if (!plain) co_return net::ReadFromResult{r.n, r.addr, plain.Err()};
    // The plaintext is a view inside p, usually behind a prefix, so source and target can overlap
    // and memcpy would not do.
    std::memmove(p.data(), plain->data(), plain->size());
    co_return net::ReadFromResult{plain->size(), r.addr, Error()};
}

Task<net::IoResult> CodecPacketConn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    // The packed datagram, prefix included, has to fit in this one buffer; Pack is what reports
    // that it does not.
    pool::Bytes b = pool::Get(pool::kMaxClass);
    Result<std::span<uint8_t>> pkt = Pack(b.span(), p);
    if (!pkt) {
        (void)pool::Put(std::move(b));
        co_return net::IoResult{0, pkt.Err()};
    }
    net::IoResult w = co_await inner_->WriteTo(*pkt, addr);
    (void)pool::Put(std::move(b));
    // Counts plaintext bytes, not the larger packet that was sent. The error alone tells whether
    // the send worked.
    co_return net::IoResult{p.size(), w.err};
}

Task<net::WaitReadFromResult> CodecPacketConn::WaitReadFrom() {
    net::WaitReadFromResult r = co_await inner_->WaitReadFrom();
    if (r.err) co_return r;
    std::span<uint8_t> data = r.buffer.Bytes();
    Result<std::span<uint8_t>> plain = Unpack(data);
    if (!plain) {
        r.buffer.Release();
        co_return net::WaitReadFromResult{buf::Buffer(), r.addr, plain.Err()};
    }
    // Trims the buffer to the plaintext without copying. With a 16-byte prefix on a 116-byte
    // datagram, it advances by 16 and truncates to 100. This relies on Unpack returning a view
    // into the same buffer.
    r.buffer.Advance(size_t(plain->data() - data.data()));
    r.buffer.Truncate(plain->size());
    co_return r;
}

}  // namespace core::shadowaead
