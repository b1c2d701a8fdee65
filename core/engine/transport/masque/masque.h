#pragma once

// MASQUE client pieces: the TLS identity a MASQUE server expects (a throw-away self-signed client
// certificate around the enrolled ECDSA key, the server trusted by its one pinned ECDSA key), and the
// TCP-only mode's client, which carries each TCP connection as a classic HTTP/3 CONNECT stream on one
// shared QUIC connection, and the CONNECT-IP tunnel of whole IP packets: over HTTP/2 as DATAGRAM
// capsules in a CONNECT stream's bodies, over HTTP/3 as HTTP datagrams on a small HTTP/3 layer of
// our own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/transport/http2/http2.h"

struct evp_pkey_st;

namespace core::http3 {
class ClientConn;
}

namespace core::masque {

using runtime::ContextPtr;
using runtime::Task;

// An EC key held by libcrypto (the client's private key, or the server's pinned public key).
struct ECKey {
    std::shared_ptr<evp_pkey_st> key;
};

// The client's key from standard Base64 of its SEC 1 DER: "failed to decode private key: %v",
// "failed to parse private key: %v".
Result<ECKey> ParsePrivateKey(std::string_view base64);
// The server's key from standard Base64 of its PKIX DER: "failed to decode public key: %v",
// "failed to parse public key: %v", "failed to assert public key as ECDSA".
Result<ECKey> ParsePublicKey(std::string_view base64);

// A self-signed certificate of the key, serial 0, empty names, valid for 24 hours from now: the chain
// of its one DER certificate.
Result<std::vector<std::vector<uint8_t>>> GenerateCert(const ECKey& privateKey);

// The server-key check: every certificate must carry the pinned key. The failures of all of them,
// joined.
Error VerifyPinned(const ECKey& pinned, const std::vector<std::vector<uint8_t>>& chain);

// The client TLS settings: the generated certificate with the key, the server name, ALPN "h3", no
// chain or name check, and the pinning check unless insecure. "failed to generate cert: %v".
Result<quic::TlsConfig> PrepareTlsConfig(const ECKey& privateKey, const ECKey& peerPublicKey, std::string sni,
                                         bool insecure);

// ---- TCP over HTTP/3 CONNECT ----------------------------------------------------------------------

using DialFunc = std::function<Task<Result<quic::ConnectionPtr>>(ContextPtr ctx)>;

class L4Client : public std::enable_shared_from_this<L4Client> {
  public:
    // A stream to address (host:port) through the shared connection, dialled when there is none; a
    // stream that cannot be opened drops that connection. "CONNECT rejected with status %d" for an
    // answer other than 2xx, which leaves the connection as it is.
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address);
    // Drops and closes the shared connection; the next request dials anew while runCtx lives.
    Error Close();

  private:
    friend std::shared_ptr<L4Client> NewL4Client(DialFunc dial, ContextPtr runCtx);
    Task<Result<std::shared_ptr<http3::ClientConn>>> dialConn(ContextPtr ctx);
    Error closeConn(const std::shared_ptr<http3::ClientConn>& conn);

    DialFunc dialFn_;
    ContextPtr runCtx_;
    std::mutex mu_;  // guards clientConn_ and dialing_; never held across a wait
    std::shared_ptr<http3::ClientConn> clientConn_;
    std::optional<runtime::Signal> dialing_;  // set while one task dials; the others wait for it
};

std::shared_ptr<L4Client> NewL4Client(DialFunc dial, ContextPtr runCtx);

// ---- CONNECT-IP --------------------------------------------------------------------------------

// A tunnel of whole IP packets.
class IpConn {
  public:
    virtual ~IpConn() = default;
    // Ends the tunnel; later reads and writes fail with net::ErrClosed.
    virtual Error Close() = 0;
    // One IP packet into p: its length.
    virtual Task<Result<size_t>> ReadPacket(std::span<uint8_t> p) = 0;
    // Sends the packet (its TTL or hop limit lowered in place); an ICMP packet for the sender, or
    // none (empty).
    virtual Task<Result<std::vector<uint8_t>>> WritePacket(std::span<uint8_t> packet) = 0;
    // Sends packets as WritePacket does each (one write where the transport carries several), for
    // a batch the stack gave at once. No ICMP packets are made for them.
    virtual Task<Error> WritePackets(std::span<const std::span<uint8_t>> packets);
};
using IpConnPtr = std::shared_ptr<IpConn>;

