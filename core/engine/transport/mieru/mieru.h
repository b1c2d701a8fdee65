#pragma once

// The mieru protocol, client and server: keys derived from the user's password and the time,
// XChaCha20-Poly1305 segments with padding, sessions multiplexed on a TCP or UDP underlay, the SOCKS5-shaped
// request each session starts with, the packet-over-stream framing of UDP associations, and the
// traffic pattern in its Base64 text form. README.md says what is covered.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/constant/conn.h"
#include "core/engine/constant/listener.h"

namespace core::mieru {

using runtime::ContextPtr;
using runtime::Task;
using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 24>;

inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
// Keys change every two minutes; a peer takes the slots before and after its own too.
inline constexpr int64_t kKeySlotSeconds = 120;
inline constexpr int kKeyIterations = 64;
// The most payload one data segment carries; what a peer declares is bounded by its 16-bit field.
inline constexpr size_t kMaxSegmentPayload = 32768;
// The largest datagram of the packet-over-stream framing.
inline constexpr size_t kMaxPacketSize = 65535;

// ---- keys and cipher

// SHA-256 of the password, a zero byte and the user name.
Key HashPassword(std::string_view password, std::string_view username);
// SHA-256 of the time slot nearest to unixSeconds, as 8 bytes big-endian seconds.
Key TimeSalt(int64_t unixSeconds);
// PBKDF2-HMAC-SHA256 of the hashed password with the salt.
Key DeriveKey(const Key& hashedPassword, const Key& salt);
// The keys of the slots before, at and after unixSeconds, in that order.
std::array<Key, 3> KeysAround(const Key& hashedPassword, int64_t unixSeconds);

// The last 4 nonce bytes name the user without giving the name away: the start of SHA-256 of the
// name and the first 16 nonce bytes.
void PutUserHint(std::string_view username, Nonce& nonce);
bool MatchesUserHint(std::string_view username, const Nonce& nonce);

// XChaCha20-Poly1305 with an implicit nonce: the nonce goes on the wire once, before the first
// segment of a direction, and steps by one after every seal or open.
class BlockCipher {
  public:
    BlockCipher() = default;
    BlockCipher(const Key& key, const Nonce& nonce) : key_(key), nonce_(nonce) {}
    // Writes in.size() + 16 bytes to out; in and out may be the same memory.
    void Seal(std::span<const uint8_t> in, uint8_t* out);
    // Opens in (ciphertext and tag) into out; false, the nonce unchanged, when it does not verify.
    bool Open(std::span<const uint8_t> in, uint8_t* out);
    const Nonce& CurrentNonce() const { return nonce_; }

  private:
    void step();
    Key key_{};
    Nonce nonce_{};
};

// ---- segments

enum ProtocolType : uint8_t {
    closeConnRequest = 0,
    closeConnResponse = 1,
    openSessionRequest = 2,
    openSessionResponse = 3,
    closeSessionRequest = 4,
    closeSessionResponse = 5,
    dataClientToServer = 6,
    dataServerToClient = 7,
    ackClientToServer = 8,
    ackServerToClient = 9,
};
bool IsSessionProtocol(uint8_t p);  // open and close of sessions
bool IsDataProtocol(uint8_t p);     // data and acks
// Whether segments of protocol p may come from a client (false: from a server): opens, data and
// acks go one way each, closes either way.
bool AllowedFrom(uint8_t p, bool fromClient);

// The 32 bytes in front of every segment. Session segments: type, unused, timestamp (4), session
// (4), sequence (4), status, payload length (2), suffix length. Data segments: type, unused,
// timestamp, session, sequence, unacknowledged sequence (4), window (2), fragment, prefix length,
// payload length (2), suffix length. Big-endian; the rest is zero.
struct Metadata {
    uint8_t Protocol = 0;
    uint32_t Timestamp = 0;  // minutes since the epoch
    uint32_t SessionID = 0;
    uint32_t Seq = 0;
    uint8_t StatusCode = 0;  // session segments
    uint32_t UnAckSeq = 0;   // data segments
    uint16_t WindowSize = 0;
    uint8_t Fragment = 0;
    uint8_t PrefixLen = 0;
    uint16_t PayloadLen = 0;
    uint8_t SuffixLen = 0;
    friend bool operator==(const Metadata&, const Metadata&) = default;
};
std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m);
// Fails with "unknown protocol type %d", or "session segment has prefix padding" for a session
// segment that names any.
Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b);
uint32_t NowMinutes();
// Timestamps further than this from the receiver's clock are refused.
inline constexpr uint32_t kMaxTimestampSkewMinutes = 3;

