#pragma once

// The core's own TLS 1.3 stack on libcrypto primitives (with a TLS 1.2 client fallback): a client
// whose ClientHello imitates a browser preset and can be edited before it is sent, and the server
// side that the REALITY and ECH servers build on. libcrypto's and Asio's headers stay out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/mlkem/mlkem.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/tls/hello_layout.h"

namespace core::tls {

using crypto::Bytes;
using crypto::ByteView;
using runtime::Task;
using SystemTime = std::chrono::system_clock::time_point;
using ClockFunc = std::function<SystemTime()>;

// The records both stacks share: a connection's state, certificates and keys, alerts.
using stdtls::AlertError;
using stdtls::Certificate;
using stdtls::CertificateRequestInfo;
using stdtls::ConnectionState;
using stdtls::JLSStatus;
using stdtls::PrivateKey;
using stdtls::X509KeyPair;

// Checks a peer chain (DER, leaf first) for a name at a time; fills the verified chains when given.
// The certificate pool of the core plugs in here.
class CertVerifier {
  public:
    virtual ~CertVerifier() = default;
    virtual Error Verify(const std::vector<Bytes>& chain, const std::string& name, SystemTime now,
                         std::vector<std::vector<Bytes>>* verifiedChains) const = 0;
};
using CertVerifierPtr = std::shared_ptr<const CertVerifier>;

// The operating system's trusted roots (one store per process).
CertVerifierPtr SystemRoots();
// A root set of the standard stack's pool (the core's trusted certificates).
CertVerifierPtr FromCertPool(stdtls::CertPoolPtr pool);
// Replaces what SystemRoots returns (null restores it); for tests, which cannot add to the system
// store.
void SetSystemRootsForTesting(CertVerifierPtr roots);
// A root set of the PEM certificates in the text.
Result<CertVerifierPtr> NewRootsFromPEM(std::string_view pem);

// A resumable TLS 1.3 session (ticket and secret), kept per server name.
struct ClientSessionState;
class ClientSessionCache {
  public:
    explicit ClientSessionCache(size_t capacity = 64);
    ~ClientSessionCache();
    std::shared_ptr<const ClientSessionState> Get(const std::string& key);
    void Put(const std::string& key, std::shared_ptr<const ClientSessionState> state);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
using ClientSessionCachePtr = std::shared_ptr<ClientSessionCache>;

struct Config {
    std::string ServerName;
    // Used by Client (the stack's own hello); a preset's ALPN list takes the place of it.
    std::vector<std::string> NextProtos;
    bool InsecureSkipVerify = false;
    CertVerifierPtr RootCAs;  // null: the system's roots
    ClockFunc Time;           // null: the system clock
    // Run with the peer's DER certificates after the chain check (or instead of it when skipped).
    std::function<Error(const std::vector<Bytes>& rawCerts)> VerifyPeerCertificate;
    // Run with the connection state once the server's certificates are in; a failure aborts.
    std::function<Error(const ConnectionState&)> VerifyConnection;
    uint16_t MinVersion = 0;  // 0: TLS 1.2
    uint16_t MaxVersion = 0;  // 0: TLS 1.3
    bool SessionTicketsDisabled = false;
    ClientSessionCachePtr ClientSessionCache;
    // An ECHConfigList: when set, the hello is sent encrypted (TLS 1.3 only).
    Bytes EncryptedClientHelloConfigList;
    // Run on an ECH rejection without retry configurations.
    std::function<Error(const ConnectionState&)> EncryptedClientHelloRejectionVerify;
    // The client certificate a server that asks for one gets: the callback's answer, else
    // the first of Certificates; none (an empty Certificate) when neither gives one.
    std::vector<Certificate> Certificates;
    std::function<Result<std::shared_ptr<const Certificate>>(const CertificateRequestInfo&)>
        GetClientCertificate;
    // Run on the first ClientHello (the handshake message, header included) with its 32-byte
    // session id, which it may rewrite in place before the hello is sent; a failure ends the
    // handshake. A hello with this hook never offers a resumed session.
    std::function<Error(ByteView clientHello, std::span<uint8_t> sessionId)> SessionIDGenerator;
    // Run on the first ClientHello after SessionIDGenerator with its 32-byte random, which it may
    // rewrite in place (JLS hides its authenticator there). The binder of a resumed session is
    // zero in the hello it sees (and in the one AuthenticateServerHello gets), and made afterwards.
    std::function<Error(ByteView clientHello, std::span<uint8_t> random)> ClientRandomGenerator;
    // Run on a TLS 1.3 ServerHello (the message, header included) with the ClientHello it answers;
    // with it set the state's JLS status says whether it answered true. An authenticated server's
    // certificate is not checked (its handshake signature still is).
    std::function<bool(ByteView clientHello, ByteView serverHello)> AuthenticateServerHello;
};

// A fresh Ed25519 key (the REALITY server signs with one).
std::shared_ptr<const PrivateKey> GenerateEd25519Key();
Bytes Ed25519PublicKey(const PrivateKey& key);

struct ECHServerKey {
    Bytes Config;      // one encoded ECHConfig
    Bytes PrivateKey;  // its HPKE private key
    bool SendAsRetry = false;
};

// What the server learns from the ClientHello before it picks a certificate.
struct ClientHelloInfo {
    std::string ServerName;
    std::vector<std::string> SupportedProtos;
    std::vector<uint16_t> CipherSuites;
    std::vector<uint16_t> SupportedCurves;
    std::vector<uint16_t> SignatureSchemes;
    std::vector<uint16_t> SupportedVersions;
};

struct ClientHelloMsg;

struct ServerConfig {
    std::vector<Certificate> Certificates;
    std::function<Result<Certificate>(const ClientHelloInfo&)> GetCertificate;
    std::vector<std::string> NextProtos;
    ClockFunc Time;
    std::vector<uint16_t> CurvePreferences;  // empty: X25519MLKEM768, X25519, P-256, P-384
    // The ECH keys of this server, asked for on every handshake that offers ECH.
    std::function<std::vector<ECHServerKey>()> EncryptedClientHelloKeys;
    // Run on the first ClientHello before anything is answered; a failure ends the handshake with
    // no reply at all (not even an alert), so that the caller may still hand the bytes read to
    // another server. It may set the JLS fields of the state.
    std::function<Error(const ClientHelloMsg& hello, ConnectionState& state)> VerifyClientHello;
    // Run on the ServerHello (header included) before it is sent, with its 32-byte random, which
    // it may rewrite in place.
    std::function<Error(ByteView serverHello, std::span<uint8_t> random, const ConnectionState& state)>
        ServerRandomGenerator;
    // With a key (from NewSessionTicketKey, made when the server starts and held in memory only) a
    // TLS 1.3 client that offers psk_dhe_ke gets a ticket sealed under it after the handshake, and
    // a hello with such a ticket and its binder resumes (with a fresh key share, no certificate).
    Bytes SessionTicketKey;
    // Over QUIC with a ticket key: tickets allow 0-RTT, and a resumed hello's early data is taken
    // when the filter admits it; null: no early data.
    std::shared_ptr<class EarlyDataFilter> EarlyData;
};

// What bounds the replay of 0-RTT (RFC 8446 section 8): early data is taken only from a hello
// whose ticket age, as the client gives it, is within the tolerance of the server's own count, and
// whose binder the filter has not seen within twice the tolerance (the time in which such a hello
// stays within it); a full filter takes none. Safe for any task.
class EarlyDataFilter {
  public:
    explicit EarlyDataFilter(std::chrono::milliseconds tolerance = std::chrono::seconds(10),
                             size_t capacity = 65536);
    ~EarlyDataFilter();
    // clientAge and serverAge: the ticket's age by either side's count.
    bool Admit(ByteView binder, std::chrono::milliseconds clientAge, std::chrono::milliseconds serverAge,
               SystemTime now);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A fresh key for ServerConfig::SessionTicketKey.
Bytes NewSessionTicketKey();

// A parsed ClientHello as the server side reads it: the REALITY server looks at it before it
// decides whether to answer itself.
struct ClientHelloMsg {
    Bytes Raw;  // the handshake message, header included
    uint16_t Vers = 0;
    Bytes Random;
    Bytes SessionId;
    std::vector<uint16_t> CipherSuites;
    std::string ServerName;
    std::vector<uint16_t> SupportedVersions;
    std::vector<uint16_t> SupportedCurves;
    std::vector<uint16_t> SignatureSchemes;
    std::vector<std::string> AlpnProtocols;
    std::vector<KeyShareEntry> KeyShares;
    bool HasEch = false;
    Bytes EchExtension;             // body of the encrypted_client_hello extension
    size_t EchExtensionOffset = 0;  // where that body starts in Raw
    std::vector<uint16_t> ExtensionTypes;
    std::optional<Bytes> QuicTransportParams;  // the quic_transport_parameters body
    std::vector<uint8_t> PskModes;             // psk_key_exchange_modes
    bool EarlyData = false;                    // early_data offered
    // The first pre_shared_key identity (when the extension is the last one, as it must be), and
    // where the binders list (its length included) starts in Raw; it runs to the end.
    Bytes PskIdentity;
    uint32_t PskObfuscatedAge = 0;
    Bytes PskBinder;
    size_t PskBindersOffset = 0;
};
// The hello as the client's hooks saw it: Raw with the binder values zeroed.
Bytes HelloWithZeroBinders(const ClientHelloMsg& hello);
// Parses a ClientHello handshake message (header included).
Result<ClientHelloMsg> ParseClientHello(ByteView message);

// The private halves of the hello's key shares.
struct KeyShareKeys {
    std::optional<crypto::EcdhKey> Ecdhe;       // the classical share (X25519 or a NIST curve)
    std::optional<crypto::EcdhKey> MlkemEcdhe;  // the X25519 half of a hybrid share
    std::shared_ptr<const mlkem::DecapsulationKey> Mlkem;
    std::shared_ptr<const mlkem::DecapsulationKey> Kyber;   // of X25519Kyber768Draft00
    std::vector<std::pair<uint16_t, crypto::EcdhKey>> All;  // every classical share by group
};

struct PubClientHello {
    Bytes Raw;  // the encoded handshake message as it will be sent
    Bytes Random;
    Bytes SessionId;
};

struct HandshakeState {
    PubClientHello Hello;
    KeyShareKeys State13;
};

class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
  public:
    struct Impl;
    explicit Conn(std::unique_ptr<Impl> impl);
    ~Conn() override;