// The longest capsule value accepted: the largest IP packet. A longer one ends the tunnel before
// anything of it is read.
inline constexpr size_t kMaxCapsuleLength = 65535;
inline constexpr uint64_t kCapsuleDatagram = 0;

// QUIC variable-length integers (RFC 9000 section 16): the bytes v takes, and v written at out.
size_t VarintLen(uint64_t v);
size_t PutVarint(uint8_t* out, uint64_t v);

struct CapsuleHead {
    uint64_t type = 0, length = 0;
    size_t size = 0;  // the bytes of the two numbers
};
// The capsule head at the start of p; nullopt while p holds only part of it.
std::optional<CapsuleHead> ParseCapsuleHead(std::span<const uint8_t> p);

// Reads capsules from a body, skipping those of other types than DATAGRAM. It keeps only the few
// bytes read ahead of a head; values go straight to the caller's buffer.
class CapsuleReader {
  public:
    explicit CapsuleReader(net::Conn& body) : body_(body) {}
    struct Datagram {
        size_t length = 0;
        bool fits = true;  // false: the value was longer than the buffer and was skipped
    };
    // The next DATAGRAM capsule's value into p. "connect-ip: capsule too long: %d" past
    // kMaxCapsuleLength; ErrUnexpectedEOF when the body ends inside a capsule.
    Task<Result<Datagram>> ReadDatagram(std::span<uint8_t> p);

  private:
    Task<Error> fill();
    Task<Error> take(std::span<uint8_t> out);
    net::Conn& body_;
    uint8_t ahead_[32];
    size_t start_ = 0, end_ = 0;
};

// The checks of a packet from the server: "connect-ip: empty packet", "connect-ip: malformed
// datagram: too short", "connect-ip: unknown IP versions: %d".
Error CheckProxiedPacket(std::span<const uint8_t> p);
// Lowers the TTL (with a fresh header checksum) or the hop limit of a packet for the server:
// "connect-ip: IPv4 packet too short", "connect-ip: datagram TTL too small: %d", and their IPv6
// and unknown-version forms. An empty packet passes as it is.
Error PrepareForForwarding(std::span<uint8_t> p);
// The same with a refused packet logged as dropped at debug level: false for it.
bool PrepareOrDrop(std::span<uint8_t> p);

// The URI as a template: "connect-ip: IP flow forwarding not supported" for a variable, an error for
// a malformed expression.
Error CheckURITemplate(std::string_view uri);
// "202 Accepted": the status line text of a status.
std::string StatusLine(int status);

// The host and port of a URI for the HTTP/2 authority; ":443" when it names no port.
Result<std::string> authorityFromURL(std::string_view uri);

// Makes a fresh HTTP/2 client connection to the server (the caller's dialer decides the peer).
using H2Transport = std::function<Task<Result<std::shared_ptr<http2::ClientConn>>>(ContextPtr ctx)>;

struct H2Tunnel {
    std::shared_ptr<http2::ClientConn> conn;  // closes the tunnel's connection
    IpConnPtr ip;
};
struct H2Dialed {
    IpConnPtr ip;
    int status = 0;
};
// The CONNECT request on rt: any 2xx gives the tunnel. "connect-ip: IP flow forwarding not
// supported" for a template with a variable, "connect-ip: failed to parse URI: %w",
// "connect-ip: failed to send request: %w", "connect-ip: server responded with %d".
Task<Result<H2Dialed>> dialH2(ContextPtr ctx, std::shared_ptr<http2::ClientConn> rt, std::string uri,
                              std::vector<http2::Field> headers);
