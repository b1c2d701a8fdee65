#pragma once

// Small connection wrappers, the wrapper-chain searches, and the WebSocket computations.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/await.h"

namespace core::net {

// Keeps ref (the owner of a shared session) alive as long as the connection.
ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<const void> ref);

// A connection whose first read waits for the answer to a request sent without waiting.
class EarlyConn final : public ExtendedConn {
  public:
    using ResponseFunc = std::function<Task<Error>()>;
    EarlyConn(ExtendedConnPtr conn, ResponseFunc response);

    // Runs the response step once; every caller gets its result.
    Task<Error> Response();
    bool Success() const;

    Task<IoResult> Read(std::span<uint8_t> p) override;
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> WriteBuffer(buf::Buffer& buffer) override { return conn_->WriteBuffer(buffer); }
    Error Close() override { return conn_->Close(); }
    AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
    ConnPtr Upstream() const override { return conn_; }
    bool ReaderReplaceable() const override { return Success(); }
    bool ReaderPossiblyReplaceable() const { return !Success(); }
    bool WriterReplaceable() const override { return true; }

  private:
    struct Once;
    ExtendedConnPtr conn_;
    std::shared_ptr<Once> once_;
};

std::shared_ptr<EarlyConn> NewEarlyConn(ConnPtr conn, EarlyConn::ResponseFunc response);

// Whether something in conn's wrapper chain still owes its early-data handshake.
bool NeedHandshake(const ConnPtr& conn);

// The first object of the chain whose own type is exactly T (and that test accepts, when given).
template <class T>
std::shared_ptr<T> FindUpstream(const ConnPtr& conn, const std::function<bool(const T&)>& test = nullptr) {
    ConnPtr c = conn;
    for (int i = 0; c && i < 64; ++i) {
        const Conn& obj = *c;
        if (typeid(obj) == typeid(T)) {
            auto t = std::static_pointer_cast<T>(c);
            if (!test || test(*t)) return t;
        }
        c = c->Upstream();
    }
    return nullptr;
}

// A stream-like connection over a datagram socket that talks to one remote address.
class BindPacketConn final : public ExtendedConn {
  public:
    BindPacketConn(EnhancePacketConnPtr pc, AddrPtr remote)
        : pc_(std::move(pc)), remote_(std::move(remote)) {}

    // One datagram from any sender; the sender is dropped.
    Task<IoResult> Read(std::span<uint8_t> p) override;
    // One datagram in a buffer the caller owns.
    Task<Result<buf::Buffer>> WaitRead();
    // p as one datagram to the remote address.
    Task<IoResult> Write(std::span<const uint8_t> p) override { return pc_->WriteTo(p, remote_); }
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override;
    Error Close() override { return pc_->Close(); }
    AddrPtr LocalAddr() const override;
    AddrPtr RemoteAddr() const override { return remote_; }
    Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
    const EnhancePacketConnPtr& PacketUpstream() const { return pc_; }

  private:
    EnhancePacketConnPtr pc_;
    AddrPtr remote_;
};

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, AddrPtr remote);

// An address that shows a chosen network name and text but stands for another address.
class CustomAddr final : public Addr {
  public:
    CustomAddr(std::string network, std::string text, AddrPtr raw)
        : network_(std::move(network)), text_(std::move(text)), raw_(std::move(raw)) {}
    std::string Network() const override { return network_; }
    std::string String() const override { return text_; }
    AddrPtr RawAddr() const override { return raw_; }
    std::optional<netip::AddrPort> AddrPort() const override {
        return raw_ ? raw_->AddrPort() : std::nullopt;
    }

  private:
    std::string network_, text_;
    AddrPtr raw_;
};

AddrPtr NewCustomAddr(std::string network, std::string text, AddrPtr raw);

// RFC 6455 masking in place; key's little-endian bytes are the masking bytes in wire order.
void MaskWebSocket(uint32_t key, std::span<uint8_t> data);
// The Sec-WebSocket-Accept value of a key (cut or zero-padded to 24 bytes).
std::string GetWebSocketSecAccept(std::string_view key);

// Read deadlines for a connection that has none of its own (anything but a socket). A pipe end or a
// connection that already has the wrapper (also below reader-replaceable wrappers) gets none.
ExtendedConnPtr NewDeadlineConn(ConnPtr conn);

// The packet-connection wrappers of common/net/packet.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref);
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

}  // namespace core::net
