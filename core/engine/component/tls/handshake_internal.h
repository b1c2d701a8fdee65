#pragma once

// What the .cpp files of the TLS stack share: message and record codes, the cipher-suite table,
// the key schedule, signatures, and the connection's state (Conn::Impl).

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/component/tls/tls.h"

struct evp_pkey_st;
struct x509_st;

namespace core::tls {

enum : uint8_t {
    kTypeClientHello = 1,
    kTypeServerHello = 2,
    kTypeNewSessionTicket = 4,
    kTypeEncryptedExtensions = 8,
    kTypeCertificate = 11,
    kTypeServerKeyExchange = 12,
    kTypeCertificateRequest = 13,
    kTypeServerHelloDone = 14,
    kTypeCertificateVerify = 15,
    kTypeClientKeyExchange = 16,
    kTypeFinished = 20,
    kTypeCertificateStatus = 22,
    kTypeKeyUpdate = 24,
    kTypeCompressedCertificate = 25,
    kTypeMessageHash = 254,
};

enum : uint8_t { kRecordCCS = 20, kRecordAlert = 21, kRecordHandshake = 22, kRecordApplicationData = 23 };

enum : uint8_t {
    alertCloseNotify = 0,
    alertUnexpectedMessage = 10,
    alertBadRecordMAC = 20,
    alertRecordOverflow = 22,
    alertDecompressionFailure = 30,
    alertHandshakeFailure = 40,
    alertBadCertificate = 42,
    alertUnsupportedCertificate = 43,
    alertCertificateExpired = 45,
    alertCertificateUnknown = 46,
    alertIllegalParameter = 47,
    alertUnknownCA = 48,
    alertDecodeError = 50,
    alertDecryptError = 51,
    alertProtocolVersion = 70,
    alertInsufficientSecurity = 71,
    alertInternalError = 80,
    alertMissingExtension = 109,
    alertUnsupportedExtension = 110,
    alertUnrecognizedName = 112,
    alertNoApplicationProtocol = 120,
    alertECHRequired = 121,
};

inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext13 = kMaxPlaintext + 256;
inline constexpr size_t kMaxCiphertext12 = kMaxPlaintext + 2048;
inline constexpr size_t kMaxHandshakeMessage = 1 << 18;

struct CipherSuiteInfo {
    uint16_t id;
    crypto::AeadKind aead;
    crypto::Hash hash;
    bool tls13;
    bool ecdsa;  // TLS 1.2: ECDHE_ECDSA rather than ECDHE_RSA
};
const CipherSuiteInfo* CipherSuiteByID(uint16_t id);

// A hybrid key-share group: an X25519 share and a KEM share side by side, in the group's order
// (X25519MLKEM768 puts the KEM first, the Kyber draft X25519). The shared secret joins the two
// secrets in the same order.
struct HybridGroup {
    uint16_t id;
    mlkem::Variant variant;
    bool x25519First;
    const char* name;
    Bytes Join(ByteView x25519, ByteView kem) const;
    // The X25519 and KEM parts of a share whose KEM part is kemSize long; false for another size.
    bool Split(ByteView share, size_t kemSize, ByteView& x25519, ByteView& kem) const;
};
const HybridGroup* HybridByID(uint16_t group);

Bytes HkdfExpandLabel(crypto::Hash h, ByteView secret, std::string_view label, ByteView context,
                      size_t length);
Bytes DeriveSecret(crypto::Hash h, ByteView secret, std::string_view label, ByteView transcriptHash);
// The TLS 1.2 PRF.
Bytes Prf12(crypto::Hash h, ByteView secret, std::string_view label, ByteView seed, size_t length);

// The HelloRetryRequest marker in ServerHello.random.
extern const uint8_t kHelloRetryRandom[32];

Bytes MarshalClientHello(const ClientHelloLayout& layout, const HelloBuilder& b, ByteView random,
                         ByteView sessionId, const std::vector<size_t>& order, bool withPadding);

// Verifies a handshake signature made with the key of the peer's leaf (the first of
// state.PeerCertificates), which it parses once for this and the chain check.
Error VerifySignature(Conn::Impl& s, uint16_t scheme, ByteView message, ByteView signature, bool tls13);
// The scheme this key signs with for a peer that offers `offered`; 0 when none fits.
uint16_t PickScheme(const PrivateKey& key, const std::vector<uint16_t>& offered);
Result<Bytes> Sign(const PrivateKey& key, uint16_t scheme, ByteView message);
// What a TLS 1.3 CertificateVerify signs: 64 spaces, the side's context text, a zero, the
// transcript hash.
Bytes CertificateVerifyContent(bool server, ByteView transcriptHash);
// Decompresses a CompressedCertificate body.
Result<Bytes> DecompressCertificate(uint16_t algorithm, ByteView data, size_t uncompressedLength);
// Whether the text is an IP address (no SNI for those).
bool IsIPLiteral(const std::string& host);

Error AlertErr(uint8_t alert, bool remote);

inline bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}
inline Bytes Zeros(crypto::Hash h) { return Bytes(crypto::HashSize(h), 0); }
// A handshake message: type, 24-bit length, body.
inline Bytes HandshakeMsg(uint8_t type, ByteView body) {
    Bytes m;
    wire::Writer w(m);
    w.U8(type);
    w.Vec24(body);
    return m;
}

