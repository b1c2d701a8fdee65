#pragma once

// The core's standard TLS: OpenSSL client and server sessions over any connection of the core (a
// socket, a pipe, a WebSocket, another TLS stream). Records move through a BIO of our own, which
// reads straight from the connection (or from a pooled buffer) and writes into a pooled buffer, so
// an idle connection holds no buffer of its own. Every TLS user of the core that does not imitate a
// browser (DNS over TLS and HTTPS, the HTTP and SOCKS outbounds, the transports, the core's HTTP
// requests, the control API) goes through this package. OpenSSL's headers stay in the .cpp files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

struct evp_pkey_st;

namespace core::stdtls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using runtime::Task;
using SystemTime = std::chrono::system_clock::time_point;
using ClockFunc = std::function<SystemTime()>;

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// Key-exchange groups by their TLS codes.
inline constexpr uint16_t CurveP256 = 23;
inline constexpr uint16_t CurveP384 = 24;
inline constexpr uint16_t CurveP521 = 25;
inline constexpr uint16_t X25519 = 29;

// The core's clock for certificate checks and time-stamped handshakes: the system clock until the
// NTP-corrected clock is set here. Both TLS stacks read it.
SystemTime Now();
void SetClock(ClockFunc clock);

// A private key (RSA, ECDSA or Ed25519) held by libcrypto.
class PrivateKey {
  public:
    std::shared_ptr<evp_pkey_st> key;
    int type = 0;      // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519
    int curveNid = 0;  // ECDSA keys
};
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// Parses a PEM private key in PKCS#1, PKCS#8 or SEC1 form.
Result<PrivateKeyPtr> ParsePrivateKeyPEM(std::string_view pem);
// PKCS#8 DER of the key.
Result<Bytes> MarshalPKCS8PrivateKey(const PrivateKey& key);

// A certificate chain with its key: what a server presents, or a client when asked.
struct Certificate {
    std::vector<Bytes> Chain;  // DER, leaf first
    PrivateKeyPtr Key;
    std::vector<uint16_t> SupportedSignatureAlgorithms;  // empty: whatever the key can do
    Bytes OCSPStaple;
    std::vector<Bytes> SignedCertificateTimestamps;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Parses a PEM certificate chain and a PEM private key that belongs to its first certificate.
Result<Certificate> X509KeyPair(std::string_view certPem, std::string_view keyPem);
// The DER of every CERTIFICATE block of the text, in order.
std::vector<Bytes> ParseCertificatesPEM(std::string_view pem);
// Whether the bytes are one DER certificate.
bool IsCertificateDER(ByteView der);

// A set of trusted roots. Adding builds the enlarged set aside and publishes it in one step, so
// handshakes may verify against a pool while certificates are added to it.
class CertPool {
  public:
    CertPool();
    ~CertPool();
    CertPool(const CertPool&) = delete;
    CertPool& operator=(const CertPool&) = delete;

    // A pool whose certificates are those of the pool `base` returns, asked on first use (a
    // verification, a copy or Len waits for it; never sees an empty pool), so that building it
    // costs its maker nothing. Certificates added before then are kept beside base's. A null base
    // gives an empty pool.
    static std::shared_ptr<CertPool> Deferred(std::function<std::shared_ptr<CertPool>()> base);
    // Whether a deferred pool has asked its base (always true for any other pool).
    bool Resolved() const;

    // A copy holding the same certificates, to which additions go on their own.
    std::shared_ptr<CertPool> Clone() const;
    // Adds every CERTIFICATE block of the text; false when none parsed.
    bool AppendCertsFromPEM(std::string_view pem);
    // Adds one DER certificate; false when it does not parse.
    bool AddCert(ByteView der);
    size_t Len() const;

    enum class Usage { kServerAuth, kClientAuth };
    // Verifies the chain (DER, leaf first; the rest are intermediates) against the pool's roots at
    // the time given, for the name when it is not empty. The verified chain (leaf to root) goes to
    // verifiedChains when given. Errors carry the texts of the core's x509 messages.
    Error Verify(const std::vector<Bytes>& chain, std::string_view name, SystemTime now, Usage usage,
                 std::vector<std::vector<Bytes>>* verifiedChains) const;

    // The pool's current snapshot, for the package's own use.
    struct Snapshot;
    std::shared_ptr<const Snapshot> Current() const;

  private:
    friend struct PoolAccess;
    // The snapshot, asking the deferred base first; mu_ held.
    const std::shared_ptr<const Snapshot>& SnapLocked() const;

