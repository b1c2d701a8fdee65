#pragma once

// The TUIC v4 handler of one accepted QUIC connection: it judges the client's token once, holds
// every request until then, answers each Connect with a Response once the inbound's TCP handler has
// returned (failed when it failed; what the handler writes waits for the Response), hands UDP packets to the
// inbound with a way back on their association, and ends associations on a Dissociate.

#include <array>
#include <memory>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/tuic/types/types.h"

namespace core::tuic_v4 {

struct ServerOption {
    tuic_types::HandleTcpFn HandleTcpFn;
    tuic_types::HandleUdpFn HandleUdpFn;
    std::vector<std::array<uint8_t, 32>> Tokens;
    int MaxUdpRelayPacketSize = 1252;
};

// connId names the connection in the source address of its UDP packets ("tuic-<uuid>-<assoc>").
std::shared_ptr<tuic_types::ServerHandler> NewServerHandler(const ServerOption& option,
                                                            quic::ConnectionPtr conn, utils::UUID connId);

// Associations one connection may hold open at once; a Packet that would open one more is dropped.
inline constexpr size_t kMaxAssociations = 65536;

}  // namespace core::tuic_v4