// A TLS 1.3 Certificate message: the request's context (empty for a server) and the chain, each
// entry without extensions.
Bytes CertificateMsg13(ByteView context, const std::vector<Bytes>& chain);
// A TLS 1.3 CertificateVerify message of this side's key over the transcript hash.
Result<Bytes> CertificateVerifyMsg13(const PrivateKey& key, uint16_t scheme, bool server,
                                     ByteView transcriptHash);

// One direction of record protection.
struct HalfConn {
    uint16_t version = 0;  // 0: not protected yet
    crypto::Aead aead;
    Bytes iv;  // 12 bytes; TLS 1.2 AES-GCM keeps the 4-byte salt in front
    uint64_t seq = 0;
    bool explicitNonce = false;  // TLS 1.2 AES-GCM
    crypto::Hash hash = crypto::Hash::SHA256;
    Bytes secret;  // TLS 1.3 traffic secret (for key updates)

    void Set13(const CipherSuiteInfo& cs, ByteView trafficSecret);
    void Set12(const CipherSuiteInfo& cs, ByteView key, ByteView ivBytes);
    void Nonce(uint8_t* out) const;
};

struct ClientSessionState {
    uint16_t cipherSuite = 0;
    Bytes ticket;
    Bytes psk;
    uint32_t ageAdd = 0;
    uint32_t lifetime = 0;
    SystemTime received;
    std::vector<Bytes> peerCertificates;
    std::string alpn;
    uint32_t maxEarlyData = 0;
    Bytes quicParams;  // the server's transport parameters, for 0-RTT
};

struct Conn::Impl {
    net::ConnPtr conn;
    bool isClient = true;
    Config config;
    std::shared_ptr<const ServerConfig> serverConfig;
    std::optional<ClientHelloMsg> peerHello;  // server side
    bool helloPreRead = false;

    // The client's hello.
    ClientHelloID helloId;
    ClientHelloLayout helloLayout;
    HelloBuilder builder;
    std::vector<size_t> order;
    HandshakeState hs;
    bool built = false;
    bool retried = false;  // after a HelloRetryRequest
    std::shared_ptr<const mlkem::DecapsulationKey> mlkemKey, kyberKey;
    std::optional<crypto::EcdhKey> x25519Key;
    std::vector<std::pair<uint16_t, crypto::EcdhKey>> ecKeys;
    std::shared_ptr<const ClientSessionState> session;  // offered for resumption
    std::shared_ptr<x509_st> peerLeaf;                  // parsed state.PeerCertificates[0]

    // Record layer. `in` belongs to the reading task, `out` to the writing task (and both to
    // the handshake, which runs before either).
    HalfConn in, out;
    uint8_t hdr[5];
    pool::Bytes rec;  // a record that did not fit the reader's buffer, until it is drained
    size_t recOff = 0, recLen = 0;
    Bytes hsBuf;  // handshake bytes not yet taken as a message
    // Ciphertext read ahead past the last whole record, served before the socket is read again.
    pool::Bytes ra;
    size_t raOff = 0, raLen = 0;
    bool sawRecord = false;
    bool eof = false;
    Error readErr;
    uint8_t alertPending = 0;  // an alert a read without waiting could not send; Read sends it
    std::atomic<bool> keyUpdatePending{false};
    std::atomic<bool> closed{false};

