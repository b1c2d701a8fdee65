#pragma once

// The SOCKS5 wire format (RFC 1928, with the user-name and password sub-negotiation of RFC 1929):
// addresses, the server and client handshakes and the UDP datagram header. No sockets and no state:
// the caller owns the connection, sets its deadlines and closes it when a handshake fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/auth/auth.h"
#include "core/engine/constant/network.h"

namespace core::socks5 {

using constant::AddrType;
using runtime::Task;

// 1 + 1 + 255 + 2: ATYP, name length, the longest name, port.
inline constexpr size_t MaxAddrLen = 259;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDPAssociate = 3;

inline constexpr uint8_t AuthNone = 0;
inline constexpr uint8_t AuthUserPass = 2;

// A reply code used as an error: "SOCKS error: <code>". Two errors with the same code are the same
// error for errors::Is.
class Error final : public errors::ErrorNode {
  public:
    explicit Error(uint8_t code) : code_(code) {}
    std::string Message() const override;
    bool Is(const errors::ErrorNode& target) const override;
    uint8_t Code() const { return code_; }

  private:
    uint8_t code_;
};

extern const core::Error ErrCommandNotSupported;  // Error 7
extern const core::Error ErrAddressNotSupported;  // Error 8

extern const core::Error ErrAuth;                // "auth failed"
extern const core::Error ErrVersion;             // "SOCKS version error"
extern const core::Error ErrNeedAuth;            // "SOCKS need auth"
extern const core::Error ErrRejectedUserPass;    // "rejected username/password"
extern const core::Error ErrShortBuffer;         // "short buffer"
extern const core::Error ErrCredentialsTooLong;  // a name or password the length byte cannot hold
extern const core::Error ErrInsufficientLength;  // "insufficient length of packet"
extern const core::Error ErrReservedNotZero;     // "reserved fields should be zero"
extern const core::Error ErrFragmented;          // "discarding fragmented payload"
extern const core::Error ErrUDPHeader;           // "failed to read UDP header"
extern const core::Error ErrInvalidAddress;      // "address is invalid"

// One SOCKS5 address exactly as on the wire: ATYP, the address, the port (big-endian). Empty means
// no address. The bytes are kept as given; the accessors never read past them.
class Addr {
  public:
    Addr() = default;
    explicit Addr(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

    std::span<const uint8_t> Bytes() const { return bytes_; }
    size_t Size() const { return bytes_.size(); }
    bool Empty() const { return bytes_.empty(); }
    // host:port, the host in brackets when it holds a colon; ":" for a malformed address.
    std::string String() const;
    // The UDP address of an IPv4 or IPv6 address; null for a domain name or anything else.
    net::AddrPtr UDPAddr() const;

    friend bool operator==(const Addr&, const Addr&) = default;

  private:
    std::vector<uint8_t> bytes_;
};

// Client credentials; each part is at most 255 bytes.
struct SocksUser {
    std::string Username;
    std::string Password;
};

struct ReadAddrResult {
    std::span<uint8_t> addr;  // a view of the caller's buffer; the bytes read so far on error
    core::Error err;
};
// Reads one address into buf, which must hold MaxAddrLen bytes.
Task<ReadAddrResult> ReadAddr(net::Conn& r, std::span<uint8_t> buf);

struct AddrResult {
    Addr addr;  // the bytes read so far on error
    core::Error err;
};
// Reads one address into storage of its own exact size.
Task<AddrResult> ReadAddr0(net::Conn& r);

// Reads exactly one byte.
Task<Result<uint8_t>> ReadByte(net::Conn& r);

// The complete address that b starts with, as a view of b; empty when there is none.
std::span<const uint8_t> SplitAddr(std::span<const uint8_t> b);

// "host:port" to an address; empty when the text does not split, the name is longer than 255 bytes
// or the port is not decimal 0-65535.
Addr ParseAddr(std::string_view s);
// A network address to a SOCKS5 one; empty when there is none or it cannot be expressed.
Addr ParseAddrToSocksAddr(const net::AddrPtr& addr);
// ATYP 1 for a plain IPv4 address, ATYP 4 with the 16 bytes for every other value.
Addr AddrFromStdAddrPort(const netip::AddrPort& ap);

struct ServerHandshakeResult {
    Addr addr;            // the target
    uint8_t command = 0;  // 0 when the request was not read
    std::string user;     // empty without authentication
    core::Error err;
};
// The server side of one handshake: greeting, authentication, request, and the success reply for
// CONNECT and UDP ASSOCIATE (sent before the target is dialled). No failure reply is ever sent: on
// an error the caller closes the connection. A null authenticator means no authentication.
Task<ServerHandshakeResult> ServerHandshake(net::Conn& rw, auth::AuthenticatorPtr authenticator);

// The client side: offers exactly one method (user name and password when user is given), sends
// the request and gives the server's bound address; a reply other than success is its Error.
Task<Result<Addr>> ClientHandshake(net::Conn& rw, Addr addr, uint8_t command, std::optional<SocksUser> user);

struct UDPPacket {
    Addr addr;
    std::span<const uint8_t> payload;  // a view of the datagram
    core::Error err;
};
UDPPacket DecodeUDPPacket(std::span<const uint8_t> packet);
// The same with the address as a view of the datagram too, for a reader that copies it only when
// it needs it.
struct UDPPacketView {
    std::span<const uint8_t> addr;
    std::span<const uint8_t> payload;
    core::Error err;
};
UDPPacketView ViewUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload);

}  // namespace core::socks5
