#include "tests/support/direct_tunnel.h"

#include <stdexcept>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"

namespace tests::support {

using namespace core;

namespace {

std::optional<netip::AddrPort> Destination(const constant::Metadata& m) {
    if (m.DstIP.IsValid()) return netip::AddrPort(m.DstIP, m.DstPort);
    if (m.Host == "localhost") return netip::AddrPort(*netip::ParseAddr("127.0.0.1"), m.DstPort);
    return std::nullopt;
}

runtime::Task<void> Answer(constant::UDPPacketPtr packet, netip::AddrPort to) {
    Result<net::PacketConnPtr> pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    if (!pc) {
        packet->Drop();
        co_return;
    }
    net::IoResult w = co_await (*pc)->WriteTo(packet->Data(), net::UDPAddr(to));
    packet->Drop();
    if (!w.err) {
        std::vector<uint8_t> b(65536);
        net::ReadFromResult r = co_await (*pc)->ReadFrom(b);
        if (!r.err) (void)co_await packet->WriteBack(std::span(b).first(r.n), r.addr);
    }
    (void)(*pc)->Close();
}

}  // namespace

std::vector<constant::MetadataFields> DirectTunnel::Seen() {
    std::lock_guard lock(mu_);
    return seen_;
}

runtime::Task<net::ConnPtr> DirectTunnel::Dial(const constant::MetadataPtr& metadata) {
    ++streams;
    {
        std::lock_guard lock(mu_);
        seen_.push_back(metadata->Snapshot());
    }
    std::optional<netip::AddrPort> to = Destination(*metadata);
    if (!to) co_return nullptr;
    Result<net::ConnPtr> remote = co_await net::DialTCP(runtime::Context::Background(), *to);
    if (!remote) co_return nullptr;
    co_return *remote;
}

runtime::Task<void> DirectTunnel::HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) {
    net::ConnPtr remote = co_await Dial(metadata);
    if (!remote) {
        (void)conn->Close();
        co_return;
    }
    co_await net::Relay(conn, remote);
}

runtime::Task<net::ConnPtr> DirectTunnel::DialTCPConn(constant::MetadataPtr metadata) {
    if (pipeDials.load()) co_return co_await constant::Tunnel::DialTCPConn(std::move(metadata));
    co_return co_await Dial(metadata);
}

void DirectTunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
    ++packets;
    {
        std::lock_guard lock(mu_);
        seen_.push_back(metadata->Snapshot());
    }
    std::optional<netip::AddrPort> to = Destination(*metadata);
    if (!to) {
        packet->Drop();
        return;
    }
    runtime::Spawn(Answer(std::move(packet), *to));
}

constant::NatTable& DirectTunnel::NatTable() { throw std::logic_error("DirectTunnel has no NAT table"); }

}  // namespace tests::support
