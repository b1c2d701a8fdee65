#pragma once

// The TrustTunnel protocol: proxied traffic as HTTP CONNECT requests to one server over HTTP/2 on
// TLS or HTTP/3 on QUIC. Every TCP stream, every UDP association ("_udp2") and every ICMP echo
// channel ("_icmp") is one request whose request body carries the client's bytes and whose response
// body the server's. The client side (Client, PoolClient) and the server side (Service) both live
// here, with the length-prefixed datagram and fixed-size ICMP records that run inside the streams.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/constant/conn.h"
#include "core/engine/transport/vmess/tls.h"

namespace core::stdtls {
struct Config;
}
namespace core::quic {
struct TlsConfig;
}
namespace core::xhttp {
class RoundTripper;
}

namespace core::trusttunnel {

using runtime::ContextPtr;
using runtime::Task;

// What the requests say of the client.
inline constexpr std::string_view kOSName = "windows";
inline constexpr std::string_view kCoreName = "korvan";
inline constexpr std::string_view kCoreVersion = "1.10.0";

inline constexpr std::string_view kUDPHost = "_udp2";
inline constexpr std::string_view kICMPHost = "_icmp";
inline constexpr std::string_view kCheckHost = "_check";

extern const Error ErrOnlyIP;  // "only support IP"

// A client's connection without open streams, and a server's connection that sends no request head,
// are let go after this long.
inline constexpr std::chrono::seconds kIdleTimeout{30};

// ---- records --------------------------------------------------------------------------------------

// Header sizes of the datagram records: client to server 41 + name, server to client 40.
inline constexpr size_t kClientHeaderBase = 41;
inline constexpr size_t kServerHeaderSize = 40;
inline constexpr size_t kICMPRequestSize = 23;
inline constexpr size_t kICMPReplySize = 22;
// No datagram is larger; a record that claims more ends its flow before anything is read into it.
inline constexpr size_t kMaxPayload = 65535;

// IPv4 as 12 zero bytes and its 4; IPv6 (IPv4-mapped included) as its 16 bytes.
std::array<uint8_t, 16> buildPaddingIP(const netip::Addr& ip);
// 12 zero bytes and a last four other than 0.0.0.1 read as IPv4, anything else as IPv6.
netip::Addr parse16BytesIP(std::span<const uint8_t, 16> b);

// The client's record head for a payload of n bytes to dst, into out (at least
// kClientHeaderBase + kCoreName's size bytes); its size.
size_t PutClientHeader(std::span<uint8_t> out, const netip::AddrPort& dst, size_t n);
// The server's record head for a payload of n bytes from src, into out (kServerHeaderSize bytes).
void PutServerHeader(std::span<uint8_t> out, const netip::AddrPort& src, size_t n);

struct ServerRecordHead {
    netip::AddrPort source;
    size_t payload = 0;
};
// "invalid udp length: %d" below 36 or past kMaxPayload.
Result<ServerRecordHead> ParseServerHeader(std::span<const uint8_t, kServerHeaderSize> b);

struct ClientRecordHead {
    netip::AddrPort destination;
    size_t nameLength = 0;  // application-name bytes that follow the 41
    size_t payload = 0;
};
// "invalid udp length: %d" when the length leaves less than 37 beside the name, or past kMaxPayload.
Result<ClientRecordHead> ParseClientHeader(std::span<const uint8_t, kClientHeaderBase> b);

struct PingRequest {
    uint16_t id = 0;
    netip::Addr destination;
    uint16_t seq = 0;
    uint8_t ttl = 0;
    uint16_t dataSize = 0;
};
struct PingReply {
    uint16_t id = 0;
    netip::Addr source;
    uint8_t type = 0, code = 0;
    uint16_t seq = 0;
};
std::array<uint8_t, kICMPRequestSize> EncodePingRequest(const PingRequest& r);
PingRequest ParsePingRequest(std::span<const uint8_t, kICMPRequestSize> b);
std::array<uint8_t, kICMPReplySize> EncodePingReply(const PingReply& r);
PingReply ParsePingReply(std::span<const uint8_t, kICMPReplySize> b);

// "Basic " + Base64 of "user:password".
std::string buildAuth(std::string_view username, std::string_view password);
// The user and password of a Proxy-Authorization value: "Basic " in any case, standard Base64,
// cut at the first colon; none otherwise.
std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header);

// ---- client ---------------------------------------------------------------------------------------

using DialOptionsFunc = std::function<std::vector<dialer::Option>()>;

struct ClientOptions {
    constant::DialerPtr Dialer;
    DialOptionsFunc DialOptions;
    std::string Server;  // host:port
    std::string Username, Password;
    vmess::TLSConfig TLSConfig;
    bool QUIC = false;
    std::string QUICCongestionControl;
    int QUICCwnd = 0;
    std::string QUICBBRProfile;
    bool HealthCheck = false;
    int MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
};

