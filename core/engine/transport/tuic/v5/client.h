#pragma once

// The TUIC v5 client: at most one QUIC connection at a time, dialled on first use, authenticated in
// the background; a bidirectional stream per TCP connection (opened with a Connect), Packets in the
// chosen relay mode per UDP association, and a budget of open streams.

#include <memory>

#include "core/engine/common/quic/quic.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/transport/tuic/types/client.h"
#include "core/engine/transport/tuic/types/types.h"
#include "core/engine/transport/tuic/v5/protocol.h"

namespace core::tuic_v5 {

using tuic_types::DialFunc;

struct ClientOption {
    std::array<uint8_t, 16> Uuid{};
    std::string Password;
    tuic_types::UdpRelayMode UdpRelayMode = tuic_types::NATIVE;
    int MaxUdpRelayPacketSize = 1168;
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
    friend class assocConn;
    Client(ClientOption option, bool udp, DialFunc dialFn)
        : clientBase("TuicV5", udp, option.MaxOpenStreams, std::move(dialFn)), option_(std::move(option)) {}

    runtime::Task<Error> authenticate(quic::ConnectionPtr conn) override;
    bool receivesUniStreams() const override { return option_.UdpRelayMode == tuic_types::QUIC; }
    void onDatagram(std::span<const uint8_t> datagram) override;
    void onUniStream(std::span<const uint8_t> content) override;
    void deliver(Packet packet);

    ClientOption option_;
};
using ClientPtr = std::shared_ptr<Client>;

using tuic_types::IsConnectionError;

}  // namespace core::tuic_v5
