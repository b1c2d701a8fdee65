#pragma once

// The Hysteria 2 wire protocol: authentication as an HTTP/3 request with its bandwidth exchange,
// the TCP request and response that open a proxied stream, UDP messages in QUIC datagrams with their
// fragmentation and reassembly, and the random padding every message carries.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::hysteria2 {

using runtime::Task;

constexpr uint64_t FrameTypeTCPRequest = 0x401;
constexpr int StatusAuthOK = 233;
constexpr std::string_view URLHost = "hysteria";
constexpr std::string_view URLPath = "/auth";

constexpr std::string_view RequestHeaderAuth = "Hysteria-Auth";
constexpr std::string_view ResponseHeaderUDPEnabled = "Hysteria-UDP";
constexpr std::string_view CommonHeaderCCRX = "Hysteria-CC-RX";
constexpr std::string_view CommonHeaderPadding = "Hysteria-Padding";

constexpr size_t MaxAddressLength = 2048;
constexpr size_t MaxMessageLength = 2048;
constexpr size_t MaxPaddingLength = 4096;
// The largest UDP payload a message may carry (its reassembled size too).
constexpr size_t MaxUDPSize = 4096;

extern const Error ErrInvalidAddressLength;  // "invalid address length"
extern const Error ErrInvalidMessageLength;  // "invalid message length"
extern const Error ErrInvalidPaddingLength;  // "invalid padding length"
extern const Error ErrInvalidFrameType;      // "invalid frame type"
extern const Error ErrInvalidUDPMessage;     // "invalid UDP message"

struct AuthRequest {
    std::string Auth;
    uint64_t Rx = 0;  // the client's receive rate in bytes per second; 0: unknown
};

struct AuthResponse {
    bool UDPEnabled = false;
    uint64_t Rx = 0;      // the server's receive limit; 0: unlimited
    bool RxAuto = false;  // the server asks the client to pick its own rate (BBR)
};

// Random padding of a length in [min, max).
std::string RandomPadding(size_t min, size_t max);

void AuthRequestToHeader(http3::Headers& h, const AuthRequest& req);
AuthRequest AuthRequestFromHeader(const http3::Headers& h);
void AuthResponseToHeader(http3::Headers& h, const AuthResponse& resp);
AuthResponse AuthResponseFromHeader(const http3::Headers& h);

// The TCP request: frame type, address ("host:port") and padding.
std::vector<uint8_t> TCPRequest(std::string_view address);
// Reads a TCP request, its frame type included; the address.
Task<Result<std::string>> ReadTCPRequest(net::Conn& c);
// The TCP response: status (0 ok), message and padding.
std::vector<uint8_t> TCPResponse(bool ok, std::string_view message);
struct TCPResponseResult {
    bool OK = false;
    std::string Message;
};
Task<Result<TCPResponseResult>> ReadTCPResponse(net::Conn& c);

struct UDPMessage {
    uint32_t SessionID = 0;
    uint16_t PacketID = 0;
    uint8_t FragID = 0;
    uint8_t FragCount = 1;
    std::string Addr;  // "host:port"
    std::vector<uint8_t> Data;

    size_t HeaderSize() const;
    size_t Size() const { return HeaderSize() + Data.size(); }
};

// Appends the datagram form of m to out.
void SerializeUDPMessage(const UDPMessage& m, std::vector<uint8_t>& out);
Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> b);

// m cut into fragments whose datagram form fits maxSize; m alone when it fits. Every fragment
// carries the address; none when not even the header fits or more than 255 fragments are needed.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t maxSize);

// Reassembles the fragments of one packet at a time (the newest packet id wins); a message that
// is not fragmented passes through.
class Defragger {
  public:
    std::optional<UDPMessage> Feed(UDPMessage m);

  private:
    uint16_t packetID_ = 0;
    std::vector<std::optional<UDPMessage>> frags_;
    size_t count_ = 0;
    size_t size_ = 0;
};

}  // namespace core::hysteria2
