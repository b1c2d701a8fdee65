#pragma once

// A tunnel for inbound tests and tools: every stream is dialled straight to its destination (an IP
// address, or "localhost") and relayed, or handed to the inbound that asked for it; every datagram
// is sent from a fresh socket and the first answer written back. Counts what it was given.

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
    // The dialled stream itself, or with pipeDials (as the tunnel does while it sniffs) a pipe
    // served by HandleTCPConn.
    core::runtime::Task<core::net::ConnPtr> DialTCPConn(core::constant::MetadataPtr metadata) override;
    void HandleUDPPacket(core::constant::UDPPacketPtr packet, core::constant::MetadataPtr metadata) override;
    core::constant::NatTable& NatTable() override;

    std::atomic<int> streams{0}, packets{0};
    std::atomic<bool> pipeDials{false};
    // Metadata seen, in order of arrival.
    std::vector<core::constant::MetadataFields> Seen();

  private:
    core::runtime::Task<core::net::ConnPtr> Dial(const core::constant::MetadataPtr& metadata);

    std::mutex mu_;  // guards seen_
    std::vector<core::constant::MetadataFields> seen_;
};

}  // namespace tests::support
