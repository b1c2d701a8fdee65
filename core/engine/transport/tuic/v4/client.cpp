/*
 * Runs the client side of version 4 on top of the shared clientBase, building the outgoing
 * commands and interpreting what the server sends. DialContext gets a stream from openConnect and
 * has responseCheck read the Response, either before it returns or, with fast open, through the
 * early connection. ListenPacket gives openAssoc a factory for assocConn; its packets leave
 * through WritePacket, and arriving ones are matched to their association by id in onDatagram.
 * Both UDP relay modes use the same Packet encoding and differ in what carries it.
 */
#include "core/engine/transport/tuic/v4/client.h"

#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tuic/types/server_parts.h"
#include "core/engine/transport/tuic/types/stream_conn.h"

namespace core::tuic_v4 {

using runtime::Task;

const Error ErrConnectFailed = errors::Sentinel("connect failed");

// Serves both directions: the server's WriteBack sends its answers through it too. The count
// returned is payload bytes, without the header, and is 0 on failure.
Task<net::IoResult> WritePacket(const quic::ConnectionPtr& conn, uint32_t assocId,
                                tuic_types::UdpRelayMode mode, size_t maxUdpRelayPacketSize,
                                std::span<const uint8_t> data, const net::Addr& addr) {
    // The limit covers the payload alone. With 1252 and an IPv6 target the datagram may reach 27 +
    // 1252 = 1279 bytes.
    if (mode != tuic_types::QUIC && data.size() > maxUdpRelayPacketSize)
        co_return net::IoResult{0, errors::Make<quic::DatagramTooLargeError>(int64_t(maxUdpRelayPacketSize))};
    // LEN has 16 bits: a longer payload has no encoding.
    if (data.size() > 65535) co_return net::IoResult{0, errors::Make<quic::DatagramTooLargeError>(65535)};
    auto a = tuic_types::NewAddressNetAddr(addr, true);
    if (!a) co_return net::IoResult{0, a.Err()};
    Packet p;
    p.ASSOC_ID = assocId;
    p.LEN = static_cast<uint16_t>(data.size());
    p.ADDR = std::move(*a);
    std::vector<uint8_t> buf;
    // DATA stays empty and the payload is appended after the header, which saves a copy into the
    // Packet. BytesLen therefore counts the header alone, 15 bytes for an IPv4 target.
    buf.reserve(p.BytesLen() + data.size());
    p.WriteTo(buf);
    buf.insert(buf.end(), data.begin(), data.end());
    if (mode != tuic_types::QUIC) {
        // buf belongs to this coroutine's frame, so the bytes stay valid while the send is
        // suspended.
        Error sent = co_await conn->SendDatagram(buf);
        if (sent) co_return net::IoResult{0, sent};
        co_return net::IoResult{data.size(), {}};
    }
    Error sent = co_await tuic_types::WriteUniStream(conn, buf);
    if (sent) co_return net::IoResult{0, sent};
    co_return net::IoResult{data.size(), {}};
}

namespace {

// One UDP association of the client: its received packets arrive through the connection's
// receiving tasks; its Close tells the server with a Dissociate.
class assocConn final : public tuic_types::clientAssoc {
  public:
    assocConn(std::shared_ptr<tuic_types::clientBase> client, quic::ConnectionPtr conn, uint32_t id,
              tuic_types::UdpRelayMode mode, size_t maxSize)
        : clientAssoc(std::move(client), std::move(conn), id, dissociate(id)),
          mode_(mode),
          maxSize_(maxSize) {}

    // p and addr are held by reference across the send, so the caller keeps both alive until the
    // task is done.
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        if (mode_ != tuic_types::QUIC && p.size() > maxSize_)
            co_return net::IoResult{0, errors::Make<quic::DatagramTooLargeError>(int64_t(maxSize_))};
        // A null address is reported as a closed connection, ahead of the dereference below. The
        // size check comes first, so an oversized packet gets its own error even on a closed
        // association.
        if (closed() || !addr) co_return net::IoResult{0, net::ErrClosed};
        net::IoResult r = co_await WritePacket(conn_, id_, mode_, maxSize_, p, *addr);
        // The client gets the result of each send, success included, before the caller does.
        client_->deferQuicConn(conn_, r.err);
        co_return r;
    }
    // Only SetReadDeadline bounds the reads.
    Error SetDeadline(net::Deadline) override { return {}; }

  private:
    // Encodes the closing command when the association is created. It is static because it runs
    // while the base class is being constructed, before this class's members exist.
    static std::vector<uint8_t> dissociate(uint32_t id) {
        std::vector<uint8_t> buf;
        Dissociate{CommandHead{VER, DissociateType}, id}.WriteTo(buf);
        return buf;
    }

