#include "core/engine/transport/hysteria2/udp.h"

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"

namespace core::hysteria2 {

namespace {

uint16_t freshPacketID() {
    uint16_t v = 0;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    return v == 0 ? 1 : v;
}

Task<Error> sendFragments(quic::Connection& conn, const UDPMessage& m, size_t maxSize) {
    UDPMessage base = m;
    base.PacketID = freshPacketID();
    std::vector<UDPMessage> frags = FragUDPMessage(base, maxSize);
    if (frags.empty()) co_return net::ErrDatagramTooLarge;
    std::vector<uint8_t> wire;
    for (const UDPMessage& f : frags) {
        wire.clear();
        SerializeUDPMessage(f, wire);
        if (Error err = co_await conn.SendDatagram(wire)) co_return err;
    }
    co_return Error{};
}

}  // namespace

Task<Error> SendUDPMessage(quic::Connection& conn, UDPMessage m, size_t mtu) {
    // Cut to what the connection takes now when that is less.
    int64_t room = conn.MaxDatagramPayloadSize();
    if (room > 0 && size_t(room) < mtu) mtu = size_t(room);
    if (m.Size() > mtu) co_return co_await sendFragments(conn, m, mtu);
    std::vector<uint8_t> wire;
    wire.reserve(m.Size());
    SerializeUDPMessage(m, wire);
    Error err = co_await conn.SendDatagram(wire);
    if (const auto* tooLarge = errors::As<quic::DatagramTooLargeError>(err))
        co_return co_await sendFragments(conn, m, size_t(tooLarge->MaxDatagramPayloadSize));
    co_return err;
}

Task<net::IoResult> UDPSessionConn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    if (closed()) co_return net::IoResult{0, net::ErrClosed};
    if (!addr) co_return net::IoResult{0, net::ErrClosed};
    if (p.size() > MaxUDPSize) co_return net::IoResult{0, net::ErrDatagramTooLarge};
    UDPMessage m;
    m.SessionID = id_;
    m.Addr = addr->String();
    m.Data.assign(p.begin(), p.end());
    Error err = co_await SendUDPMessage(*conn_, std::move(m), mtu_);
    if (err) co_return net::IoResult{0, err};
    co_return net::IoResult{p.size(), {}};
}

Error UDPSessionConn::Close() {
    if (!markClosed()) return {};
    if (onClose_) onClose_();
    return {};
}

void UDPSessionConn::Feed(UDPMessage m) {
    auto whole = defrag_.Feed(std::move(m));
    if (!whole) return;
    auto from = netip::ParseAddrPort(whole->Addr);
    if (!from) return;
    Push(std::move(whole->Data), *from);
}

}  // namespace core::hysteria2
