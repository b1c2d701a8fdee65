/*
 * Sends one UDP payload of an association over the QUIC connection. Outside QUIC mode it travels
 * in datagrams, split up front when it exceeds the configured size and split again if the
 * connection reports a smaller limit; in QUIC mode it takes a unidirectional stream. The result is
 * the full payload size or 0 with an error, never a partial count.
 */
#include "core/engine/transport/tuic/v5/relay.h"

#include <random>

#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/tuic/types/server_parts.h"

namespace core::tuic_v5 {

using runtime::Task;

namespace {

uint16_t randomPacketId() {
    // One generator per thread, so concurrent senders share no state.
    thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<uint16_t>(rng());
}

}  // namespace

Task<net::IoResult> WritePacket(const quic::ConnectionPtr& conn, uint16_t assocId,
                                tuic_types::UdpRelayMode mode, size_t maxUdpRelayPacketSize,
                                std::span<const uint8_t> data, const net::Addr& addr) {
    auto a = tuic_types::NewAddressNetAddr(addr);
    if (!a) co_return net::IoResult{0, a.Err()};
    Packet p;
    p.ASSOC_ID = assocId;
    p.PKT_ID = randomPacketId();
    // SIZE has 16 bits, so callers keep data within 65535 bytes, as assocConn::WriteTo does.
    p.SIZE = static_cast<uint16_t>(data.size());
    p.ADDR = std::move(*a);
    p.DATA.assign(data.begin(), data.end());
    std::vector<uint8_t> buf;
    if (mode != tuic_types::QUIC) {
        // A coroutine lambda reads its captures from the lambda object, so this named one must
        // outlive the sends it starts.
        auto send = [&conn](std::span<const uint8_t> d) -> Task<Error> {
            co_return co_await conn->SendDatagram(d);
        };
        Error err;
        if (data.size() > maxUdpRelayPacketSize) {
            err = co_await FragWriteNative(send, buf, maxUdpRelayPacketSize, p);
        } else {
            p.WriteTo(buf);
            err = co_await conn->SendDatagram(buf);
        }
        if (auto* tooLarge = errors::As<quic::DatagramTooLargeError>(err)) {
            // A reported limit of 1197 leaves 1197 - 29 = 1168 data bytes per fragment. A limit
            // below the overhead becomes 0, which FragWriteNative answers with ErrFragSize,
            // instead of a negative number turning into a huge size_t. The retry keeps PKT_ID; if
            // the fragment total changes, the receiving deFragger restarts its bag.
            int64_t room = tooLarge->MaxDatagramPayloadSize - static_cast<int64_t>(PacketOverHead);
            err = co_await FragWriteNative(send, buf, static_cast<size_t>(std::max<int64_t>(room, 0)), p);
        }
        if (err) co_return net::IoResult{0, err};
        co_return net::IoResult{data.size(), {}};
    }
    // A stream has no datagram limit, so the packet goes whole with FRAG_TOTAL 1 and
    // maxUdpRelayPacketSize plays no part.
    p.WriteTo(buf);
    Error sent = co_await tuic_types::WriteUniStream(conn, buf);
    if (sent) co_return net::IoResult{0, sent};
    co_return net::IoResult{data.size(), {}};
}

}  // namespace core::tuic_v5
