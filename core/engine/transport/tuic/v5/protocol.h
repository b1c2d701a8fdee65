#pragma once

// The TUIC version 5 commands: Authenticate (UUID and a token exported from the TLS session),
// Connect, Packet (with association, packet and fragment numbers), Dissociate and Heartbeat; the
// fragmenting of packets into datagrams and their reassembly.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "core/engine/transport/tuic/types/types.h"

namespace core::tuic_v5 {

using tuic_types::Address;
using tuic_types::ByteReader;

inline constexpr uint8_t VER = 0x05;
enum CommandType : uint8_t {
    AuthenticateType = 0x00,
    ConnectType = 0x01,
    PacketType = 0x02,
    DissociateType = 0x03,
    HeartbeatType = 0x04,
};
// "Authenticate", ..., or "UnknowCommand: %#x".
std::string CommandTypeString(uint8_t type);

struct CommandHead {
    uint8_t VER = tuic_v5::VER;
    uint8_t TYPE = 0;
};

struct Authenticate {
    CommandHead head{VER, AuthenticateType};
    std::array<uint8_t, 16> UUID{};
    std::array<uint8_t, 32> TOKEN{};
    void WriteTo(std::vector<uint8_t>& out) const;
};

struct Connect {
    CommandHead head{VER, ConnectType};
    Address ADDR;
    void WriteTo(std::vector<uint8_t>& out) const;
};

struct Packet {
    CommandHead head{VER, PacketType};
    uint16_t ASSOC_ID = 0;
    uint16_t PKT_ID = 0;
    uint8_t FRAG_TOTAL = 1;
    uint8_t FRAG_ID = 0;
    uint16_t SIZE = 0;
    Address ADDR;
    std::vector<uint8_t> DATA;
    void WriteTo(std::vector<uint8_t>& out) const;
    // 13 + ADDR length + DATA length (the address counted as ADDR length + 3).
    size_t BytesLen() const { return 10 + ADDR.BytesLen() + DATA.size(); }
};

struct Dissociate {
    CommandHead head{VER, DissociateType};
    uint16_t ASSOC_ID = 0;
    void WriteTo(std::vector<uint8_t>& out) const;
};

Result<CommandHead> ReadCommandHead(ByteReader& r);
Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& head, ByteReader& r);
Result<Connect> ReadConnectWithHead(const CommandHead& head, ByteReader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& head, ByteReader& r);
Result<Dissociate> ReadDissociateWithHead(const CommandHead& head, ByteReader& r);
Error ReadHeartbeatWithHead(const CommandHead& head, ByteReader& r);
Result<Connect> ReadConnect(ByteReader& r);
Result<Packet> ReadPacket(ByteReader& r);

// The size of a Packet to an IPv6 address with no data (29), and the largest DATA of a fragment that
// fits a 1197-byte datagram with it (1168).
extern const size_t PacketOverHead;
extern const size_t MaxFragSize;

// The 32-byte token: the TLS exporter with the UUID's bytes as label and the password as context.
Result<std::array<uint8_t, 32>> GenToken(const quic::Connection& conn, const std::array<uint8_t, 16>& uuid,
                                         std::string_view password);

// "tuic: fragment size below 1" and "tuic: packet needs more than 255 fragments".
extern const Error ErrFragSize;
extern const Error ErrTooManyFragments;

// Sends packet as fragments of at most fragSize data bytes through send (one datagram each); only
// the first carries the address.
runtime::Task<Error> FragWriteNative(
    const std::function<runtime::Task<Error>(std::span<const uint8_t>)>& send, std::vector<uint8_t>& buf,
    size_t fragSize, const Packet& packet);

// Reassembles fragmented packets: a bag per PKT_ID, gone 10 seconds after its last fragment. At most
// kMaxBags bags are kept (the oldest goes first), so an association fed fragments that never
// complete holds bounded memory. Safe for any task.
class deFragger {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxBags = 1024;
    // The whole packet, or nothing while fragments are missing.
    std::optional<Packet> Feed(Packet packet, Clock::time_point now = Clock::now());
    size_t Bags() const;

  private:
    struct packetBag {
        std::vector<std::optional<Packet>> frags;
        uint8_t count = 0;
        Clock::time_point lastAccess;
        std::list<uint16_t>::iterator place;  // in order_
    };
    void expire(Clock::time_point now);
    void drop(std::unordered_map<uint16_t, packetBag>::iterator it);
    mutable std::mutex mu_;  // guards bags_ and order_
    std::unordered_map<uint16_t, packetBag> bags_;
    // The bags' ids, least recently fed first: expiry and eviction look at the front only, not at
    // every bag for every fragment.
    std::list<uint16_t> order_;
};

}  // namespace core::tuic_v5
