#include "core/engine/common/runtime/await.h"
#include "core/engine/constant/tunnel.h"

namespace core::constant {

namespace {

class packetAdapter final : public PacketAdapter {
public:
    packetAdapter(UDPPacketPtr packet, MetadataPtr metadata)
        : packet_(std::move(packet)), metadata_(std::move(metadata)) {
        auto addr = packet_->LocalAddr();
        key_ = addr ? addr->String() : std::string();
    }

    std::span<const uint8_t> Data() const override { return packet_->Data(); }
    void Drop() override { packet_->Drop(); }
    std::string Key() const override { return key_; }
    net::AddrPtr LocalAddr() const override { return packet_->LocalAddr(); }
    MetadataPtr Metadata() const override { return metadata_; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        return packet_->WriteBack(b, std::move(addr));
    }

private:
    UDPPacketPtr packet_;
    MetadataPtr metadata_;
    std::string key_;
};

}  // namespace

// Tunnels without a queue to wait on hand the packet on at once.
Task<void> Tunnel::ForwardUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) {
    HandleUDPPacket(std::move(packet), std::move(metadata));
    co_return;
}

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
    return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace core::constant