// ---- traffic pattern

enum class NonceType : int32_t { Default = 0, Printable = 1, PrintableSubset = 2, Fixed = 3 };
struct TCPFragment {
    bool Enable = false;
    int32_t MaxSleepMs = 0;
    friend bool operator==(const TCPFragment&, const TCPFragment&) = default;
};
struct NoncePattern {
    NonceType Type = NonceType::Default;
    bool ApplyToAllUDPPacket = false;
    std::optional<int32_t> MinLen, MaxLen;
    std::vector<std::string> CustomHexStrings;
    friend bool operator==(const NoncePattern&, const NoncePattern&) = default;
};
// The encoded message: seed (1), unlock all (2), TCP fragment (3: enable 1, max sleep 2), nonce
// (4: type 1, all UDP packets 2, min length 3, max length 4, custom hex strings 5), in protocol
// buffers' wire format.
struct TrafficPattern {
    std::optional<int32_t> Seed;
    bool UnlockAll = false;
    std::optional<TCPFragment> Fragment;
    std::optional<NoncePattern> NonceRule;
    friend bool operator==(const TrafficPattern&, const TrafficPattern&) = default;
};
// The text form: standard Base64 of the message. The empty text is the empty pattern.
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
std::string EncodeTrafficPattern(const TrafficPattern& p);
// Decodes the message bytes (the fuzzer's entry).
Result<TrafficPattern> UnmarshalTrafficPattern(std::span<const uint8_t> b);
Error ValidateTrafficPattern(const TrafficPattern& p);
// Both steps on a text: "failed to decode traffic pattern %q: %w" or "invalid traffic pattern %q: %w".
Error CheckTrafficPatternText(std::string_view text);
// A fresh nonce shaped by the pattern's nonce rule.
Nonce NewNonce(const TrafficPattern& p);

// ---- configuration

enum class TransportProtocol { TCP, UDP };
enum class MultiplexingLevel { Default, Off, Low, Middle, High };
enum class HandshakeMode { Default, Standard, NoWait };
// "MULTIPLEXING_DEFAULT", ... "MULTIPLEXING_HIGH"; "HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD",
// "HANDSHAKE_NO_WAIT". Unknown names give nullopt.
std::optional<MultiplexingLevel> ParseMultiplexingLevel(std::string_view name);
std::optional<HandshakeMode> ParseHandshakeMode(std::string_view name);
// How many sessions one underlay carries at most.
size_t MaxSessionsPerUnderlay(MultiplexingLevel level);

struct PortBinding {
    int Port = 0;
    std::string PortRange;  // "begin-end" instead of Port
    TransportProtocol Protocol = TransportProtocol::TCP;
};
// The two ends of "begin-end"; "invalid port range %q" when it is not that.
Result<std::pair<int, int>> ParsePortRange(std::string_view text);

struct User {
    std::string Name;
    std::string Password;
};

struct ServerEndpoint {
    std::string IPAddress;  // one of the two
    std::string DomainName;
    std::vector<PortBinding> PortBindings;
};

struct ClientProfile {
    std::string ProfileName;
    User Credential;
    std::vector<ServerEndpoint> Servers;
    std::optional<MultiplexingLevel> Multiplexing;
    std::optional<HandshakeMode> Handshake;
    std::optional<TrafficPattern> Pattern;
};

using PacketDialFunc = std::function<Task<Result<net::PacketConnPtr>>(ContextPtr ctx, std::string network,
                                                                      std::string laddr, std::string raddr)>;
using ResolveFunc = std::function<Task<Result<std::vector<netip::Addr>>>(ContextPtr ctx, std::string host)>;

