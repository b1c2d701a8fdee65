#pragma once

// The VLESS encryption layer: a channel of its own that VLESS can run on instead of TLS. A hybrid
// key exchange (ML-KEM-768 with X25519) authenticated by server keys the client knows in advance,
// then AEAD records dressed as TLS 1.3 application data. Optionally the key material is masked
// ("xorpub"), and the record headers too ("random"). A client may resume with a ticket and send its
// first data with its hello (0-RTT); the server refuses a replayed resumption.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/mlkem/mlkem.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/vless/vision/vision.h"

namespace core::encryption {

using runtime::Task;
using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kXorNative = 0;
inline constexpr uint32_t kXorPub = 1;
inline constexpr uint32_t kXorRandom = 2;

extern const Error ErrInvalidHeader;       // "invalid header"
extern const Error ErrNewHandshakeNeeded;  // "new handshake needed"
extern const Error ErrReplayDetected;      // "replay detected"
extern const Error ErrExpiredTicket;       // "expired ticket"

// A padding item: with probability p percent, a length (or a pause in milliseconds) from a to b.
struct PaddingItem {
    int64_t p = 0, a = 0, b = 0;
};

// An AEAD with a 12-byte big-endian counter nonce that starts at zero.
class AEAD {
  public:
    AEAD() = default;
    AEAD(crypto::AeadKind kind, crypto::ByteView key) : aead_(kind, key) {}
    // Without a nonce, the counter is advanced first and used. out may be in.
    void Seal(uint8_t* out, const uint8_t* nonce, crypto::ByteView in, crypto::ByteView aad);
    bool Open(uint8_t* out, const uint8_t* nonce, crypto::ByteView in, crypto::ByteView aad);
    // True when the next counter nonce wraps: the AEAD is then replaced.
    bool CounterExhausted() const;
    bool Valid() const { return aead_.Valid(); }

  private:
    crypto::Aead aead_;
    std::array<uint8_t, 12> nonce_{};
};

// The AEAD keyed by BLAKE3 key derivation with context as the context string and key as material.
AEAD NewAEAD(crypto::ByteView context, crypto::ByteView key, bool useAES);

// AES-256-CTR keyed by BLAKE3 key derivation ("VLESS") over key, as one running key stream.
class CTR {
  public:
    CTR() = default;
    CTR(crypto::ByteView key, crypto::ByteView iv);
    void XORKeyStream(std::span<uint8_t> data);
    bool Valid() const { return block_.Valid(); }

  private:
    crypto::AesBlock block_;
    std::array<uint8_t, 16> counter_{};
    std::array<uint8_t, 16> stream_{};
    size_t used_ = 16;
};
CTR NewCTR(crypto::ByteView key, crypto::ByteView iv);

// The length announced by a record header; 0 when it does not start with 17 03 03. A length out of
// 17..17000 fails with ErrInvalidHeader and the five bytes.
struct HeaderResult {
    size_t length = 0;
    Error err;
};
HeaderResult DecodeHeader(const uint8_t* h);

Error ParsePadding(std::string_view padding, std::vector<PaddingItem>& lens, std::vector<PaddingItem>& gaps);
struct Padding {
    int64_t total = 0;
    std::vector<int64_t> lens;
    std::vector<std::chrono::milliseconds> gaps;
};
Padding CreatPadding(const std::vector<PaddingItem>& lens, const std::vector<PaddingItem>& gaps);
int64_t randBetween(int64_t a, int64_t b);

// Whether this processor seals AES-GCM in hardware (on x86-64: AES, CLMUL, SSSE3, SSE4.1).
bool HasAESGCMHardware();

class ClientInstance;
class XorConn;

// What both layers hand straight to the stream below: closing, addresses and deadlines.
class layerConn : public net::Conn {
  public:
    explicit layerConn(net::ConnPtr conn) : Conn(std::move(conn)) {}
    Error Close() override { return Conn->Close(); }
    Error CloseWrite() override { return Conn->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return Conn->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return Conn->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return Conn->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return Conn->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return Conn; }

    net::ConnPtr Conn;  // the stream below
};

// One secured connection. One reader and one writer at a time; both run on the connection's loop.
// Vision leaves it for the stream below (Conn), taking first what it holds decrypted; a record is
// always read whole, so nothing raw is held.
class CommonConn final : public layerConn, public vision::SecureLayer {
  public:
    CommonConn(net::ConnPtr conn, bool useAES) : layerConn(std::move(conn)), UseAES(useAES) {}
    ~CommonConn() override;

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> WaitReadable() override;

    net::ConnPtr BelowConn() const override { return Conn; }
    size_t PendingInput() const override { return inputEnd_ - inputOff_; }
    size_t TakeInput(std::span<uint8_t> p) override;
    size_t PendingRawInput() const override { return 0; }
    size_t TakeRawInput(std::span<uint8_t>) override { return 0; }

    // Puts an XorConn with these streams and skips between this connection and the stream below.
    void InstallXor(CTR ctr, CTR peerCTR, size_t outSkip, size_t inSkip);

    bool UseAES = false;
    std::shared_ptr<ClientInstance> Client;  // reading side: a 0-RTT client until its first valid record
    std::array<uint8_t, 96> UnitedKey{};
    Bytes PreWrite;          // writing side
    AEAD aead;               // writing side
    AEAD PeerAEAD;           // reading side; not valid on a 0-RTT client before the server's random
    size_t PeerPadding = 0;  // reading side: the server's sealed padding still to read (1-RTT client)

