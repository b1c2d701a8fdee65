// libFuzzer target: what the bridge reads from clients itself: a datagram in the per-datagram
// address form, and a stream to the UDP-over-TCP version-2 name (its request, then datagrams in
// either framing) delivered to a tunnel that drops them.
#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/sing/sing.h"
#include "tests/support/replay_conn.h"

namespace {
using namespace core;

class DropTunnel final : public constant::Tunnel {
  public:
    runtime::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
        (void)conn->Close();
        co_return;
    }
    void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
    constant::NatTable& NatTable() override { std::abort(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)sing::DecodePacketAddr({data, size});
    static const sing::ListenerHandlerPtr handler = [] {
        sing::ListenerConfig c;
        c.Tunnel = std::make_shared<DropTunnel>();
        return sing::NewListenerHandler(c).first;
    }();
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto conn = std::make_shared<tests::support::ReplayConn>(std::span<const uint8_t>(data, size));
        sing::InboundMetadata m;
        m.Destination = net::SocksAddr(std::string(sing::kUoTHost), 0);
        (void)co_await handler->NewConnection({}, conn, m);
    });
    return 0;
}
