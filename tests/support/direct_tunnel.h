#pragma once

// A tunnel for inbound tests and tools: every stream is dialled straight to its destination (an IP
// address, or "localhost") and relayed; every datagram is sent from a fresh socket and the first
// answer written back. Counts what it was given.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/constant/tunnel.h"

namespace tests::support {

class DirectTunnel final : public core::constant::Tunnel {
  public:
    core::runtime::Task<void> HandleTCPConn(core::net::ConnPtr conn,
                                            core::constant::MetadataPtr metadata) override;
    void HandleUDPPacket(core::constant::UDPPacketPtr packet, core::constant::MetadataPtr metadata) override;
    core::constant::NatTable& NatTable() override;

    std::atomic<int> streams{0}, packets{0};
    // Metadata seen, in order of arrival.
    std::vector<core::constant::MetadataFields> Seen();

  private:
    std::mutex mu_;  // guards seen_
    std::vector<core::constant::MetadataFields> seen_;
};

}  // namespace tests::support
