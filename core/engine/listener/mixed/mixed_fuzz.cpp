// Any first bytes on the mixed port: the dispatch and the SOCKS and HTTP readers behind it must
// end cleanly. Streams handed on reach a tunnel that closes them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/mixed/mixed.h"
#include "tests/support/replay_conn.h"

namespace {

using namespace core;

class closingTunnel final : public constant::Tunnel {
  public:
    runtime::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
        (void)conn->Close();
        co_return;
    }
    void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
    constant::NatTable& NatTable() override { std::abort(); }
};

class addressedConn final : public net::Conn {
  public:
    explicit addressedConn(std::span<const uint8_t> in) : inner_(in) {}
    runtime::Task<net::IoResult> Read(std::span<uint8_t> p) override { return inner_.Read(p); }
    runtime::Task<net::IoResult> Write(std::span<const uint8_t> p) override { return inner_.Write(p); }
    Error Close() override { return {}; }
    net::AddrPtr LocalAddr() const override {
        return net::TCPAddr(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 7890));
    }
    net::AddrPtr RemoteAddr() const override {
        return net::TCPAddr(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 50000));
    }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }

  private:
    tests::support::ReplayConn inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tunnel = std::make_shared<closingTunnel>();
    auto conn = std::make_shared<addressedConn>(std::span<const uint8_t>(data, size));
    runtime::RunSync(mixed::HandleConn(conn, tunnel, listenerauth::Nil(), {}));
    return 0;
}