struct ClientConfig {
    ClientProfile Profile;
    // The dialer gets the server's domain name as it is, instead of an address the resolver found.
    bool DialerDNSBypass = false;
    constant::DialerPtr Dialer;
    PacketDialFunc PacketDialer;  // for the UDP transport
    ResolveFunc Resolver;
};

// A destination as the request carries it.
struct NetAddrSpec {
    std::string FQDN;
    netip::Addr IP;
    uint16_t Port = 0;
    std::string Net = "tcp";     // "tcp", "udp"
    std::string String() const;  // host:port
};

// ---- client

class Client {
  public:
    virtual ~Client() = default;
    // "client config is invalid: %s" for a profile without a user, a server or a port.
    virtual Error Store(ClientConfig config) = 0;
    virtual Result<ClientConfig> Load() const = 0;
    // "no client config is stored", "no dialer is set", "no packet dialer is set".
    virtual Error Start() = 0;
    virtual Error Stop() = 0;
    // Resolves once every underlay Stop closed has ended.
    virtual Task<void> Wait() = 0;
    virtual bool IsRunning() const = 0;
    // A session to target: TCP for Net "tcp", a UDP association (carry it in a PacketOverStream)
    // for Net "udp". "client is not running" when stopped.
    virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, NetAddrSpec target) = 0;
};
std::shared_ptr<Client> NewClient();

// ---- server

struct ServerConfig {
    std::vector<PortBinding> PortBindings;
    std::vector<User> Users;
    TrafficPattern Pattern;
    bool UserHintIsMandatory = false;
    std::string ListenHost;  // the host of every binding; empty: all addresses
    std::shared_ptr<constant::InboundListenConfig> StreamListenerFactory;
    std::shared_ptr<constant::InboundListenConfig> PacketListenerFactory;
};

inline constexpr uint8_t kCmdConnect = 1, kCmdBind = 2, kCmdUDPAssociate = 3;

// The request a session starts with: version 5, command, a zero byte, a SOCKS5 address.
struct Request {
    uint8_t Command = 0;
    NetAddrSpec Target;
};
// The request's bytes; reading them back ("invalid socks version %d", the address reader's errors).
std::vector<uint8_t> EncodeRequest(const Request& r);
Task<Result<Request>> ReadRequest(net::Conn& c);

struct AcceptedConn {
    net::ConnPtr Conn;
    std::string UserName;  // the user the underlay was keyed with
    Request Req;
};

class Server {
  public:
    virtual ~Server() = default;
    // "server config is invalid: %s" for no users, no bindings, or an empty user name or password.
    virtual Error Store(ServerConfig config) = 0;
    // Listens on every binding (TCP listeners, UDP sockets); the listen errors.
    virtual Error Start() = 0;
    virtual Error Stop() = 0;
    // Resolves once every underlay Stop closed has ended.
    virtual Task<void> Wait() = 0;
    virtual bool IsRunning() const = 0;
    // The next session whose request was read; an error once stopped.
    virtual Task<Result<AcceptedConn>> Accept() = 0;
    virtual std::vector<net::AddrPtr> Addrs() const = 0;
};
std::shared_ptr<Server> NewServer();

// ---- UDP associations on a session

// Datagrams on a stream: 0x00, the length (2 bytes big-endian), the datagram, 0xFF. Reads give
// every datagram with the stream's remote address; a broken frame marker is an error of that read.
class PacketOverStream final : public net::PacketConn {
  public:
    explicit PacketOverStream(net::ConnPtr stream) : stream_(std::move(stream)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    // "packet length %d is larger than maximum length 65535".
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override { return stream_->Close(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    const net::ConnPtr& Stream() const { return stream_; }

  private:
    net::ConnPtr stream_;
};

// The client end of a UDP association: each datagram in a SOCKS5 UDP header naming its peer.
class UDPAssociation final : public net::PacketConn {
  public:
    explicit UDPAssociation(std::shared_ptr<PacketOverStream> pc) : pc_(std::move(pc)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override { return pc_->Close(); }
    net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }

  private:
    std::shared_ptr<PacketOverStream> pc_;
};

}  // namespace core::mieru
