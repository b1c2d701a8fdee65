#pragma once

// The VMess protocol: the request header (the AEAD form, or the legacy form keyed by the user's
// alter ids), the response header, and the body as chunks sealed with AES-128-GCM or
// ChaCha20-Poly1305, checked by FNV-1a under one AES-128-CFB stream (the legacy "aes-128-cfb"), or
// left in clear ("none"; "zero" drops the chunks too), with masked or authenticated lengths and
// random padding. UDP rides one stream per destination (one chunk per
// datagram), in the per-datagram address form, or as XUDP. Client and server share the chunk codec.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/extended.h"

namespace core::vmess {

using runtime::Task;

// "vmess: unsupported security type"; the constructor's error adds ": " and the name.
extern const Error ErrUnsupportedSecurity;
// "packetaddr: fqdn unsupported"
extern const Error ErrPacketAddrFqdn;

// The body security as the header's low nibble carries it.
enum class Security : uint8_t { Legacy = 1, AES128GCM = 3, Chacha20Poly1305 = 4, None = 5, Zero = 6 };

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

// The destination of Mux.Cool (and so of XUDP) sessions, and of the per-datagram address form.
inline constexpr std::string_view kMuxCoolHost = "v1.mux.cool";
inline constexpr std::string_view kPacketAddrHost = "sp.packet-addr.v2fly.arpa";

using Clock = std::function<std::chrono::system_clock::time_point()>;
using UUIDBytes = std::array<uint8_t, 16>;

// A user id with its command key.
struct ID {
    UUIDBytes uuid{};
    std::array<uint8_t, 16> cmdKey{};
};
ID NewID(const UUIDBytes& uuid);
// The alter ids derived from a primary id, in order.
std::vector<ID> NewAlterIDs(const ID& primary, uint16_t count);

// The security named by a client's `cipher` ("auto" is AES-128-GCM here).
Result<Security> ParseSecurity(std::string_view name);

struct ClientOptions {
    bool GlobalPadding = false;
    bool AuthenticatedLength = false;
    Clock Now;  // the request time stamps; the system clock when empty
};

class Client {
  public:
    // userId: a UUID, or any text (its name-based UUID); alterId 0 selects the AEAD header.
    static Result<std::shared_ptr<const Client>> New(std::string_view userId, std::string_view security,
                                                     int alterId, ClientOptions options);

    // A stream to dest over conn. Early: the header goes out with the first write; otherwise it is
    // written now (a write error fails the call). The stream owns conn.
    Task<Result<net::ConnPtr>> DialConn(net::ConnPtr conn, const net::SocksAddr& dest, bool early) const;
    // A datagram association to dest: one chunk per datagram.
    Task<Result<net::PacketConnPtr>> DialPacketConn(net::ConnPtr conn, const net::SocksAddr& dest,
                                                    bool early) const;
    // XUDP over a Mux.Cool session: datagrams to any destination, first to dest, under globalID.
    Task<Result<net::PacketConnPtr>> DialXUDPPacketConn(net::ConnPtr conn, const net::SocksAddr& dest,
                                                        const std::array<uint8_t, 8>& globalID,
                                                        bool early) const;

    Security GetSecurity() const { return security_; }
    bool Legacy() const { return !alterIDs_.empty(); }

  private:
    Task<Result<std::shared_ptr<net::Conn>>> dial(net::ConnPtr conn, uint8_t command,
                                                  const net::SocksAddr* dest, bool early) const;

