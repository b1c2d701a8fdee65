#pragma once

// A tunnel for fuzz targets of servers: it closes every connection and drops every packet it is
// given, so the server's reader is all that runs and nothing is dialled.

#include <stdexcept>

#include "core/engine/constant/tunnel.h"

namespace tests::support {

class ClosingTunnel final : public core::constant::Tunnel {
  public:
    core::runtime::Task<void> HandleTCPConn(core::net::ConnPtr conn, core::constant::MetadataPtr) override {
        (void)conn->Close();
        co_return;
    }
    void HandleUDPPacket(core::constant::UDPPacketPtr packet, core::constant::MetadataPtr) override {
        packet->Drop();
    }
    core::constant::NatTable& NatTable() override { throw std::logic_error("no NAT table"); }
};

}  // namespace tests::support