  private:
    Task<Error> readFirstBytes();

    std::shared_ptr<XorConn> xor_;  // set with Conn in mode "random"
    pool::Bytes rawInput_;          // a record that did not fit the reader's space; empty when idle
    size_t inputOff_ = 0, inputEnd_ = 0;
};
using CommonConnPtr = std::shared_ptr<CommonConn>;

// Masks the five header bytes of every record with a running key stream per direction.
class XorConn final : public layerConn {
  public:
    XorConn(net::ConnPtr conn, CTR ctr, CTR peerCTR, size_t outSkip, size_t inSkip)
        : layerConn(std::move(conn)),
          CTR_(std::move(ctr)),
          PeerCTR(std::move(peerCTR)),
          OutSkip(outSkip),
          InSkip(inSkip) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    // Copies p to mask it; the layer above uses WriteMasked on its own buffer.
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    // Masks p's header bytes in place and writes it.
    Task<net::IoResult> WriteMasked(std::span<uint8_t> p);
    Task<Error> WaitReadable() override;

    CTR CTR_;
    CTR PeerCTR;  // a 0-RTT client sets it at its first read, before the first masked byte
    size_t OutSkip = 0;
    size_t InSkip = 0;

  private:
    // Masks (out) or unmasks (in) the header bytes of data, walking the record framing.
    static void walk(std::span<uint8_t> data, CTR& ctr, size_t& skip, std::array<uint8_t, 5>& header,
                     size_t& headerLen, bool masking);
    std::array<uint8_t, 5> outHeader_{}, inHeader_{};
    size_t outHeaderLen_ = 0, inHeaderLen_ = 0;
};

// One server key or client key of the authenticating chain.
struct X25519Public {
    Bytes key;
};
using NfsPKey = std::variant<X25519Public, Bytes>;  // X25519 public key, or ML-KEM-768 encapsulation key
using NfsSKey = std::variant<crypto::EcdhKey, mlkem::DecapsulationKey>;

// One per configured proxy, shared by all its connections.
class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
  public:
    Error Init(const std::vector<Bytes>& nfsPKeysBytes, uint32_t xorMode, uint32_t seconds,
               std::string_view padding);
    // A full handshake, or a 0-RTT one that writes nothing yet.
    Task<Result<CommonConnPtr>> Handshake(net::ConnPtr conn);
    // As Handshake, with the cipher choice given (a processor without AES hardware).
    Task<Result<CommonConnPtr>> Handshake(net::ConnPtr conn, bool useAES);

    std::vector<NfsPKey> NfsPKeys;
    std::vector<Bytes> NfsPKeysBytes;
    std::vector<std::array<uint8_t, 32>> Hash32s;
    size_t RelaysLength = 0;
    uint32_t XorMode = 0;
    uint32_t Seconds = 0;
    std::vector<PaddingItem> PaddingLens, PaddingGaps;

    // Guards Expire, PfsKey and Ticket; held for no I/O.
    std::shared_mutex RWLock;
    std::chrono::steady_clock::time_point Expire{};
    std::array<uint8_t, 64> PfsKey{};
    std::array<uint8_t, 16> Ticket{};
};
using ClientInstancePtr = std::shared_ptr<ClientInstance>;

using TicketBytes = std::array<uint8_t, 16>;

struct ServerSession {
    std::array<uint8_t, 64> PfsKey{};
    std::mutex mu;  // guards NfsKeys: check and add are one step
    std::set<std::array<uint8_t, 32>> NfsKeys;
};

// One per inbound, shared by all its connections on every loop.
class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
  public:
    ~ServerInstance();
    Error Init(const std::vector<Bytes>& nfsSKeysBytes, uint32_t xorMode, int64_t secondsFrom,
               int64_t secondsTo, std::string_view padding);
    // While capture is given it receives the bytes read until the first sealed length is
    // authenticated, when it is emptied.
    Task<Result<CommonConnPtr>> Handshake(net::ConnPtr conn, Bytes* capture = nullptr);
    void Close();
    // One run of the cleanup task at Unix second now (tests call it directly).
    void cleanup(int64_t nowUnix);

    std::vector<NfsSKey> NfsSKeys;
    std::vector<Bytes> NfsPKeysBytes;
    std::vector<std::array<uint8_t, 32>> Hash32s;
    size_t RelaysLength = 0;
    uint32_t XorMode = 0;
    int64_t SecondsFrom = 0, SecondsTo = 0;
    std::vector<PaddingItem> PaddingLens, PaddingGaps;

    // Guards Closed, Lasts, Tickets and Sessions; held for no I/O.
    std::shared_mutex RWLock;
    bool Closed = false;
    bool store_ = false;  // the ticket store exists (a 0-RTT window is set)
    std::map<int64_t, TicketBytes> Lasts;
    std::vector<TicketBytes> Tickets;
    std::map<TicketBytes, std::shared_ptr<ServerSession>> Sessions;

  private:
    static Task<void> cleanupTask(std::weak_ptr<ServerInstance> weak, runtime::ContextPtr ctx);
    runtime::CancelFunc stop_;  // ends the cleanup task's wait
};
using ServerInstancePtr = std::shared_ptr<ServerInstance>;

// From the proxy's "encryption" setting; null (and no error) for "" and "none".
Result<ClientInstancePtr> NewClient(std::string_view encryption);
// From the inbound's "decryption" setting; null (and no error) for "" and "none".
Result<ServerInstancePtr> NewServer(std::string_view decryption);

}  // namespace core::encryption
