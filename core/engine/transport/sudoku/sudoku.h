#pragma once

// The Sudoku protocol: the endpoint configuration and its tables, the address and datagram codecs,
// KIP messages and key derivation, the client and server handshakes (table probing, replay
// protection, fallback recording) and the first session message.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/sudoku/crypto/crypto.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel.h"
#include "core/engine/transport/sudoku/obfs/sudoku/sudoku.h"

namespace core::sudoku {

using runtime::Task;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using obfs::TablePtr;

// ---- configuration ----

// Go's strings.TrimSpace for ASCII white space.
std::string_view trimSpace(std::string_view s);

struct ProtocolConfig {
    std::string ServerAddress;
    std::string Key;
    std::string AEADMethod = "chacha20-poly1305";
    TablePtr Table;
    std::vector<TablePtr> Tables;
    int PaddingMin = 10;
    int PaddingMax = 30;
    bool EnablePureDownlink = true;
    std::string TargetAddress;
    int HandshakeTimeoutSeconds = 5;
    bool DisableHTTPMask = false;
    std::string HTTPMaskMode = "legacy";
    bool HTTPMaskTLSEnabled = false;
    std::string HTTPMaskHost;
    std::string HTTPMaskPathRoot;
    std::string Multiplex = "off";
    std::string HTTPMaskMultiplex;

    Error Validate() const;
    Error ValidateClient() const;
    std::string MultiplexMode() const;
    bool SessionMuxEnabled() const { return MultiplexMode() == "on"; }
    // Tables when given, else the single table, else none.
    std::vector<TablePtr> candidateTables() const;
};

Result<std::string> NormalizeMultiplexMode(std::string_view text);
Result<std::string> NormalizeTableType(std::string_view text);
Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables);
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view key,
                                                                std::string_view tableType,
                                                                std::string_view customTable,
                                                                const std::vector<std::string>& customTables);
bool isLegacyHTTPMaskMode(std::string_view mode);

// ---- addresses and datagrams ----

Result<Bytes> EncodeAddress(std::string_view hostPort);
// Consumes one encoded address from the front of in.
Result<std::string> DecodeAddress(ByteView& in);
Task<Error> WriteDatagram(net::Conn& w, std::string_view addr, ByteView payload);
struct Datagram {
    std::string addr;
    Bytes payload;
};
Task<Result<Datagram>> ReadDatagram(net::Conn& r);

// A datagram stream after the UDP-over-TCP start, as a packet connection.
class UoTPacketConn final : public net::PacketConn {
  public:
    explicit UoTPacketConn(net::ConnPtr conn) : conn_(std::move(conn)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override { return conn_->Close(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }

  private:
    net::ConnPtr conn_;
    runtime::AsyncMutex writeMu_;  // keeps each frame whole when several tasks answer
};

// ---- KIP messages and keys ----

inline constexpr uint8_t KIPTypeClientHello = 1;
inline constexpr uint8_t KIPTypeServerHello = 2;
inline constexpr uint8_t KIPTypeOpenTCP = 16;
inline constexpr uint8_t KIPTypeStartMux = 17;
inline constexpr uint8_t KIPTypeStartUoT = 18;
inline constexpr uint8_t KIPTypeSkip = 20;
inline constexpr uint32_t kFeatures = 0x17;

extern const Error errKIPProtocol;  // "kip protocol error"

struct KIPMessage {
    uint8_t Type = 0;
    Bytes Payload;
};
Task<Error> WriteKIPMessage(net::Conn* w, uint8_t type, ByteView payload);
Task<Result<KIPMessage>> ReadKIPMessage(net::Conn* r);

struct KIPClientHello {
    int64_t Timestamp = 0;  // Unix seconds
    std::array<uint8_t, 8> UserHash{};
    std::array<uint8_t, 16> Nonce{};
    std::array<uint8_t, 32> ClientPub{};
    uint32_t Features = 0;
    uint32_t TableHint = 0;
    bool HasTableHint = false;
    Bytes EncodePayload() const;
};
Result<KIPClientHello> DecodeKIPClientHelloPayload(ByteView b);

struct KIPServerHello {
    std::array<uint8_t, 16> Nonce{};
    std::array<uint8_t, 32> ServerPub{};
    uint32_t SelectedFeats = 0;
    Bytes EncodePayload() const;
};
Result<KIPServerHello> DecodeKIPServerHelloPayload(ByteView b);

std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key);
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);
struct DirectionalBases {
    Bytes c2s, s2c;
};
DirectionalBases derivePSKDirectionalBases(std::string_view seed);
Result<Bytes> x25519SharedSecret(const core::crypto::EcdhKey* priv, ByteView peerPub);
Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed, ByteView shared,
                                                       ByteView nonce);

// The clock of the hello timestamps and the replay sets (Unix seconds); tests move it.
extern std::function<int64_t()> timeNow;

// ---- the obfuscation layer and handshakes ----

