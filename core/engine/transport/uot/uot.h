#pragma once

// UDP over TCP: datagrams carried over one stream. A stream whose proxy target is one of the two
// magic names (port 0) carries packets of [address, 2-byte length, payload]; version 2 first sends
// a request (is-connect byte, SOCKS destination). The address form of the packets: 0x00 IPv4,
// 0x01 IPv6, 0x02 a length-prefixed name, then the port.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/engine/common/net/extended.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::uot {

using runtime::Task;

// Version 2's name, and version 1's.
inline constexpr std::string_view MagicAddress = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view LegacyMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr uint8_t Version1 = 1;
inline constexpr uint8_t Version2 = 2;

// The proxy target of a stream of the version: the magic name with port 0.
socks5::Addr RequestDestination(uint8_t version);
// The version a target names, or 0 for an ordinary target.
uint8_t VersionOf(const socks5::Addr& destination);

struct Request {
    bool IsConnect = false;
    socks5::Addr Destination;
};

// Reads a version-2 request.
Task<Result<Request>> ReadRequest(net::Conn& conn);

// Datagrams over a stream. The client's WriteTo addresses each datagram to its destination (with a
// version-2 request, written in front of the first packet); ReadFrom gives the source of replies.
// On the server the roles turn: ReadFrom gives the destination the client named, WriteTo writes a
// reply from a source. Writers are serialised; one reader at a time.
class Conn final : public net::EnhancePacketConn {
  public:
    // request: the version-2 request, sent with the first packet; none for version 1 and servers.
    Conn(net::ConnPtr stream, std::optional<Request> request);
    ~Conn() override;
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::WaitReadFromResult> WaitReadFrom() override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override { return stream_->Close(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    const net::ConnPtr& Stream() const { return stream_; }

  private:
    struct Writers;
    net::ConnPtr stream_;
    std::optional<Request> request_;
    std::unique_ptr<Writers> writers_;
};

std::shared_ptr<Conn> NewConn(net::ConnPtr stream, std::optional<Request> request = std::nullopt);

// The packet form of an address, appended to out; false for an address without that form.
bool AppendAddr(std::vector<uint8_t>& out, const net::AddrPtr& addr);
// Reads one packet-form address.
Task<Result<net::AddrPtr>> ReadAddr(net::Conn& conn);

}  // namespace core::uot
