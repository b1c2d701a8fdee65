#include "core/engine/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"

namespace core::trojan {

const Error ErrReadAddr = errors::Sentinel("read addr error");
const Error ErrParseAddr = errors::Sentinel("parse addr error");
const Error ErrReadLength = errors::Sentinel("read length error");
const Error ErrInvalid = errors::Sentinel("packet invalid");
const Error ErrTooLarge = errors::Wrap("packet too large", net::ErrDatagramTooLarge);
const Error ErrReadCRLF = errors::Sentinel("read crlf error");
const Error ErrReadPacket = errors::Sentinel("read packet error");

KeyBytes Key(std::string_view password) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    KeyBytes key{};
    for (unsigned i = 0; i < len && 2 * i + 1 < key.size(); ++i) {
        key[2 * i] = uint8_t(kHex[digest[i] >> 4]);
        key[2 * i + 1] = uint8_t(kHex[digest[i] & 0xf]);
    }
    return key;
}

namespace {

// A pooled scratch buffer that goes back to the pool on every way out.
struct pooled {
    explicit pooled(size_t n) : bytes(pool::Get(int64_t(n))) {}
    ~pooled() { (void)pool::Put(std::move(bytes)); }
    pool::Bytes bytes;
};

size_t putFrame(uint8_t* out, std::span<const uint8_t> addr, std::span<const uint8_t> payload) {
    uint8_t* p = out;
    std::memcpy(p, addr.data(), addr.size());
    p += addr.size();
    *p++ = uint8_t(payload.size() >> 8);
    *p++ = uint8_t(payload.size());
    *p++ = '\r';
    *p++ = '\n';
    if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
    return addr.size() + 4 + payload.size();
}

ReadPacketResult failed(Error err) { return ReadPacketResult{nullptr, 0, 0, std::move(err)}; }

bool ipAddr(std::span<const uint8_t> a) { return !a.empty() && (a[0] == 1 || a[0] == 4); }

}  // namespace

Task<Error> WriteHeader(net::Conn& w, const KeyBytes& key, uint8_t command,
                        std::span<const uint8_t> socksAddr) {
    pooled b(KeyLength + 2 + 1 + socksAddr.size() + 2);
    uint8_t* p = b.bytes.data();
    std::memcpy(p, key.data(), KeyLength);
    p += KeyLength;
    *p++ = '\r';
    *p++ = '\n';
    *p++ = command;
    if (!socksAddr.empty()) std::memcpy(p, socksAddr.data(), socksAddr.size());
    p += socksAddr.size();
    *p++ = '\r';
    *p++ = '\n';
    net::IoResult r = co_await w.Write(b.bytes.span());
    co_return r.err;
}

Task<net::IoResult> WritePacket(net::Conn& w, std::span<const uint8_t> socksAddr,
                                std::span<const uint8_t> payload) {
    if (payload.size() > MaxPacketLength) co_return net::IoResult{0, ErrTooLarge};
    pooled b(socksAddr.size() + 4 + payload.size());
    size_t n = putFrame(b.bytes.data(), socksAddr, payload);
    net::IoResult r = co_await w.Write({b.bytes.data(), n});
    if (r.err) co_return net::IoResult{0, r.err};
    co_return net::IoResult{payload.size(), Error()};
}

Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<uint8_t> buf) {
    socks5::ReadAddrResult a = co_await socks5::ReadAddr(r, buf);
    if (a.err) co_return failed(ErrReadAddr);
    if (!ipAddr(a.addr)) co_return failed(ErrParseAddr);
    net::AddrPtr addr = socks5::Addr(a.addr).UDPAddr();
    if (!addr) co_return failed(ErrParseAddr);
    uint8_t head[2];
    if ((co_await net::ReadFull(r, head)).err) co_return failed(ErrReadLength);
    const size_t length = size_t(head[0]) << 8 | head[1];
    if (length > MaxPacketLength) co_return failed(ErrInvalid);
    if ((co_await net::ReadFull(r, head)).err) co_return failed(ErrReadCRLF);
    const size_t n = std::min(length, buf.size());
    if ((co_await net::ReadFull(r, buf.first(n))).err) co_return failed(ErrReadPacket);
    co_return ReadPacketResult{.addr = std::move(addr), .n = n, .remain = length - n, .err = Error()};
}

struct PacketConn::Locks {
    runtime::AsyncMutex read, write;
};

PacketConn::PacketConn(net::ConnPtr stream) : stream_(std::move(stream)), locks_(std::make_unique<Locks>()) {}

PacketConn::~PacketConn() = default;

Task<net::ReadFromResult> PacketConn::ReadFrom(std::span<uint8_t> p) {
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(locks_->read);
    if (remain_ > 0) {
        net::IoResult r = co_await stream_->Read(p.first(std::min(remain_, p.size())));
        if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
        remain_ -= r.n;
        net::AddrPtr addr = rAddr_;
        if (remain_ == 0) rAddr_.reset();
        co_return net::ReadFromResult{r.n, std::move(addr), Error()};
    }
    ReadPacketResult r = co_await ReadPacket(*stream_, p);
    if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
    if (r.remain > 0) {
        remain_ = r.remain;
        rAddr_ = r.addr;
    }
    co_return net::ReadFromResult{r.n, std::move(r.addr), Error()};
}

Task<net::WaitReadFromResult> PacketConn::WaitReadFrom() {
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(locks_->read);
    uint8_t addrBuf[socks5::MaxAddrLen];
    socks5::ReadAddrResult a = co_await socks5::ReadAddr(*stream_, addrBuf);
    if (a.err) co_return net::WaitReadFromResult{buf::Buffer(), nullptr, a.err};
    net::AddrPtr addr = ipAddr(a.addr) ? socks5::Addr(a.addr).UDPAddr() : nullptr;
    if (!addr) co_return net::WaitReadFromResult{buf::Buffer(), nullptr, ErrParseAddr};
    buf::Buffer b = buf::NewPacket();
    std::span<uint8_t> head = b.FreeBytes().first(4);
    if (net::IoResult r = co_await net::ReadFull(*stream_, head); r.err)
        co_return net::WaitReadFromResult{buf::Buffer(), nullptr, r.err};
    const size_t length = size_t(head[0]) << 8 | head[1];
    if (length > MaxPacketLength) co_return net::WaitReadFromResult{buf::Buffer(), nullptr, ErrInvalid};
    if (length > 0) {
        if (net::IoResult r = co_await net::ReadFull(*stream_, b.FreeBytes().first(length)); r.err)
            co_return net::WaitReadFromResult{buf::Buffer(), nullptr, r.err};
    }
    b.Extend(length);
    co_return net::WaitReadFromResult{std::move(b), std::move(addr), Error()};
}

Task<net::IoResult> PacketConn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    socks5::Addr target = socks5::ParseAddrToSocksAddr(addr);
    if (target.Empty()) co_return net::IoResult{0, socks5::ErrInvalidAddress};
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(locks_->write);
    co_return co_await WritePacket(*stream_, target.Bytes(), p);
}

std::shared_ptr<PacketConn> NewPacketConn(net::ConnPtr stream) {
    return std::make_shared<PacketConn>(std::move(stream));
}

}  // namespace core::trojan
