#pragma once

// The VLESS wire format: the request header a client puts in front of its first bytes (version,
// user id, add-ons, command, destination), the two-byte response in front of the server's first
// bytes, and the length-prefixed datagrams of a UDP request. Client and server sides share it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/extended.h"

namespace core::vless {

using runtime::Task;

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrDomain = 2;
inline constexpr uint8_t kAddrIPv6 = 3;

extern const Error ErrUnexpectedResponseVersion;  // "unexpected response version"
extern const Error ErrShortBuffer;                // "short buffer"
extern const Error ErrAddonsTooLong;              // "vless: addons longer than 255 bytes"

using UUIDBytes = std::array<uint8_t, 16>;

// The request add-ons (a protocol-buffers message: 1 flow, string; 2 seed, bytes).
struct Addons {
    std::string Flow;
    std::string Seed;
    const std::string& GetFlow() const { return Flow; }
    const std::string& GetSeed() const { return Seed; }
};
std::vector<uint8_t> EncodeAddons(const Addons& a);
// Unknown fields are skipped; a truncated or malformed message fails.
Result<Addons> DecodeAddons(std::span<const uint8_t> in);

// The destination of one request.
struct DstAddr {
    bool UDP = false;
    uint8_t AddrType = kAddrDomain;
    std::vector<uint8_t> Addr;  // IPv4: 4 bytes; IPv6: 16; domain: length byte and name
    uint16_t Port = 0;
    bool Mux = false;  // command 3: no port, no address
};

// One per configured proxy; immutable.
class Client {
  public:
    Client(const UUIDBytes& uuid, std::shared_ptr<const Addons> addons)
        : uuid_(uuid), addons_(std::move(addons)) {}
    // A stream whose first write carries the request and whose first read takes the response.
    // With the Vision flow, Vision's stream over it, leaving the secure layer of stream.
    Result<net::ConnPtr> StreamConn(net::ConnPtr stream, DstAddr dst) const;
    // Datagrams over a stream made by StreamConn for a UDP request; every one is reported from rAddr.
    net::PacketConnPtr PacketConn(net::ConnPtr stream, net::AddrPtr rAddr) const;

    const UUIDBytes& UUID() const { return uuid_; }
    const std::shared_ptr<const Addons>& GetAddons() const { return addons_; }

  private:
    UUIDBytes uuid_;
    std::shared_ptr<const Addons> addons_;
};

// The request's bytes in front of payload.
Result<std::vector<uint8_t>> EncodeRequest(const UUIDBytes& uuid, const Addons* addons, const DstAddr& dst,
                                           std::span<const uint8_t> payload);

// One request as a server reads it.
struct Request {
    uint8_t version = 0;
    UUIDBytes uuid{};
    Addons addons;
    uint8_t command = kCommandTCP;
    net::SocksAddr destination{netip::Addr(), 0};  // unset for the mux command
};

// Reads the request header from the stream, exactly up to the payload. Fails with "unknown
// version: N" (nothing more read), a read error, an add-ons decoding error, or "vless: bad address
// type N".
Task<Result<Request>> ReadRequest(net::Conn& r);

// The server's side of a stream after the request: its first write carries the response header.
net::ConnPtr NewServerConn(net::ConnPtr stream);
// The datagrams of a UDP request, all from and to destination.
net::PacketConnPtr NewServerPacketConn(net::ConnPtr serverConn, const net::SocksAddr& destination);

}  // namespace core::vless
