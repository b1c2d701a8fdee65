#pragma once

// The TUIC v5 handler of one accepted QUIC connection: it judges the client's authentication once,
// holds every request until then, hands authenticated TCP connections and reassembled UDP packets to
// the inbound, and ends associations on a Dissociate.

#include <array>
#include <map>
#include <memory>
#include <string>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/tuic/types/types.h"

namespace core::tuic_v5 {

struct ServerOption {
    tuic_types::HandleTcpFn HandleTcpFn;
    tuic_types::HandleUdpFn HandleUdpFn;
    std::map<std::array<uint8_t, 16>, std::string> Users;
    int MaxUdpRelayPacketSize = 1168;  // never above MaxFragSize
};

// connId names the connection in the source address of its UDP packets ("tuic-<uuid>-<assoc>").
std::shared_ptr<tuic_types::ServerHandler> NewServerHandler(const ServerOption& option,
                                                            quic::ConnectionPtr conn, utils::UUID connId);

}  // namespace core::tuic_v5
