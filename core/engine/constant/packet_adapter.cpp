#include <algorithm>

#include "core/engine/common/runtime/await.h"
#include "core/engine/constant/tunnel.h"

namespace core::constant {

namespace {

class packetAdapter final : public PacketAdapter {
public:
    packetAdapter(UDPPacketPtr packet, MetadataPtr metadata)
        : packet_(std::move(packet)), metadata_(std::move(metadata)) {
        // One flow per client endpoint and inbound. The same address text from another listener,
        // or from a stream whose port number a datagram socket also holds, is another client: a
        // flow whose outbound stream came back to this core's own inbound from its key's port
        // would otherwise take its own datagrams back in and circle them there.
        auto addr = packet_->LocalAddr();
        if (!addr) return;
        std::string network = addr->Network(), in;
        if (network == "udp") network.clear();
        if (auto* inbound = dynamic_cast<const UDPPacketInAddr*>(packet_.get())) {
            if (net::AddrPtr at = inbound->InAddr()) in = at->String();
        }
        const std::string client = addr->String();
        const std::string_view parts[] = {client, network.empty() ? "" : "/", network,
                                          in.empty() ? "" : " in ", in};
        size_t size = 0;
        for (std::string_view part : parts) size += part.size();
        char* out = inline_;
        if (size > sizeof inline_) {
            long_.resize(size);
            out = long_.data();
        }
        for (std::string_view part : parts) out = std::copy(part.begin(), part.end(), out);
        size_ = size;
    }

    std::span<const uint8_t> Data() const override { return packet_->Data(); }
    void Drop() override { packet_->Drop(); }
    std::string_view Key() const override {
        return long_.empty() ? std::string_view(inline_, size_) : std::string_view(long_);
    }
    net::AddrPtr LocalAddr() const override { return packet_->LocalAddr(); }
    MetadataPtr Metadata() const override { return metadata_; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        return packet_->WriteBack(b, std::move(addr));
    }

private:
    UDPPacketPtr packet_;
    MetadataPtr metadata_;
    // An adapter is made per datagram: the key of a client and its inbound is kept inline, where
    // a string would take it to the heap. Only zoned IPv6 addresses need more room.
    char inline_[112];
    size_t size_ = 0;
    std::string long_;
};

}  // namespace

// Tunnels without a queue to wait on hand the packet on at once.
Task<void> Tunnel::ForwardUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) {
    HandleUDPPacket(std::move(packet), std::move(metadata));
    co_return;
}

Task<void> Tunnel::ForwardUDPIntake(UDPPacketPtr packet, const UDPIntake& intake) {
    MetadataPtr metadata = intake.make(intake.context, packet);
    co_await ForwardUDPPacket(std::move(packet), std::move(metadata));
}

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
    return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace core::constant
