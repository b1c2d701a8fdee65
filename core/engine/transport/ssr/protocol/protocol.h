#pragma once

// The ShadowsocksR protocols: the top layer of a ShadowsocksR stream, above the stream cipher. Each
// authenticates the client in its first packet and frames the payload into checksummed packets with
// random padding; "origin" adds nothing. `Conn` and `PacketConn` turn a protocol's buffer codec into
// a stream and a datagram connection.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/extended.h"

namespace core::ssr::protocol {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// One per proxy, read-only after PickProtocol.
struct Base {
    Bytes Key;
    int Overhead = 0;  // the obfuscation's; PickProtocol adds the protocol's own
    std::string Param;
};

// The proxy's instance makes a fresh value per stream (StreamConn) and per association
// (PacketConn); Encode touches only the send side of a value and Decode only the receive side, so
// a reader and a writer may share one. The datagram codecs keep no state.
class Protocol {
  public:
    virtual ~Protocol() = default;
    // Consumes the complete frames at the front of src and appends their payload to dst.
    virtual Error Decode(Bytes& dst, Bytes& src) = 0;
    // The payload of one datagram, a view inside it.
    virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) const = 0;
    virtual Error Encode(Bytes& buf, ByteView data) = 0;
    virtual Error EncodePacket(Bytes& buf, ByteView data) const = 0;
    virtual net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const = 0;
    // iv: the stream cipher's write IV (empty without a cipher).
    virtual net::ConnPtr StreamConn(net::ConnPtr c, Bytes iv) const = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// "protocol %s not supported" for a name not in the registry (matched exactly).
Result<ProtocolPtr> PickProtocol(std::string_view name, Base base);

// The stream of a protocol value: one encoded write per Write; a Read waits until a frame is whole.
net::ConnPtr NewConn(net::ConnPtr inner, ProtocolPtr value);
net::EnhancePacketConnPtr NewPacketConn(net::EnhancePacketConnPtr inner,
                                        std::shared_ptr<const Protocol> value);

// The size of the first chunk, by the SOCKS address at the stream's start, that goes into the
// authentication packet.
size_t getDataLength(ByteView data);

}  // namespace core::ssr::protocol