    // Handshake.
    bool handshakeStarted = false;
    std::atomic<bool> handshakeDone{false};
    Error handshakeErr;
    runtime::AsyncMutex handshakeMu;
    // Held by Write while it sends; an alert from the reading side only goes out when it is free,
    // so that the two never touch `out` at once and a stalled writer does not hold up a failing read.
    runtime::AsyncMutex writeMu;
    ConnectionState state;
    crypto::Hash suiteHash = crypto::Hash::SHA256;
    Bytes exporterSecret;
    Bytes resumptionSecret;
    Bytes echRetryConfigs;
    bool sendingFirstHello = false;
    bool holdOut = false;  // collect records into heldOut until the flight's last one
    Bytes heldOut;
    // TLS 1.2: the read keys that the peer's ChangeCipherSpec switches to.
    std::optional<std::pair<Bytes, Bytes>> pendingRead12;
    const CipherSuiteInfo* suite = nullptr;
    Bytes master12, clientRandom, serverRandom;
    // ECH (client): the inner hello and what the outer offer used.
    struct EchState;
    std::shared_ptr<EchState> ech;

    // QUIC (RFC 9001): the handshake messages go to and come from the connection by level, each
    // traffic secret is handed over as it is made, and no record is read or written.
    std::shared_ptr<quic::TlsBackendHost> quic;
    quic::CryptoLevel quicRead = quic::CryptoLevel::Initial, quicWrite = quic::CryptoLevel::Initial;
    std::function<void()> quicWaiter;  // resumes the handshake waiting for bytes, on this thread
    Error quicErr;                     // ends the handshake at its next read or write
    bool quicWrote = false;
    uint8_t quicAlert = 0;
    Bytes quicTickets;  // client: application-level bytes not yet taken as a message
    Bytes quicPeerParams;       // client: the server's transport parameters, kept with its ticket
    bool earlyOffered = false;  // client: the first hello offered 0-RTT
    // Handshake bytes of the level; the handshake runs on inside the call as far as they take it.
    Error ProvideQuic(quic::CryptoLevel level, ByteView data);
    void AbortQuic(Error err);
    Task<void> WaitQuic();
    // The record keys of one direction, and over QUIC the secret for the next level.
    void SetIn13(const CipherSuiteInfo& cs, ByteView secret);
    void SetOut13(const CipherSuiteInfo& cs, ByteView secret);

    Task<Error> ClientHandshake();
    Task<Error> ServerHandshake();
    Error BuildHello();
    Error MarshalHello();

    Task<Error> ReadRecord(std::span<uint8_t> into, size_t& plainOff, size_t& plainLen, uint8_t& type);
    Task<Result<Bytes>> ReadHandshake();
    Task<net::IoResult> ReadExact(std::span<uint8_t> dst);
    Task<net::IoResult> ReadAhead(std::span<uint8_t> p);
    net::IoResult TryReadAhead(std::span<uint8_t> p);
    // Puts bytes read from the socket back in front of the read-ahead.
    void KeepReadAhead(ByteView b);
    // Moves the read-ahead to the front of p (which holds a whole record); its length.
    size_t TakeReadAhead(std::span<uint8_t> p);
    // The read-ahead holds a whole record, or the start of one that is not application data.
    bool RecordWaiting() const;
    // Opens the whole application-data records in p[pos, have), moving their plaintext to
    // p[out, ...); stops at a partial record, at one the record path must judge, or at a failure
    // (its error; alert names the alert to send, 0 for none).
    Error OpenRecords(std::span<uint8_t> p, size_t have, size_t& pos, size_t& out, uint8_t& alert);
    // After OpenRecords: true when the call is done, with the unopened rest kept in `ra`; false
    // when more is to be read, with the rest moved to the front of p.
    bool KeepRest(std::span<uint8_t> p, size_t& have, size_t& pos, size_t out, bool failed);
    // The end of the input below (err), have bytes of a record read: the error reading ends with.
    net::IoResult InputEnded(Error err, size_t have);
    // A record other than application data after the handshake: nil to go on, ErrEOF for
    // close_notify, else the error that ends reading. ProcessRecord does all but sending the
    // alert it names (0 for none); HandleRecord sends it.
    Error ProcessRecord(uint8_t type, ByteView data, uint8_t& alert);
    Task<Error> HandleRecord(uint8_t type, ByteView data);
    Task<Error> WriteRecords(uint8_t type, ByteView data);
    Task<Error> WriteHandshake(ByteView msg) { return WriteRecords(kRecordHandshake, msg); }
    Task<void> SendAlert(uint8_t alert);
    Task<Error> Fail(uint8_t alert, Error err);
    Error HandlePostHandshake(ByteView msg);
    SystemTime Now() const;
    Result<Bytes> Export(std::string_view label, ByteView context, size_t length) const;
};

}  // namespace core::tls