    mutable std::mutex mu_;  // guards snap_ and base_ (snap_ replaced whole by every addition)
    // While base_ is set, only the certificates added so far.
    mutable std::shared_ptr<const Snapshot> snap_;
    mutable std::function<std::shared_ptr<CertPool>()> base_;  // set until first use
};
using CertPoolPtr = std::shared_ptr<CertPool>;

// The operating system's trusted roots, read once per process ($SSL_CERT_FILE and $SSL_CERT_DIR
// are honoured); an error when the store cannot be read. Callers that add to it add to a Clone.
Result<CertPoolPtr> SystemCertPool();
// Reads the system's roots on the blocking pool, so that the first caller finds them read.
void PreloadSystemCertPool();
// Replaces what SystemCertPool returns (null restores it): tests cannot add to the system store.
void SetSystemCertPoolForTesting(CertPoolPtr pool);

// What a peer's certificates and the negotiated parameters are, after (or during) a handshake.
// None: JLS took no part in the handshake.
enum class JLSStatus : uint8_t { None = 0, Authenticated = 1, Rejected = 2 };

struct ConnectionState {
    uint16_t Version = 0;
    bool HandshakeComplete = false;
    bool DidResume = false;
    uint16_t CipherSuite = 0;
    uint16_t CurveID = 0;  // the key-exchange group
    std::string NegotiatedProtocol;
    bool NegotiatedProtocolIsMutual = true;
    std::string ServerName;
    std::vector<Bytes> PeerCertificates;  // DER, leaf first
    std::vector<std::vector<Bytes>> VerifiedChains;
    std::vector<Bytes> SignedCertificateTimestamps;
    Bytes OCSPResponse;
    Bytes TLSUnique;
    bool ECHAccepted = false;
    // The JLS camouflage's verdict on the peer (the core's own TLS stack only), and on a server
    // the name of the user it authenticated.
    JLSStatus JLS = JLSStatus::None;
    std::string JLSUser;
    net::AddrPtr LocalAddr;
    // RFC 5705/8446 exporter; empty before the handshake completes.
    std::function<Result<Bytes>(std::string_view label, ByteView context, size_t length)>
        ExportKeyingMaterial;
};

// What a server learns from the ClientHello before it picks a certificate.
struct ClientHelloInfo {
    std::string ServerName;
    std::vector<std::string> SupportedProtos;
    std::vector<uint16_t> CipherSuites;
    std::vector<uint16_t> SupportedCurves;
    std::vector<uint8_t> SupportedPoints;
    std::vector<uint16_t> SignatureSchemes;
    std::vector<uint16_t> SupportedVersions;
    std::vector<uint16_t> Extensions;
    net::ConnPtr Conn;
};

// What a client learns from a server that asks for a certificate.
struct CertificateRequestInfo {
    std::vector<Bytes> AcceptableCAs;  // DER distinguished names
    std::vector<uint16_t> SignatureSchemes;
    uint16_t Version = 0;
};

// The server's policy for client certificates.
enum class ClientAuthType {
    NoClientCert,
    RequestClientCert,
    RequireAnyClientCert,
    VerifyClientCertIfGiven,
    RequireAndVerifyClientCert,
};

// Resumable sessions of a client, by server name (or address). Safe for concurrent use.
class ClientSessionCache {
  public:
    explicit ClientSessionCache(size_t capacity = 64);
    ~ClientSessionCache();
    ClientSessionCache(const ClientSessionCache&) = delete;
    ClientSessionCache& operator=(const ClientSessionCache&) = delete;

    struct Session;  // one resumable session of the stack
    std::shared_ptr<const Session> Get(const std::string& key);
    // A null session removes the key.
    void Put(const std::string& key, std::shared_ptr<const Session> session);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
using ClientSessionCachePtr = std::shared_ptr<ClientSessionCache>;
ClientSessionCachePtr NewLRUClientSessionCache(size_t capacity = 64);

namespace detail {
struct Context;
// The compiled form of a configuration, built on first use and kept with it. A copy of the
// configuration starts without one.
class ContextSlot {
  public:
    ContextSlot() = default;
    ContextSlot(const ContextSlot&) {}
    ContextSlot& operator=(const ContextSlot&) { return *this; }
    std::shared_ptr<const Context> Get(bool server,
                                       const std::function<std::shared_ptr<const Context>()>& build) const;

