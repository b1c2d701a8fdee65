#include "core/engine/common/net/wrappers.h"

#include <openssl/sha.h>

#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"

namespace core::net {

namespace {

class RefConn final : public ExtendedConn {
  public:
    RefConn(ExtendedConnPtr conn, std::shared_ptr<const void> ref)
        : conn_(std::move(conn)), ref_(std::move(ref)) {}
    Task<IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> ReadBuffer(buf::Buffer& buffer) override { return conn_->ReadBuffer(buffer); }
    Task<Error> WriteBuffer(buf::Buffer& buffer) override { return conn_->WriteBuffer(buffer); }
    Error Close() override { return conn_->Close(); }
    AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
    ConnPtr Upstream() const override { return conn_; }
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return true; }

  private:
    ExtendedConnPtr conn_;
    std::shared_ptr<const void> ref_;  // the owner kept alive
};

}  // namespace

ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<const void> ref) {
    return std::make_shared<RefConn>(NewExtendedConn(std::move(conn)), std::move(ref));
}

struct EarlyConn::Once {
    ResponseFunc fn;
    runtime::AsyncMutex mu;  // serialises the first callers
    std::atomic<bool> done{false};
    Error err;  // written once, before done
};

EarlyConn::EarlyConn(ExtendedConnPtr conn, ResponseFunc response)
    : conn_(std::move(conn)), once_(std::make_shared<Once>()) {
    once_->fn = std::move(response);
}

Task<Error> EarlyConn::Response() {
    std::shared_ptr<Once> once = once_;
    if (once->done.load(std::memory_order_acquire)) co_return once->err;
    auto guard = co_await runtime::Acquire(once->mu);
    if (!once->done.load(std::memory_order_acquire)) {
        // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
        Error err;
        if (once->fn) err = co_await once->fn();
        once->err = err;
        once->done.store(true, std::memory_order_release);
    }
    co_return once->err;
}

bool EarlyConn::Success() const { return once_->done.load(std::memory_order_acquire) && !once_->err; }

Task<IoResult> EarlyConn::Read(std::span<uint8_t> p) {
    Error err = co_await Response();
    if (err) co_return IoResult{0, err};
    IoResult r = co_await conn_->Read(p);
    co_return r;
}

Task<Error> EarlyConn::ReadBuffer(buf::Buffer& buffer) {
    Error err = co_await Response();
    if (err) co_return err;
    Error rerr = co_await conn_->ReadBuffer(buffer);
    co_return rerr;
}

std::shared_ptr<EarlyConn> NewEarlyConn(ConnPtr conn, EarlyConn::ResponseFunc response) {
    return std::make_shared<EarlyConn>(NewExtendedConn(std::move(conn)), std::move(response));
}

bool NeedHandshake(const ConnPtr& conn) {
    ConnPtr c = conn;
    for (int i = 0; c && i < 64; ++i) {
        if (auto* e = dynamic_cast<const EarlyDataConn*>(c.get())) return e->NeedHandshake();
        c = c->Upstream();
    }
    return false;
}

Task<IoResult> BindPacketConn::Read(std::span<uint8_t> p) {
    ReadFromResult r = co_await pc_->ReadFrom(p);
    co_return IoResult{r.n, r.err};
}

Task<Result<buf::Buffer>> BindPacketConn::WaitRead() {
    WaitReadFromResult r = co_await pc_->WaitReadFrom();
    if (r.err) co_return r.err;
    co_return std::move(r.buffer);
}

Task<Error> BindPacketConn::ReadBuffer(buf::Buffer& buffer) {
    ReadFromResult r = co_await pc_->ReadFrom(buffer.FreeBytes());
    buffer.Extend(std::min(r.n, buffer.FreeLen()));
    co_return r.err;
}

Task<Error> BindPacketConn::WriteBuffer(buf::Buffer& buffer) {
    IoResult r = co_await pc_->WriteTo(buffer.Bytes(), remote_);
    co_return r.err;
}

AddrPtr BindPacketConn::LocalAddr() const {
    if (AddrPtr a = pc_->LocalAddr()) return a;
    return UDPAddr(netip::AddrPort(netip::Addr::From4({0, 0, 0, 0}), 0));
}

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, AddrPtr remote) {
    return std::make_shared<BindPacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(remote));
}

AddrPtr NewCustomAddr(std::string network, std::string text, AddrPtr raw) {
    return std::make_shared<CustomAddr>(std::move(network), std::move(text), std::move(raw));
}

void MaskWebSocket(uint32_t key, std::span<uint8_t> data) {
    uint8_t* b = data.data();
    size_t n = data.size();
    if (n >= 8) {
        uint64_t key64 = static_cast<uint64_t>(key) * 0x100000001ull;
        auto xorWords = [&](size_t block) {
            while (n >= block) {
                for (size_t i = 0; i < block; i += 8) {
                    uint64_t v;
                    std::memcpy(&v, b + i, 8);
                    v ^= key64;
                    std::memcpy(b + i, &v, 8);
                }
                b += block;
                n -= block;
            }
        };
        xorWords(128);
        xorWords(64);
        xorWords(32);
        xorWords(16);
        xorWords(8);
    }
    while (n >= 4) {
        uint32_t v;
        std::memcpy(&v, b, 4);
        v ^= key;
        std::memcpy(b, &v, 4);
        b += 4;
        n -= 4;
    }
    for (; n > 0; --n, ++b) {
        *b ^= static_cast<uint8_t>(key);
        key = (key >> 8) | (key << 24);
    }
}

std::string GetWebSocketSecAccept(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t block[60] = {};
    std::memcpy(block, key.data(), std::min<size_t>(key.size(), 24));
    std::memcpy(block + 24, kGuid.data(), kGuid.size());
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(block, sizeof block, digest);
    return base64::Encode(base64::Encoding::kStd, {reinterpret_cast<const char*>(digest), sizeof digest});
}

ExtendedConnPtr NewDeadlineConn(ConnPtr conn) {
    for (ConnPtr c = conn; c;) {
        if (deadline::IsPipe(c) || deadline::IsConn(c)) return NewExtendedConn(conn);
        if (!c->ReaderReplaceable()) break;
        c = c->Upstream();
    }
    return deadline::NewConn(std::move(conn));
}

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
    return packet::NewEnhancePacketConn(std::move(pc));
}
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
    return packet::NewRefPacketConn(std::move(pc), std::move(ref));
}
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
    return packet::NewThreadSafePacketConn(std::move(pc));
}

}  // namespace core::net