// Reads through one codec and writes through another over the same raw stream.
class directionalConn final : public obfs::wrapConn {
  public:
    directionalConn(net::ConnPtr raw, net::ConnPtr reader, net::ConnPtr writer)
        : wrapConn(std::move(raw)), reader_(std::move(reader)), writer_(std::move(writer)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    void ReplaceWriter(net::ConnPtr writer) { writer_ = std::move(writer); }
    const net::ConnPtr& reader() const { return reader_; }

  private:
    net::ConnPtr reader_, writer_;
};

// The client's stack on raw: the uplink encoder on table, and the downlink decoder.
net::ConnPtr newClientObfsConn(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table);
struct ServerObfs {
    std::shared_ptr<obfs::Conn> uplink;
    std::shared_ptr<directionalConn> conn;
};
ServerObfs newServerObfsConn(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table, bool record);

struct ClientTable {
    TablePtr table;
    uint32_t hint = 0;
    bool sendHint = false;
};
Result<ClientTable> pickClientTable(const ProtocolConfig& cfg);

// Dials nothing: runs the client side on an established stream and returns the keyed record stream.
Task<Result<net::ConnPtr>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig* cfg);
Task<Result<uint32_t>> kipHandshakeClient(crypto::RecordConn* rc, std::string_view seed, uint32_t features,
                                          uint32_t hint, bool sendHint,
                                          const std::array<uint8_t, 8>& userHash);

// The handshake failed in a way that suggests a foreign client: Recorded is every byte read from it,
// in order, and Conn the stream to go on relaying from.
class SuspiciousError final : public errors::ErrorNode {
  public:
    SuspiciousError(Error err, net::ConnPtr conn, Bytes recorded)
        : err_(std::move(err)), conn_(std::move(conn)), recorded_(std::move(recorded)) {}
    std::string Message() const override { return err_.Message(); }
    std::span<const Error> Unwrap() const override { return {&err_, 1}; }
    const net::ConnPtr& Conn() const { return conn_; }
    const Bytes& GetBufferedAndRecorded() const { return recorded_; }

  private:
    Error err_;
    net::ConnPtr conn_;
    Bytes recorded_;
};

struct HandshakeMeta {
    std::string UserHash;
};

// The replay sets of every listener in the process, per user hash.
bool allowHandshake(std::string_view userHash, int64_t now, const std::array<uint8_t, 16>& nonce);
// For tests: forget every set.
void resetHandshakeReplay();

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello* hello);
Task<Error> probeHandshakeBytes(ByteView bytes, const ProtocolConfig& cfg, const TablePtr& table);

struct ServerHandshakeResult {
    net::ConnPtr conn;
    HandshakeMeta meta;
};
Task<Result<ServerHandshakeResult>> ServerHandshake(net::ConnPtr raw, const ProtocolConfig* cfg);

// ---- the early handshake and the HTTP-mask tunnel ----

using ReplayAllowFunc = std::function<bool(std::string_view userHash, int64_t now,
                                           const std::array<uint8_t, 16>& nonce)>;

struct EarlyCodecConfig {
    std::string PSK;
    std::string AEAD;
    bool EnablePureDownlink = true;
    int PaddingMin = 0;
    int PaddingMax = 0;
};

struct EarlyClientState {
    Bytes RequestPayload;
    EarlyCodecConfig cfg;
    TablePtr table;
    std::array<uint8_t, 16> nonce{};
    std::shared_ptr<core::crypto::EcdhKey> ephemeral;
    DirectionalBases session;
    bool responseSet = false;

    Task<Error> ProcessResponse(Bytes response);
    bool Ready() const { return responseSet; }
    Result<net::ConnPtr> WrapConn(net::ConnPtr conn) const;
};
Task<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig cfg, TablePtr table,
                                                                     uint32_t hint, bool sendHint,
                                                                     std::array<uint8_t, 8> userHash,
                                                                     uint32_t features);

struct EarlyServerState {
    Bytes ResponsePayload;
    std::string UserHash;
    EarlyCodecConfig cfg;
    TablePtr table;
    DirectionalBases session;
    Result<net::ConnPtr> WrapConn(net::ConnPtr conn) const;
};
Task<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg,
                                                                           ReplayAllowFunc allow,
                                                                           std::vector<TablePtr> tables,
                                                                           Bytes payload);

Task<Result<httpmask::ClientEarlyHandshakePtr>> NewHTTPMaskClientEarlyHandshake(EarlyCodecConfig cfg,
                                                                               TablePtr table, uint32_t hint,
                                                                               bool sendHint,
                                                                               std::array<uint8_t, 8> userHash,
                                                                               uint32_t features);
httpmask::TunnelServerEarlyHandshakePtr NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig cfg,
                                                                        std::vector<TablePtr> tables,
                                                                        ReplayAllowFunc allow);

bool isHTTPMaskTunnelMode(std::string_view mode);