    ID id_;
    std::vector<ID> alterIDs_;
    Security security_ = Security::AES128GCM;
    ClientOptions options_;
};
using ClientPtr = std::shared_ptr<const Client>;

// XUDP framing over any stream that already reaches the Mux.Cool endpoint.
net::PacketConnPtr NewXUDPConn(net::ConnPtr stream, const net::SocksAddr& dest,
                               const std::array<uint8_t, 8>& globalID);
// Datagrams that carry their own address (type 1 IPv4 or 2 IPv6, address, port, payload) over an
// association; the wrapper answers every destination and reports each reply's source.
net::PacketConnPtr NewPacketAddrConn(net::PacketConnPtr conn);

// One decoded request, as the server hands it on.
struct Request {
    uint8_t command = kCommandTCP;
    net::SocksAddr destination{netip::Addr(), 0};
    std::string user;  // the matched user's name
};

struct ServerUser {
    std::string name;
    UUIDBytes uuid{};
    int alterId = 0;
};

// The server side: users, the auth ids seen within the time window (a replayed request is refused)
// and, for users with alter ids, the table of legacy auth hashes. Shared by every connection.
class Service {
  public:
    // Fails for a negative or too large alter id.
    static Result<std::shared_ptr<Service>> New(std::vector<ServerUser> users, Clock now);

    // Reads and checks a request on conn. On success the stream carries the body (its first write
    // sends the response header); the stream owns conn. Any failure leaves conn to the caller and
    // has told the peer nothing.
    Task<Result<std::pair<Request, net::ConnPtr>>> ReadRequest(net::ConnPtr conn);

    // The window in which a request's time stamp is accepted, each way.
    static constexpr std::chrono::seconds kWindow{120};

  private:
    struct legacyEntry {
        size_t user;
        size_t id;
        int64_t timestamp;
    };
    struct authKey {
        size_t user;
        std::array<uint8_t, 16> aesKey;
    };
    // The user whose AEAD auth id this is (after the time and replay checks).
    std::optional<size_t> matchAEAD(const uint8_t authID[16], int64_t now);
    std::optional<legacyEntry> matchLegacy(const uint8_t hash[16], int64_t now);

    std::vector<ServerUser> users_;
    std::vector<std::vector<ID>> ids_;  // per user: the primary, then the alter ids
    std::vector<authKey> authKeys_;
    Clock now_;

    std::mutex mu_;
    std::unordered_map<std::string, int64_t> seen_;  // auth ids and legacy sessions, with their expiry
    int64_t nextSweep_ = 0;
    std::unordered_map<std::string, legacyEntry> legacy_;
    int64_t legacyBuilt_ = 0;
    bool anyLegacy_ = false;

    friend struct ServiceTestAccess;
};
using ServicePtr = std::shared_ptr<Service>;

// The datagrams of a UDP request (one chunk each), from and to the request's destination.
net::PacketConnPtr NewServerPacketConn(net::ConnPtr stream, const net::SocksAddr& destination);

// The XUDP session of a Mux request: its first destination, then a packet connection whose reads
// report each datagram's destination and whose writes carry the reply's source. Fails for any
// other Mux.Cool use.
Task<Result<std::pair<net::SocksAddr, net::PacketConnPtr>>> AcceptXUDP(net::ConnPtr stream);

// A Mux request's stream, told by its first frame: XUDP when that opens datagram session 0 (its
// first destination and packet connection), else the whole stream, nothing taken from it, for a
// Mux.Cool server.
struct MuxRequest {
    std::optional<std::pair<net::SocksAddr, net::PacketConnPtr>> xudp;
    net::ConnPtr muxCool;
};
Task<Result<MuxRequest>> AcceptMux(net::ConnPtr stream);

namespace detail::codec {

// The chained-HMAC key derivation of the AEAD header (32 bytes).
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);
// The encrypted auth id for a time stamp and 4 random bytes.
std::array<uint8_t, 16> CreateAuthID(const std::array<uint8_t, 16>& cmdKey, int64_t unixSeconds,
                                     const uint8_t rand4[4]);
// The sealed header: auth id, sealed length, nonce, sealed header.
std::vector<uint8_t> SealAEADHeader(const std::array<uint8_t, 16>& cmdKey, std::span<const uint8_t> header,
                                    int64_t unixSeconds);
uint32_t Fnv1a(std::span<const uint8_t> data);

}  // namespace detail::codec

}  // namespace core::vmess
