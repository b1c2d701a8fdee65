// Peer bytes through the server's request reader (key, command, address, UDP frames); the tunnel
// only closes what it is given.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/trojan/trojan.h"
#include "tests/support/loopback/loopback.h"

namespace {

class closingTunnel final : public core::constant::Tunnel {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    static std::shared_ptr<trojanlistener::Listener> server = [] {
        trojanlistener::TrojanServer config;
        config.Listen = "127.0.0.1:0";
        config.AllowInsecure = true;
        config.Users = {{"u", "secret"}};
        return *trojanlistener::New(config, sslistener::NewPlainListenConfig(),
                                    std::make_shared<closingTunnel>());
    }();
    tests::ConnPair p = tests::ConnectPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write({data, size});
        (void)p.client->CloseWrite();
        co_await server->HandleConn(p.server, {});
    });
    (void)p.client->Close();
    return 0;
}
