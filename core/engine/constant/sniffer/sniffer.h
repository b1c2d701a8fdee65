#pragma once

// Domain sniffers: read a host name from the first bytes of a flow.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/engine/constant/network.h"
#include "core/engine/constant/tunnel.h"

namespace core::constant::sniffer {

class Sniffer {
public:
    virtual ~Sniffer() = default;
    // "tls", "http" or "quic".
    virtual std::string Protocol() const = 0;
    virtual Result<std::string> SniffData(std::span<const uint8_t> data) const = 0;
    virtual NetWork SupportNetwork() const = 0;
    virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// Records a found host in the metadata.
using ReplaceDomain = std::function<void(Metadata& metadata, const std::string& host)>;

// A sniffer that needs several datagrams: it wraps a UDP flow's sender to see its first packets.
class MultiPacketSniffer {
public:
    virtual ~MultiPacketSniffer() = default;
    virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace core::constant::sniffer