    // Runs the handshake once; later calls return the first result. ctx bounds it (its end closes
    // the connection).
    Task<Error> Handshake(runtime::ContextPtr ctx = nullptr);
    ConnectionState State() const;

    // Client side: builds (or rebuilds after an edit of HelloLayout()) the ClientHello.
    Error BuildHandshakeState();
    ClientHelloLayout& HelloLayout();
    HandshakeState& HState();
    const ClientHelloID& HelloID() const;

    // Server side: the ClientHello the handshake read.
    const ClientHelloMsg* PeerHello() const;

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<Error> WaitReadable() override;
    net::IoResult TryRead(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;
    Error CloseWrite() override;
    net::AddrPtr LocalAddr() const override;
    net::AddrPtr RemoteAddr() const override;
    Error SetDeadline(net::Deadline t) override;
    Error SetReadDeadline(net::Deadline t) override;
    Error SetWriteDeadline(net::Deadline t) override;
    net::ConnPtr Upstream() const override;
    const net::ConnPtr& NetConn() const;
    // For a flow that leaves TLS mid-stream: the plaintext of a record not yet read (input) and the
    // ciphertext read past the last whole record (raw input). Take moves what fits into p.
    size_t PendingInput() const;
    size_t TakeInput(std::span<uint8_t> p);
    size_t PendingRawInput() const;
    size_t TakeRawInput(std::span<uint8_t> p);
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};
using TLSConnPtr = std::shared_ptr<Conn>;
using UConn = Conn;

// A client that sends the stack's own hello (no imitation).
// The imitating client's configuration from a standard one: name, protocols, roots (through
// FromCertPool), clock, version bounds, the verification flag and callbacks, tickets, ECH and the
// client certificates. The standard configuration is left as it is.
Config UConfig(const stdtls::Config& config);
// Certificates are one record for both stacks.
inline Certificate UCertificate(const stdtls::Certificate& cert) { return cert; }

TLSConnPtr Client(net::ConnPtr conn, Config config);
// A client that imitates the hello identity.
TLSConnPtr UClient(net::ConnPtr conn, Config config, const ClientHelloID& id);
TLSConnPtr Server(net::ConnPtr conn, std::shared_ptr<const ServerConfig> config);
// A server whose ClientHello has already been read from conn (REALITY reads it first).
TLSConnPtr ServerWithHello(net::ConnPtr conn, std::shared_ptr<const ServerConfig> config,
                           ClientHelloMsg hello);

// Reads one ClientHello (in as many records as it takes) and returns it with the raw record bytes
// read, so that a caller may still pass them on unchanged.
struct ReadHelloResult {
    ClientHelloMsg Hello;
    Bytes RecordBytes;
};
Task<Result<ReadHelloResult>> ReadClientHello(net::Conn& conn);

// A standard state for any connection: a connection of this stack (also under wrappers) gives its
// state; any other gives an empty one.
ConnectionState GetTLSConnectionState(const net::ConnPtr& conn);

// The edits of a built hello.
Error BuildWebsocketHandshakeState(Conn& conn);
Error BuildRemovedX25519MLKEM768HandshakeState(Conn& conn);

// An ECH offer that the server refused; carries the retry configurations it sent, if any.
class ECHRejectionError final : public errors::ErrorNode {
  public:
    explicit ECHRejectionError(Bytes retry) : retry_(std::move(retry)) {}
    std::string Message() const override { return "tls: server rejected ECH"; }
    const Bytes& RetryConfigList() const { return retry_; }

  private:
    Bytes retry_;
};

}  // namespace core::tls
