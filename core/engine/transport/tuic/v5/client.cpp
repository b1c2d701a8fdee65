#include "core/engine/transport/tuic/v5/client.h"

#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tuic/types/server_parts.h"
#include "core/engine/transport/tuic/types/stream_conn.h"
#include "core/engine/transport/tuic/v5/relay.h"

namespace core::tuic_v5 {

using runtime::Task;

// One UDP association of the client: reads are the reassembled packets the connection's receiving
// tasks hand over, writes go out on the connection.
class assocConn final : public tuic_types::clientAssoc {
  public:
    assocConn(std::shared_ptr<Client> client, quic::ConnectionPtr conn, uint16_t id)
        : clientAssoc(client, std::move(conn), id, dissociate(id)), option_(client->option_) {}

    void Deliver(Packet p) {
        if (closed()) return;
        auto whole = defrag_.Feed(std::move(p));
        if (whole) Push(std::move(whole->DATA), whole->ADDR.UDPAddr());
    }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        if (p.size() > 65535) co_return net::IoResult{0, errors::Make<quic::DatagramTooLargeError>(65535)};
        if (closed()) co_return net::IoResult{0, net::ErrClosed};
        net::IoResult r = co_await WritePacket(conn_, static_cast<uint16_t>(id_), option_.UdpRelayMode,
                                               static_cast<size_t>(option_.MaxUdpRelayPacketSize), p, *addr);
        client_->deferQuicConn(conn_, r.err);
        co_return r;
    }
    Error SetDeadline(net::Deadline t) override { return SetReadDeadline(t); }

  private:
    static std::vector<uint8_t> dissociate(uint16_t id) {
        std::vector<uint8_t> buf;
        Dissociate{CommandHead{VER, DissociateType}, id}.WriteTo(buf);
        return buf;
    }

    const ClientOption& option_;  // the client's, which the association keeps alive
    deFragger defrag_;
};

std::shared_ptr<Client> Client::NewClient(ClientOption option, bool udp, DialFunc dialFn) {
    return std::shared_ptr<Client>(new Client(std::move(option), udp, std::move(dialFn)));
}

Task<Error> Client::authenticate(quic::ConnectionPtr conn) {
    // A 0-RTT connection comes before its handshake ends, and the exporter behind the token needs
    // the whole handshake: requests go early and the server holds them, the Authenticate follows.
    if (Error err = co_await conn->HandshakeComplete(nullptr)) co_return err;
    auto token = GenToken(*conn, option_.Uuid, option_.Password);
    if (!token) co_return token.Err();
    std::vector<uint8_t> buf;
    Authenticate a;
    a.UUID = option_.Uuid;
    a.TOKEN = *token;
    a.WriteTo(buf);
    co_return co_await tuic_types::WriteUniStream(conn, buf);
}

void Client::onDatagram(std::span<const uint8_t> datagram) {
    ByteReader r(datagram);
    auto head = ReadCommandHead(r);
    if (!head || head->TYPE != PacketType) return;
    if (auto p = ReadPacketWithHead(*head, r)) deliver(std::move(*p));
}

void Client::onUniStream(std::span<const uint8_t> content) {
    ByteReader r(content);
    if (auto p = ReadPacket(r)) deliver(std::move(*p));
}

void Client::deliver(Packet packet) {
    if (auto a = findAssoc(packet.ASSOC_ID)) static_cast<assocConn&>(*a).Deliver(std::move(packet));
}

Task<Result<net::ConnPtr>> Client::DialContext(runtime::ContextPtr ctx, const constant::Metadata& metadata) {
    auto opened = co_await openConnect(ctx, metadata, VER);
    if (!opened) co_return opened.Err();
    co_return net::NewRefConn(*opened, shared_from_this());
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(runtime::ContextPtr ctx, const constant::Metadata&) {
    auto self = std::static_pointer_cast<Client>(shared_from_this());
    // Named, not a temporary inside co_await: GCC 12 destroys such closure temporaries twice.
    NewAssocFn make = [self](uint32_t id, quic::ConnectionPtr conn) {
        return std::make_shared<assocConn>(self, std::move(conn), static_cast<uint16_t>(id));
    };
    co_return co_await openAssoc(ctx, 65534, std::move(make));
}

}  // namespace core::tuic_v5
