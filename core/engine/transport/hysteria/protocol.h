#pragma once

// Hysteria v1 on the wire: the hello on the control stream and the server's answer, the request at
// the start of every other stream and its response, UDP messages in QUIC datagrams (fragmented past
// the datagram size), and the server port list of port hopping. Integers are big-endian.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::hysteria {

using runtime::Task;

inline constexpr uint8_t ProtocolVersion = 3;

struct ClientHello {
    uint64_t SendBPS = 0;
    uint64_t RecvBPS = 0;
    std::string Auth;
};
void WriteClientHello(const ClientHello& h, std::vector<uint8_t>& out);

struct ServerHello {
    bool OK = false;
    uint64_t SendBPS = 0;
    uint64_t RecvBPS = 0;  // the rate this client may send at
    std::string Message;
};
Task<Result<ServerHello>> ReadServerHello(net::Conn& c);

struct ClientRequest {
    bool UDP = false;
    std::string Host;
    uint16_t Port = 0;
};
void WriteClientRequest(const ClientRequest& r, std::vector<uint8_t>& out);

struct ServerResponse {
    bool OK = false;
    uint32_t UDPSessionID = 0;
    std::string Message;
};
Task<Result<ServerResponse>> ReadServerResponse(net::Conn& c);

// The server's side, for tests and the test server: the same layouts read and written the other
// way.
Task<Result<ClientHello>> ReadClientHello(net::Conn& c);
void WriteServerHello(const ServerHello& h, std::vector<uint8_t>& out);
Task<Result<ClientRequest>> ReadClientRequest(net::Conn& c);
void WriteServerResponse(const ServerResponse& r, std::vector<uint8_t>& out);

struct UDPMessage {
    uint32_t SessionID = 0;
    std::string Host;
    uint16_t Port = 0;
    uint16_t MsgID = 0;  // 0: not fragmented
    uint8_t FragID = 0;
    uint8_t FragCount = 1;
    std::vector<uint8_t> Data;

    size_t HeaderSize() const { return 14 + Host.size(); }
    size_t Size() const { return HeaderSize() + Data.size(); }
    // Appends exactly Size() bytes.
    void Pack(std::vector<uint8_t>& out) const;
};
extern const Error ErrInvalidDataLength;  // "invalid data length"
// The data length must match what remains of b.
Result<UDPMessage> UnpackUDPMessage(std::span<const uint8_t> b);

// The fragments of m for datagrams of at most maxPayload bytes (m itself when it fits), each with
// m's MsgID; empty when m cannot be cut that small (no room for data, or more than 255 pieces).
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t maxPayload);

// Reassembles one fragmented message at a time: a fragment of another MsgID starts over.
class Defragger {
  public:
    std::optional<UDPMessage> Feed(UDPMessage m);

  private:
    uint16_t msgID_ = 0;
    std::vector<std::optional<UDPMessage>> frags_;
    uint8_t count_ = 0;
};

// "1000,1001-1003": single ports and ranges (either order), duplicates kept, in the text's order.
// Errors: "invalid port", "invalid port range".
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

}  // namespace core::hysteria