// A tunnel on a connection of its own; the status must be 200: "failed to dial connect-ip: %v",
// "failed to dial connect-ip over HTTP/2: %w", the login text for a refused client certificate.
Task<Result<H2Tunnel>> ConnectTunnelH2(ContextPtr ctx, H2Transport transport, std::string uri);

// ---- CONNECT-IP over HTTP/3 ---------------------------------------------------------------------

inline constexpr uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr uint64_t kSettingH3Datagram = 0x33;
inline constexpr uint64_t kSettingExtra = 0x276;  // sent by the service's own clients
// The QUIC packets of the MASQUE dial: the first ones of 1242 bytes, then as large as path MTU
// discovery finds room for, up to what a 1500-byte IPv6 path carries, so that a datagram takes a
// whole 1280-byte IP packet.
inline constexpr uint16_t kInitialPacketSize = 1242;
inline constexpr uint16_t kMaxPacketSize = 1452;

// QPACK field sections without the dynamic table: literal names and values out; in, whatever
// nghttp3's decoder reads (static references, Huffman coding), refusing dynamic references.
std::vector<uint8_t> EncodeFieldSection(const std::vector<http2::Field>& fields);
Result<std::vector<http2::Field>> DecodeFieldSection(std::span<const uint8_t> block);

// HTTP/3 on a QUIC connection, as far as CONNECT-IP needs it: our control stream with the given
// SETTINGS, and the peer's SETTINGS once they came. Closing it closes the QUIC connection.
class H3Conn {
  public:
    static Task<Result<std::shared_ptr<H3Conn>>> New(quic::ConnectionPtr conn,
                                                     std::vector<std::pair<uint64_t, uint64_t>> settings);
    ~H3Conn();
    // Waits for the peer's SETTINGS (or the error that came first: the connection's end, ctx's).
    Task<Result<std::map<uint64_t, uint64_t>>> PeerSettings(ContextPtr ctx);
    const quic::ConnectionPtr& Conn() const { return conn_; }
    void Close();
    void SetPeerSettings(Error err, std::map<uint64_t, uint64_t> settings);

  private:
    explicit H3Conn(quic::ConnectionPtr conn);
    quic::ConnectionPtr conn_;
    quic::StreamPtr control_;
    std::mutex mu_;  // guards the settings fields
    bool settingsDone_ = false;
    Error settingsErr_;
    std::map<uint64_t, uint64_t> settings_;
    runtime::Signal settingsReady_;
    std::once_flag closeOnce_;
};

// A HEADERS frame; the next HEADERS frame (others skipped, a DATA frame first refused); a DATA frame.
Task<Error> WriteHeaders(quic::Stream& s, const std::vector<http2::Field>& fields);
Task<Result<std::vector<http2::Field>>> ReadHeaders(quic::Stream& s);
std::vector<uint8_t> DataFrame(std::span<const uint8_t> payload);

struct H3Dialed {
    IpConnPtr ip;
    quic::StreamPtr stream;
    int status = 0;
};
// The extended CONNECT on conn with HTTP datagrams: "connect-ip: server didn't enable Extended
// CONNECT" (unless skipped), "connect-ip: server didn't enable datagrams", "connect-ip: failed to
// open request stream: %w", "connect-ip: failed to send request: %w", "connect-ip: failed to read
// response: %w", "connect-ip: server responded with %d"; any 2xx gives the tunnel.
Task<Result<H3Dialed>> dialEx(ContextPtr ctx, std::shared_ptr<H3Conn> conn, std::string uri,
                              std::string protocol, std::vector<http2::Field> headers,
                              bool skipExtendedConnectCheck);

struct H3Tunnel {
    std::shared_ptr<H3Conn> conn;  // closes the tunnel's connection
    IpConnPtr ip;
};
// The tunnel on a QUIC connection of its own; the status must be 200: "failed to dial connect-ip:
// %v", the login text for a refused client certificate. Routes to every address are advertised.
Task<Result<H3Tunnel>> ConnectTunnel(ContextPtr ctx, quic::ConnectionPtr conn, std::string uri);

}  // namespace core::masque