class httpConn;
class ClientPacketConn;
class IcmpConn;

// One HTTP transport (one HTTP/2 or QUIC connection at a time) to the server; every stream is a
// request on it. Streams open in the background: Dial, ListenPacket and ListenICMP return at once
// and the first read or write shows the failure.
class Client : public std::enable_shared_from_this<Client> {
  public:
    ~Client();
    net::ConnPtr Dial(ContextPtr ctx, const std::string& address);
    std::shared_ptr<ClientPacketConn> ListenPacket(ContextPtr ctx);
    std::shared_ptr<IcmpConn> ListenICMP(ContextPtr ctx);
    // The "_check" request, outside the stream count.
    Task<Error> HealthCheck(ContextPtr ctx);
    // Closes the transport's connections (a later stream dials again) and stops the health loop.
    Error Close();
    void ResetConnections();
    // Open streams; the pool reads it.
    int64_t Count() const { return count_.load(); }
    const ClientOptions& Options() const { return options_; }

  private:
    friend Result<std::shared_ptr<Client>> NewClient(ContextPtr ctx, ClientOptions options);
    Client() = default;
    std::shared_ptr<httpConn> roundTrip(std::string authority, std::string userAgent);
    static Task<void> openStream(std::shared_ptr<Client> self, std::shared_ptr<httpConn> c, ContextPtr ctx,
                                 runtime::CancelFunc cancel, std::string authority, std::string userAgent);
    friend class httpConn;
    static Task<void> loopHealthCheck(std::weak_ptr<Client> self);
    // Closes the connection once no stream has been open for the idle time.
    static Task<void> loopIdle(std::weak_ptr<Client> self);
    void streamClosed();
    std::shared_ptr<xhttp::RoundTripper> transport();
    std::shared_ptr<xhttp::RoundTripper> newTransport();
    void resetHealthCheckTimer();

    ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    ClientOptions options_;
    std::string auth_;
    std::shared_ptr<const quic::TlsConfig> quicTLS_;  // with QUIC
    std::mutex mu_;                                   // guards roundTripper_
    std::shared_ptr<xhttp::RoundTripper> roundTripper_;
    std::once_flag startOnce_;
    std::atomic<std::chrono::steady_clock::time_point> nextCheck_{};
    std::atomic<std::chrono::steady_clock::time_point> idleSince_{};
    std::atomic<bool> idleLoop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> count_{0};
};
using ClientPtr = std::shared_ptr<Client>;

// "require alpn h2" / "require alpn h3" for an ALPN list without the needed protocol; an empty list
// becomes that one protocol. No connection is made.
Result<std::shared_ptr<Client>> NewClient(ContextPtr ctx, ClientOptions options);

// Clients to one server; each stream goes to the least loaded, and clients are added by the
// configured connection and stream limits.
class PoolClient {
  public:
    Task<Result<net::ConnPtr>> Dial(ContextPtr ctx, const std::string& address);
    Task<Result<std::shared_ptr<ClientPacketConn>>> ListenPacket(ContextPtr ctx);
    Task<Result<std::shared_ptr<IcmpConn>>> ListenICMP(ContextPtr ctx);
    Error Close();
    int MaxConnections() const { return maxConnections_; }
    int MinStreams() const { return minStreams_; }
    int MaxStreams() const { return maxStreams_; }
    size_t Clients() const;

  private:
    friend Result<std::shared_ptr<PoolClient>> NewPoolClient(ContextPtr ctx, ClientOptions options);
    Result<ClientPtr> getClient();
    Result<ClientPtr> newTransportLocked();

    mutable std::mutex mu_;  // guards clients_
    int maxConnections_ = 0, minStreams_ = 0, maxStreams_ = 0;
    ContextPtr ctx_;
    ClientOptions options_;
    std::vector<ClientPtr> clients_;
};
// No limits at all: 8 connections and 5 streams.
Result<std::shared_ptr<PoolClient>> NewPoolClient(ContextPtr ctx, ClientOptions options);

// The client's "_udp2" stream as a packet connection: every destination in one stream. One reader
// and one writer at a time.
class ClientPacketConn final : public net::PacketConn {
  public:
    explicit ClientPacketConn(std::shared_ptr<httpConn> c);
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    // ErrOnlyIP for a destination that is not an IP; the payload length on success.
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override;
    net::AddrPtr LocalAddr() const override;
    Error SetReadDeadline(net::Deadline t) override;
    Error SetWriteDeadline(net::Deadline t) override;
    static constexpr size_t FrontHeadroom() { return kClientHeaderBase + 255; }