  private:
    mutable std::mutex mu_;  // guards client_, server_
    mutable std::shared_ptr<const Context> client_, server_;
};
}  // namespace detail

// The settings of a client or a server. Once a connection uses it, it is not changed any more.
struct Config {
    ClockFunc Time;  // null: Now()
    // Presented by a server, or by a client that is asked (the first one).
    std::vector<Certificate> Certificates;
    // A server's choice per ClientHello; overrides Certificates.
    std::function<Result<CertificatePtr>(const ClientHelloInfo&)> GetCertificate;
    // A client's answer to a certificate request; overrides Certificates.
    std::function<Result<CertificatePtr>(const CertificateRequestInfo&)> GetClientCertificate;
    CertPoolPtr RootCAs;  // null: the system's roots
    std::vector<std::string> NextProtos;
    std::string ServerName;
    ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
    CertPoolPtr ClientCAs;  // null: the system's roots
    bool InsecureSkipVerify = false;
    std::vector<uint16_t> CipherSuites;  // TLS 1.2 suites by code; empty: the defaults
    bool SessionTicketsDisabled = false;
    ClientSessionCachePtr ClientSessionCache;
    uint16_t MinVersion = 0;                 // 0: TLS 1.2
    uint16_t MaxVersion = 0;                 // 0: TLS 1.3
    std::vector<uint16_t> CurvePreferences;  // empty: X25519, P-256, P-384
    // Run with the peer's DER certificates after the chain check (or instead of it when skipped).
    std::function<Error(const std::vector<Bytes>& rawCerts,
                        const std::vector<std::vector<Bytes>>& verifiedChains)>
        VerifyPeerCertificate;
    // Run with the connection state once the peer's certificates are in (also on resumption); a
    // failure aborts the handshake.
    std::function<Error(const ConnectionState&)> VerifyConnection;
    // NSS key-log lines, for debugging captures.
    std::function<void(std::string_view line)> KeyLogWriter;
    // An ECHConfigList. This stack cannot send an encrypted hello, so a client refuses to start
    // rather than leak the name in the clear; the imitating stack serves such configurations.
    Bytes EncryptedClientHelloConfigList;
    std::function<Error(const ConnectionState&)> EncryptedClientHelloRejectionVerify;

    detail::ContextSlot compiled;  // built from the fields above on first use
};
using ConfigPtr = std::shared_ptr<const Config>;

// "tls: protocol is shutdown": a write after CloseWrite.
extern const Error ErrShutdown;

// An alert from the peer or one this side sent: "remote error: tls: bad certificate".
class AlertError final : public errors::ErrorNode {
  public:
    AlertError(uint8_t alert, bool remote) : alert_(alert), remote_(remote) {}
    std::string Message() const override;
    uint8_t Alert() const { return alert_; }
    bool Remote() const { return remote_; }

  private:
    uint8_t alert_;
    bool remote_;
};
// The alert's description ("bad certificate"), or null for an unknown code.
const char* AlertText(uint8_t alert);

class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
  public:
    struct Impl;
    explicit Conn(std::unique_ptr<Impl> impl);
    ~Conn() override;

    // Runs the handshake once; later calls return the first result. ctx bounds it (its end closes
    // the connection). Read and Write run it when it has not run yet.
    Task<Error> Handshake(runtime::ContextPtr ctx = nullptr);
    ConnectionState State() const;
    const net::ConnPtr& NetConn() const;
    // For a flow that leaves TLS mid-stream, after which the connection below carries the peer's
    // bytes as they are: the plaintext decrypted but not yet read (input) and the bytes read from
    // below but not yet given to the record layer (raw input). Take moves what fits into p.
    // From now on reads take no more from below than the record in hand needs, so that what
    // follows the peer's last record stays below for the flow to read.
    void StopReadAhead();
    // Undoes StopReadAhead once the flow knows the peer stays inside TLS.
    void ResumeReadAhead();
    size_t PendingInput() const;
    size_t TakeInput(std::span<uint8_t> p);
    size_t PendingRawInput() const;
    size_t TakeRawInput(std::span<uint8_t> p);

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    // Closes the connection below at once (no close_notify: CloseWrite sends it).
    Error Close() override;
    // Sends close_notify, then half-closes the connection below; reading goes on.
    Error CloseWrite() override;
    net::AddrPtr LocalAddr() const override;
    net::AddrPtr RemoteAddr() const override;
    Error SetDeadline(net::Deadline t) override;
    Error SetReadDeadline(net::Deadline t) override;
    Error SetWriteDeadline(net::Deadline t) override;
    net::ConnPtr Upstream() const override;
    // With no plaintext pending these wait on (and read through) the connection below, so an idle
    // connection holds no buffer.
    Task<Error> WaitReadable() override;
    net::IoResult TryRead(std::span<uint8_t> p) override;

  private:
    // Sends what OpenSSL sealed outside a write, from a task of its own.
    void FlushLater();
    std::unique_ptr<Impl> impl_;
};
using ConnPtr = std::shared_ptr<Conn>;

ConnPtr Client(net::ConnPtr conn, ConfigPtr config);
ConnPtr Server(net::ConnPtr conn, ConfigPtr config);

// Runs a handshake under ctx: the end of ctx closes conn, and ctx's error joins the handshake's.
Task<Error> UnderContext(runtime::ContextPtr ctx, const net::ConnPtr& conn, Task<Error> handshake);

// The standard state of the first connection of this stack in the wrapper chain; empty when there
// is none.
std::optional<ConnectionState> FindConnectionState(const net::ConnPtr& conn);

}  // namespace core::stdtls