    tuic_types::UdpRelayMode mode_;
    size_t maxSize_;
};

// The Response to a Connect, read before the stream's first relayed byte.
Task<Error> responseCheck(std::shared_ptr<tuic_types::quicStreamConn> sc, std::chrono::nanoseconds timeout) {
    if (timeout > std::chrono::nanoseconds::zero())
        (void)sc->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    // Version, type and REP. Reading exactly these three leaves the first relayed byte in the
    // stream.
    uint8_t b[3];
    auto r = co_await net::ReadFull(*sc, b);
    if (r.err) {
        (void)sc->Close();
        // A server that ends the stream without answering shows up as an unexpected end, not as a
        // clean one.
        co_return tuic_types::BodyErr(r.err);
    }
    ByteReader br(b);
    auto resp = ReadResponse(br);
    if (!resp) {
        (void)sc->Close();
        co_return resp.Err();
    }
    // The Response arrived whole, but the server could not reach the target.
    if (resp->IsFailed()) {
        (void)sc->Close();
        co_return ErrConnectFailed;
    }
    (void)sc->SetReadDeadline(net::Deadline{});
    // The deadline is cleared by now, so the wait for the Response puts no limit on later relay
    // reads.
    co_return Error{};
}

}  // namespace

std::shared_ptr<Client> Client::NewClient(ClientOption option, bool udp, DialFunc dialFn) {
    // The constructor is private, which rules out make_shared. Clients need a shared owner from
    // the start because dialing calls shared_from_this.
    return std::shared_ptr<Client>(new Client(std::move(option), udp, std::move(dialFn)));
}

// Success means that the command was written; no verdict on the token is read here.
Task<Error> Client::authenticate(quic::ConnectionPtr conn) {
    std::vector<uint8_t> buf;
    Authenticate a;
    a.TKN = option_.Token;
    a.WriteTo(buf);
    co_return co_await tuic_types::WriteUniStream(conn, buf);
}

// Anything that is not a whole Packet for a known association is dropped without an error, so one
// bad datagram does not disturb the others.
void Client::onDatagram(std::span<const uint8_t> datagram) {
    ByteReader r(datagram);
    auto head = ReadCommandHead(r);
    if (!head || head->TYPE != PacketType) return;
    auto p = ReadPacketWithHead(*head, r);
    if (!p) return;
    if (auto a = findAssoc(p->ASSOC_ID)) a->Push(std::move(p->DATA), p->ADDR.UDPAddr());
}

// In QUIC relay mode a stream holds one whole Packet, encoded just as in a datagram.
void Client::onUniStream(std::span<const uint8_t> content) { onDatagram(content); }

Task<Result<net::ConnPtr>> Client::DialContext(runtime::ContextPtr ctx, const constant::Metadata& metadata) {
    auto opened = co_await openConnect(ctx, metadata, VER);
    if (!opened) co_return opened.Err();
    std::shared_ptr<tuic_types::quicStreamConn> sc = *opened;
    auto timeout = option_.RequestTimeout;
    if (!option_.FastOpen) {
        // On failure responseCheck has already closed the stream, so there is nothing to undo
        // here. With fast open the same errors come up later, from the early connection.
        if (Error err = co_await responseCheck(sc, timeout)) co_return err;
        co_return net::NewRefConn(sc, shared_from_this());
    }
    // A plain function, not a coroutine lambda: the check's frame keeps its own copies.
    auto early = net::NewEarlyConn(sc, [sc, timeout]() { return responseCheck(sc, timeout); });
    co_return net::NewRefConn(early, shared_from_this());
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(runtime::ContextPtr ctx, const constant::Metadata&) {
    auto self = shared_from_this();
    auto mode = option_.UdpRelayMode;
    // A negative setting becomes 0, which in native mode lets through empty payloads alone; cast
    // directly, it would turn into a huge limit.
    auto maxSize = static_cast<size_t>(std::max(option_.MaxUdpRelayPacketSize, 0));
    // Named, not a temporary inside co_await: GCC 12 destroys such closure temporaries twice.
    NewAssocFn make = [self, mode, maxSize](uint32_t id, quic::ConnectionPtr conn) {
        return std::make_shared<assocConn>(self, std::move(conn), id, mode, maxSize);
    };
    // UINT32_MAX is the largest id that ASSOC_ID can carry.
    co_return co_await openAssoc(ctx, UINT32_MAX, std::move(make));
}

}  // namespace core::tuic_v4
