#pragma once

// The GOST relay client: one request of typed features (credentials, target address, network) and
// one status answer open a relay stream, optionally inside TLS and one stream of an smux session;
// a TCP target's bytes then follow raw, a UDP target's datagrams each behind a 2-byte length.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/constant/conn.h"

namespace core::gost {

using runtime::ContextPtr;
using runtime::Task;

inline constexpr uint8_t Version = 1;
inline constexpr uint8_t CmdConnect = 0x01;
inline constexpr uint8_t FlagUDP = 0x80;

inline constexpr uint8_t FeatureUserAuth = 0x01;
inline constexpr uint8_t FeatureAddr = 0x02;
inline constexpr uint8_t FeatureNetwork = 0x04;

inline constexpr uint16_t NetworkTCP = 0;
inline constexpr uint16_t NetworkUDP = 1;

// The most one length field holds: a feature's data, the feature list, one datagram.
inline constexpr size_t MaxLength = 65535;

struct RelayOption {
    std::string Server;
    int Port = 0;
    bool Forward = false;  // the server has a fixed target; requests carry no address
    bool TLS = false;
    bool Mux = false;
    std::string SNI;
    std::string Username, Password;  // each at most 255 bytes
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate, PrivateKey;
    std::string ClientFingerprint;
};

// The address feature's data for "host:port": type 1 and 4 bytes (also for an IPv4-mapped IPv6
// address), type 4 and 16 bytes, or type 3, a length byte and the name; then the port.
Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view address);

// The whole request in one buffer: header, then user auth (when either credential is set), the
// address (unless target is empty) and the network.
Result<std::vector<uint8_t>> BuildRelayRequest(bool udp, std::string_view target, std::string_view username,
                                               std::string_view password);
Task<Error> WriteRelayRequest(net::Conn& w, bool udp, std::string_view target, std::string_view username,
                              std::string_view password);

// "success", "bad request", ... "internal server error", "unknown".
std::string_view StatusText(uint8_t status);

// Reads the 4-byte answer and skips its features; any status but 0 fails.
Task<Error> ReadRelayConnectResponse(net::Conn& r);

// Datagrams of one UDP association over a relay stream, bound to one target for its life. Reads
// are expected from one task; writes may come from several and each datagram goes out whole.
class RelayPacketConn final : public net::PacketConn {
  public:
    RelayPacketConn(net::ConnPtr stream, net::AddrPtr target);
    ~RelayPacketConn() override;
    // A datagram larger than p is read whole and the rest dropped; the source is always the target.
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override { return stream_->Close(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }

  private:
    struct Lock;
    net::ConnPtr stream_;
    net::AddrPtr target_;
    std::unique_ptr<Lock> wmu_;
};

// One stream of a fresh smux (version 1) client session over conn; closing the stream ends the
// session. A failed open closes the session and with it conn.
Task<Result<net::ConnPtr>> OpenMuxStream(net::ConnPtr conn);

// DialContext ("tcp...") and ListenPacket ("udp...") through the relay server, over base.
constant::DialerPtr NewRelayDialer(constant::DialerPtr base, RelayOption option);

}  // namespace core::gost