// Dials the HTTP tunnel in the configured mode; upgrade (may be empty) turns the tunnel stream into
// a Sudoku stream when no early handshake applies.
Task<Result<net::ConnPtr>> DialHTTPMaskTunnel(runtime::ContextPtr ctx, std::string serverAddress,
                                              const ProtocolConfig* cfg, httpmask::DialFunc dial,
                                              httpmask::UpgradeFunc upgrade);

class HTTPMaskTunnelServer {
  public:
    HTTPMaskTunnelServer(const ProtocolConfig* cfg, httpmask::TunnelServerPtr ts) : cfg_(cfg), ts_(std::move(ts)) {}
    struct Wrapped {
        net::ConnPtr conn;
        std::shared_ptr<const ProtocolConfig> cfg;  // null: none
        bool handled = false;
        Error err;
    };
    Task<Wrapped> WrapConn(net::ConnPtr conn);
    bool Active() const { return ts_ != nullptr; }
    const httpmask::TunnelServerPtr& TunnelServer() const { return ts_; }

  private:
    const ProtocolConfig* cfg_;  // the listener's, shared
    httpmask::TunnelServerPtr ts_;
};
std::shared_ptr<HTTPMaskTunnelServer> newHTTPMaskTunnelServer(const ProtocolConfig* cfg, bool passThroughOnReject);

enum class SessionType : int { SessionTypeTCP = 0, SessionTypeUoT = 1, SessionTypeMultiplex = 2 };
struct ServerSession {
    net::ConnPtr Conn;
    SessionType Type = SessionType::SessionTypeTCP;
    std::string Target;
    std::string UserHash;
};
Task<Result<ServerSession>> ReadServerSession(net::ConnPtr conn, const HandshakeMeta* meta);

}  // namespace core::sudoku

namespace core::sudoku::multiplex {
class Session;
}

namespace core::sudoku {

// ---- multiplexing ----

class MultiplexClient {
  public:
    explicit MultiplexClient(std::shared_ptr<multiplex::Session> sess) : sess_(std::move(sess)) {}
    Task<Result<net::ConnPtr>> Dial(runtime::ContextPtr ctx, std::string_view target);
    void Close();
    bool IsClosed() const;
    // Resolves once the session has ended (at once for none).
    Task<void> Done() const;

  private:
    std::shared_ptr<multiplex::Session> sess_;
};
Task<Result<std::shared_ptr<MultiplexClient>>> StartMultiplexClient(runtime::ContextPtr ctx,
                                                                    net::ConnPtr conn);

class MultiplexServer {
  public:
    explicit MultiplexServer(std::shared_ptr<multiplex::Session> sess) : sess_(std::move(sess)) {}
    struct Stream {
        net::ConnPtr conn;
        std::string target;
    };
    Task<Result<Stream>> AcceptTCP();
    void Close();

  private:
    std::shared_ptr<multiplex::Session> sess_;
};
Result<std::shared_ptr<MultiplexServer>> AcceptMultiplexServer(net::ConnPtr conn);

// One shared session per outbound, made on demand; after the first successful dial a maintenance
// task makes it again in the background whenever it ends, so the next dial finds one ready.
class MultiplexDialer : public std::enable_shared_from_this<MultiplexDialer> {
  public:
    using BaseDialer = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr)>;
    explicit MultiplexDialer(BaseDialer base);
    ~MultiplexDialer();
    Task<Result<net::ConnPtr>> Dial(runtime::ContextPtr ctx, std::string target);
    Error Close();
    // Keeps a session until ctx ends: back-off 250 ms doubling to 5 s while creation fails, 250 ms
    // after a session ended.
    Task<void> Maintain(runtime::ContextPtr ctx);
    // Sessions made so far (for tests).
    int Created() const { return created_.load(); }

  private:
    Task<Result<std::shared_ptr<MultiplexClient>>> getOrCreateClient(runtime::ContextPtr ctx);
    Task<Result<std::shared_ptr<MultiplexClient>>> createClient(runtime::ContextPtr ctx);
    void discardClient(const std::shared_ptr<MultiplexClient>& c);
    void startMaintaining();

    BaseDialer dialBase_;
    runtime::AsyncMutex createMu_;  // one creation at a time
    std::mutex mu_;                 // guards client_, closed_, createStop_, maintainStop_, maintaining_
    std::shared_ptr<MultiplexClient> client_;
    bool closed_ = false;
    runtime::CancelFunc createStop_;
    runtime::CancelFunc maintainStop_;
    bool maintaining_ = false;
    std::atomic<int> created_{0};
};
// True when the timer ran out, false when ctx ended first.
Task<bool> waitMultiplexRetry(runtime::ContextPtr ctx, std::chrono::milliseconds d);
Result<std::shared_ptr<MultiplexDialer>> NewMultiplexDialer(MultiplexDialer::BaseDialer base);

}  // namespace core::sudoku
