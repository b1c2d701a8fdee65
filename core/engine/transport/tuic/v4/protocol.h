/*
 * Declares the version 4 commands as plain structs whose defaults already hold the right head, so
 * a sender fills in the body and calls WriteTo. Receivers use the free functions, which take a
 * ByteReader and return the struct or an error. The address type and the reader are the shared
 * ones from tuic_types.
 */
#pragma once

// The TUIC version 4 commands: Authenticate (a digest of the token text), Connect, Packet,
// Dissociate, Heartbeat and Response.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/transport/tuic/types/types.h"

namespace core::tuic_v4 {

using tuic_types::Address;
using tuic_types::ByteReader;

inline constexpr uint8_t VER = 0x04;
// These are wire values, and 0 to 4 also index the table of names used by CommandTypeString.
enum CommandType : uint8_t {
    AuthenticateType = 0x00,
    ConnectType = 0x01,
    PacketType = 0x02,
    DissociateType = 0x03,
    HeartbeatType = 0x04,
    ResponseType = 0xff,
};
std::string CommandTypeString(uint8_t type);

struct CommandHead {
    // Qualified because the member has the same name as the constant and would otherwise refer to
    // itself.
    uint8_t VER = tuic_v4::VER;
    uint8_t TYPE = 0;
};

struct Authenticate {
    CommandHead head{VER, AuthenticateType};
    // The digest made by GenTKN, not the token text.
    std::array<uint8_t, 32> TKN{};
    void WriteTo(std::vector<uint8_t>& out) const;
};

struct Connect {
    CommandHead head{VER, ConnectType};
    Address ADDR;
    void WriteTo(std::vector<uint8_t>& out) const;
};

struct Packet {
    CommandHead head{VER, PacketType};
    uint32_t ASSOC_ID = 0;
    // The payload's length on the wire. Nothing here ties it to DATA, so whoever fills in the
    // Packet sets both.
    uint16_t LEN = 0;
    Address ADDR;
    std::vector<uint8_t> DATA;
    void WriteTo(std::vector<uint8_t>& out) const;
    // The 8 is head 2, ASSOC_ID 4 and LEN 2. With an IPv4 address and 100 bytes of data the result
    // is 8 + 7 + 100 = 115.
    size_t BytesLen() const { return 8 + ADDR.BytesLen() + DATA.size(); }
};

struct Dissociate {
    CommandHead head{VER, DissociateType};
    uint32_t ASSOC_ID = 0;
    void WriteTo(std::vector<uint8_t>& out) const;
};

struct Response {
    CommandHead head{VER, ResponseType};
    uint8_t REP = 0x00;
    // Every value except 0xff counts as success, 0x01 for example, so exactly one of the two
    // checks holds.
    bool IsSucceed() const { return REP != 0xff; }
    bool IsFailed() const { return REP == 0xff; }
    void WriteTo(std::vector<uint8_t>& out) const;
};
inline Response NewResponseSucceed() { return Response{}; }
// The head is spelled out because REP comes after it in the initializer.
inline Response NewResponseFailed() { return Response{CommandHead{VER, ResponseType}, 0xff}; }

Result<CommandHead> ReadCommandHead(ByteReader& r);
Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& head, ByteReader& r);
Result<Connect> ReadConnectWithHead(const CommandHead& head, ByteReader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& head, ByteReader& r);
Result<Dissociate> ReadDissociateWithHead(const CommandHead& head, ByteReader& r);
Error ReadHeartbeatWithHead(const CommandHead& head, ByteReader& r);
Result<Response> ReadResponseWithHead(const CommandHead& head, ByteReader& r);
Result<Connect> ReadConnect(ByteReader& r);
Result<Packet> ReadPacket(ByteReader& r);
Result<Response> ReadResponse(ByteReader& r);

// The size of a Packet to an IPv6 address with no data: 27.
extern const size_t PacketOverHead;

// BLAKE3 of the token text.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace core::tuic_v4