  private:
    std::shared_ptr<httpConn> c_;
};

// The "_icmp" stream of the client.
class IcmpConn {
  public:
    explicit IcmpConn(std::shared_ptr<httpConn> c) : c_(std::move(c)) {}
    Task<Error> WritePing(uint16_t id, const netip::Addr& destination, uint16_t seq, uint8_t ttl,
                          uint16_t dataSize);
    Task<Result<PingReply>> ReadPing();
    Error Close();

  private:
    std::shared_ptr<httpConn> c_;
};

// ---- server ---------------------------------------------------------------------------------------

struct Metadata {
    std::string Protocol;  // "trusttunnel"
    net::SocksAddr Source{netip::Addr(), 0};
    net::SocksAddr Destination{netip::Addr(), 0};
};

// Where the accepted streams and associations go.
class Handler {
  public:
    virtual ~Handler() = default;
    // user: the authenticated user; local: the address the client reached.
    virtual Task<Error> NewConnection(std::string user, net::AddrPtr local, net::ConnPtr conn,
                                      Metadata m) = 0;
    virtual Task<Error> NewPacketConnection(std::string user, net::AddrPtr local, net::PacketConnPtr conn,
                                            Metadata m) = 0;
};

// One request, whatever HTTP version carries it.
class ServerRequest {
  public:
    virtual ~ServerRequest() = default;
    virtual const std::string& Method() const = 0;
    virtual const std::string& Authority() const = 0;
    // The first value of a header, "" when absent.
    virtual std::string Header(std::string_view name) const = 0;
    virtual net::AddrPtr RemoteAddr() const = 0;
    virtual net::AddrPtr LocalAddr() const = 0;
    // Sends the head (an empty body follows for anything but 200) and flushes it.
    virtual Task<Error> Respond(int status) = 0;
    // Reads give the request body, writes send the response body (flushed each).
    virtual net::ConnPtr Body() = 0;
};

// The server's serving state for the inbound: its sockets and TLS settings.
struct StartOptions {
    net::ListenerPtr tcp;                            // HTTP/1.1 and HTTP/2
    std::shared_ptr<const stdtls::Config> tls;       // for tcp; none serves it in the clear
    net::PacketConnPtr udp;                          // HTTP/3
    std::shared_ptr<const quic::TlsConfig> quicTLS;  // for udp
};

class Service : public std::enable_shared_from_this<Service> {
  public:
    void UpdateUsers(std::map<std::string, std::string> users);
    Error Start(StartOptions options);
    Task<void> ServeHTTP(std::shared_ptr<ServerRequest> r);
    Error Close();
    // Serves one accepted TCP connection (TLS already applied) as HTTP/1.1 or HTTP/2.
    Task<void> ServeConn(net::ConnPtr conn);

  private:
    friend std::shared_ptr<Service> NewService(std::shared_ptr<Handler>, std::string, int, std::string);
    bool verify(const ServerRequest& r, std::string& user) const;
    static Task<void> acceptTCP(std::shared_ptr<Service> self, net::ListenerPtr l);
    static Task<void> acceptQUIC(std::shared_ptr<Service> self);

    std::shared_ptr<Handler> handler_;
    std::string quicCongestionControl_;
    int quicCwnd_ = 0;
    std::string quicBBRProfile_;
    std::atomic<std::shared_ptr<const std::map<std::string, std::string>>> users_{
        std::make_shared<const std::map<std::string, std::string>>()};
    StartOptions started_;
    std::shared_ptr<void> h3_;  // the QUIC listener
    std::atomic<bool> closed_{false};
    std::mutex mu_;                                       // guards conns_ and nextConn_
    std::map<uint64_t, std::weak_ptr<net::Conn>> conns_;  // TCP connections being served
    uint64_t nextConn_ = 0;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Handler> handler, std::string quicCongestionControl,
                                    int quicCwnd, std::string quicBBRProfile);

// The server's "_udp2" stream as a packet connection: ReadFrom gives each record's destination,
// WriteTo takes the reply's source.
class ServerPacketConn final : public net::PacketConn {
  public:
    explicit ServerPacketConn(net::ConnPtr c);
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override { return c_->Close(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
    // The first record, read ahead to learn the association's destination; ReadFrom gives it first.
    Task<Error> ReadFirst();
    const netip::AddrPort& FirstDestination() const { return firstDst_; }
    static constexpr size_t FrontHeadroom() { return kServerHeaderSize; }

  private:
    net::ConnPtr c_;
    std::vector<uint8_t> first_;
    bool haveFirst_ = false;
    netip::AddrPort firstDst_;
};

}  // namespace core::trusttunnel
