#pragma once

// Shadowsocks by method name, client and server, for the "none", AEAD and 2022 editions: the
// client dials a target through a connection to the server (the request at once or with the first
// write) and sends datagrams; the service takes accepted connections and received datagrams,
// checks them and hands the decrypted streams and packets with their targets to a handler. The
// 2022 edition adds its headers, the time window, the replay filters and multi-user keys.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::ssmethod {

using runtime::Task;

// Unix seconds; null means the system clock.
using Clock = std::function<int64_t()>;

extern const Error ErrBadTimestamp;    // "bad timestamp"
extern const Error ErrBadHeaderType;   // "bad header type"
extern const Error ErrSaltNotUnique;   // "salt not unique"
extern const Error ErrBadRequestSalt;  // "bad request salt"
extern const Error ErrPacketReplayed;  // "packet id replayed"
extern const Error ErrInvalidHeader;   // "invalid header"
extern const Error ErrUserNotFound;    // "user not found"

struct MethodOptions {
    std::string Password;
    Clock Now;
};

class Method {
  public:
    virtual ~Method() = default;
    // Sends the request for destination at once (its failure is returned).
    virtual Task<Result<net::ConnPtr>> DialConn(net::ConnPtr conn, socks5::Addr destination) const = 0;
    // Sends the request with the first write.
    virtual net::ConnPtr DialEarlyConn(net::ConnPtr conn, socks5::Addr destination) const = 0;
    // Datagrams to and from the server through pc; WriteTo's address is the datagram's target
    // (a SocksAddr or an IP address), ReadFrom gives the source the server names.
    virtual net::EnhancePacketConnPtr DialPacketConn(net::EnhancePacketConnPtr pc,
                                                     net::AddrPtr server) const = 0;
};
using MethodPtr = std::shared_ptr<const Method>;

// "none", the AEAD, 2022 and stream-cipher methods by their lower-case names; "unknown method: <name>"
// for any other name (and for the AEADs not built).
Result<MethodPtr> CreateMethod(std::string_view method, MethodOptions options);
// Whether NewService serves the name: "none", the AEAD and the 2022 methods.
bool IsKnownMethod(std::string_view method);

// A SOCKS address as a network address: an IP address for IPv4 and IPv6, a SocksAddr for a name.
net::AddrPtr ToNetAddr(const socks5::Addr& a);

// Sends replies of one client's datagrams, encrypted for that client.
class PacketReplier {
  public:
    virtual ~PacketReplier() = default;
    virtual Task<net::IoResult> WriteBack(std::span<const uint8_t> payload, const socks5::Addr& from) = 0;
    // The local address of the socket the datagrams came in on; null when unknown.
    virtual net::AddrPtr InAddr() const { return nullptr; }
};
using PacketReplierPtr = std::shared_ptr<PacketReplier>;

class ServiceHandler {
  public:
    virtual ~ServiceHandler() = default;
    // A decrypted stream with its target; user names the 2022 user (empty otherwise). The handler
    // owns the connection.
    virtual Task<void> NewConnection(net::ConnPtr conn, socks5::Addr destination, net::AddrPtr source,
                                     std::string user) = 0;
    // One decrypted datagram (the buffer holds the payload only) with its target.
    virtual void NewPacket(buf::Buffer payload, socks5::Addr destination, net::AddrPtr source,
                           std::string user, PacketReplierPtr reply) = 0;
};
using ServiceHandlerPtr = std::shared_ptr<ServiceHandler>;

struct ServiceUser {
    std::string Name;
    std::string Password;  // the user's key, base64 (2022 edition)
};

class Service {
  public:
    virtual ~Service() = default;
    // Reads and checks the client's request and hands the stream on. A request that fails any
    // check gets the same treatment whichever check it was: the connection is read and dropped
    // until the client closes it (or the read deadline passes), then closed, and the error is
    // returned.
    virtual Task<Error> NewConnection(net::ConnPtr conn, net::AddrPtr source) = 0;
    // One datagram received on socket from source; the buffer holds the datagram. A datagram that
    // fails a check is dropped and its error returned.
    virtual Error NewPacket(net::PacketConnPtr socket, buf::Buffer packet, net::AddrPtr source) = 0;
    // Room the datagram buffers should leave in front of the data (none needed).
    virtual size_t FrontHeadroom() const { return 0; }
};
using ServicePtr = std::shared_ptr<Service>;

// users only for the 2022 edition with AES (the identity headers).
Result<ServicePtr> NewService(std::string_view method, std::string password, std::vector<ServiceUser> users,
                              Clock now, ServiceHandlerPtr handler);

// What a refused connection gets: its input is read and dropped until the client closes it or
// the deadline passes; then it is closed.
Task<void> DrainAndClose(net::ConnPtr conn);

}  // namespace core::ssmethod
