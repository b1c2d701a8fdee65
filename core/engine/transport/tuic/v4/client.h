#pragma once

// The TUIC v4 client: the shared client core with a token for authentication, a Connect per TCP
// connection answered by the server's Response (awaited, or with fast open before the first read),
// and UDP associations under random 32-bit ids.

#include <memory>

#include "core/engine/common/quic/quic.h"
#include "core/engine/transport/tuic/types/client.h"
#include "core/engine/transport/tuic/v4/protocol.h"

namespace core::tuic_v4 {

using tuic_types::DialFunc;

struct ClientOption {
    std::array<uint8_t, 32> Token{};
    tuic_types::UdpRelayMode UdpRelayMode = tuic_types::NATIVE;
    // How long a Connect waits for its Response; zero or less waits without limit.
    std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(8);
    int MaxUdpRelayPacketSize = 1252;
    bool FastOpen = false;
    int64_t MaxOpenStreams = 100;
};

class Client final : public tuic_types::clientBase {
  public:
    static std::shared_ptr<Client> NewClient(ClientOption option, bool udp, DialFunc dialFn);

    runtime::Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx,
                                                    const constant::Metadata& metadata) override;
    runtime::Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx,
                                                           const constant::Metadata& metadata) override;

  private:
    Client(ClientOption option, bool udp, DialFunc dialFn)
        : clientBase("TuicV4", udp, option.MaxOpenStreams, std::move(dialFn)), option_(std::move(option)) {}

    runtime::Task<Error> authenticate(quic::ConnectionPtr conn) override;
    bool receivesUniStreams() const override { return option_.UdpRelayMode == tuic_types::QUIC; }
    void onDatagram(std::span<const uint8_t> datagram) override;
    void onUniStream(std::span<const uint8_t> content) override;

    ClientOption option_;
};
using ClientPtr = std::shared_ptr<Client>;

// "connect failed": the server answered a Connect with the failed Response.
extern const Error ErrConnectFailed;

// Sends one Packet of an association: as a datagram in native relay mode (a payload over
// maxUdpRelayPacketSize fails with the datagram-too-large error and sends nothing), else on a
// unidirectional stream of its own.
runtime::Task<net::IoResult> WritePacket(const quic::ConnectionPtr& conn, uint32_t assocId,
                                         tuic_types::UdpRelayMode mode, size_t maxUdpRelayPacketSize,
                                         std::span<const uint8_t> data, const net::Addr& addr);

}  // namespace core::tuic_v4
