#pragma once

// What both TUIC versions share: the relay mode, the shared error values, the address form of their
// commands (version 5 adds the type 0xFF, "none", with no port) and a reader over the bytes of one
// datagram or stream prefix.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::tuic_types {

// 0: each UDP packet on a unidirectional stream of its own; anything else: QUIC datagrams.
using UdpRelayMode = uint8_t;
inline constexpr UdpRelayMode QUIC = 0;
inline constexpr UdpRelayMode NATIVE = 1;

extern const Error ClientClosed;        // "tuic: client closed"
extern const Error TooManyOpenStreams;  // "tuic: too many open streams"
// A host name of more than 255 bytes, which the address form cannot carry.
extern const Error ErrHostTooLong;  // "tuic: host name longer than 255 bytes"

// Reads from a byte span; a read past its end fails with ErrUnexpectedEOF (ErrEOF when nothing at all
// was left).
class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
    Error ReadByte(uint8_t& b);
    Error ReadFull(std::span<uint8_t> out);
    Error ReadU16(uint16_t& v);
    Error ReadU32(uint32_t& v);
    size_t Consumed() const { return pos_; }
    size_t Remaining() const { return data_.size() - pos_; }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);

inline constexpr uint8_t AtypDomainName = 0x00;
inline constexpr uint8_t AtypIPv4 = 0x01;
inline constexpr uint8_t AtypIPv6 = 0x02;
inline constexpr uint8_t AtypNone = 0xff;  // version 5 only

struct Address {
    uint8_t TYPE = AtypNone;
    std::vector<uint8_t> ADDR;  // a domain's length byte and name; 4 or 16 address bytes
    uint16_t PORT = 0;

    // ADDR length + 3, whatever the type (a "none" address is one byte on the wire).
    size_t BytesLen() const { return ADDR.size() + 3; }
    size_t WireLen(bool noneHasNoPort) const {
        return noneHasNoPort && TYPE == AtypNone ? 1 : ADDR.size() + 3;
    }
    void WriteTo(std::vector<uint8_t>& out, bool noneHasNoPort) const;
    std::string String() const;
    // The SOCKS5 form: type (domain 0x03, IPv4 0x01, IPv6 0x04, 0x00 otherwise), ADDR, port.
    std::vector<uint8_t> SocksAddr() const;
    // The ADDR bytes as an IP address with PORT; invalid for a domain.
    netip::AddrPort UDPAddr() const;
};

// noneHasNoPort: version 5, where the type 0xFF is followed by nothing.
Result<Address> ReadAddress(ByteReader& r, bool noneHasNoPort);
// The same from a stream, reading no byte past the address.
runtime::Task<Result<Address>> ReadStreamAddress(net::Conn& c, bool noneHasNoPort);
// From a connection's destination: its host name as a domain (an empty host as well, when there is
// no IP either), else its IP. Fails for a host name over 255 bytes.
Result<Address> NewAddress(const constant::Metadata& metadata);
// invalidAsEmptyIPv6: version 4, where an invalid IP gives type IPv6 with no address bytes.
Address NewAddressAddrPort(const netip::AddrPort& ap, bool invalidAsEmptyIPv6 = false);
Result<Address> NewAddressNetAddr(const net::Addr& addr, bool invalidAsEmptyIPv6 = false);

// The helpers of both versions' commands: the head's two bytes; "error command type: %s" for a head
// of another command; a body cut short is an unexpected end even where nothing of it was there.
void WriteHead(uint8_t ver, uint8_t type, std::vector<uint8_t>& out);
Error CheckType(uint8_t type, uint8_t want, std::string (*name)(uint8_t));
Error BodyErr(Error err);

// "UnknowCommand: %#x" for a type outside names.
std::string CommandName(uint8_t type, std::span<const char* const> names, bool hasResponse);

}  // namespace core::tuic_types

namespace core::tuic_types {

// What the inbound gives a server: a relayed TCP connection with its SOCKS5 target, and a UDP packet
// with its SOCKS5 target, each with the additions that tag its metadata (the inbound user). The TCP
// handler takes the stream over and returns once its target is reached, or with the error when it
// is not (version 4 answers the client with it).
using HandleTcpFn =
    std::function<runtime::Task<Error>(net::ConnPtr, socks5::Addr, std::vector<inbound::Addition>)>;
using HandleUdpFn =
    std::function<runtime::Task<Error>(socks5::Addr, constant::UDPPacketPtr, std::vector<inbound::Addition>)>;

// The per-connection handler of one protocol version on a server.
class ServerHandler {
  public:
    virtual ~ServerHandler() = default;
    virtual bool AuthOk() const = 0;
    virtual runtime::Task<Error> HandleMessage(std::span<const uint8_t> datagram) = 0;
    // A bidirectional stream, its first byte peeked only.
    virtual runtime::Task<Error> HandleStream(net::BufferedConnPtr conn) = 0;
    virtual void HandleTimeout() = 0;
    // The whole content of a unidirectional stream.
    virtual runtime::Task<Error> HandleUniStream(std::span<const uint8_t> content) = 0;
};

}  // namespace core::tuic_types
