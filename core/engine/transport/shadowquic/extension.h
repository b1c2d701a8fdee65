#pragma once

// The exchanges after command 0xFF: connection statistics, and the Brutal rate negotiation in which
// client and server agree whether a connection sends at a fixed rate or keeps BBR.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/quic/quic.h"

namespace core::shadowquic {

using runtime::Task;

constexpr uint64_t OpcodeConnStats = 1;
constexpr uint64_t OpcodeUnsupported = 2;
// "korvan" followed by 00 01.
constexpr uint64_t OpcodeBrutal = 0x6b6f7276616e0001;

extern const Error ErrInvalidBrutal;      // "shadowquic: invalid brutal negotiation"
extern const Error ErrUnsupportedBrutal;  // "shadowquic: unsupported brutal negotiation version"
extern const Error ErrBrutalFailed;       // "shadowquic: brutal negotiation failed"

// 0x01 and the code; with code 0xFF a 4-byte length and the message follow.
std::vector<uint8_t> ExtensionErrorResult(uint8_t code, std::string_view message = {});

struct ConnStats {
    uint64_t PacketsLost = 0;
    uint64_t PacketsSent = 0;
    double RTTMillis = 0;
    uint16_t MTU = 0;
};
// 31 bytes: 0x00, the length 26, then the fields.
std::vector<uint8_t> ExtensionConnStatsResult(const ConnStats& s);
// The connection's figures: the round-trip time is the smoothed one, or the latest while there is
// no smoothed one yet.
Task<ConnStats> ShadowQUICConnStats(quic::Connection& conn);

struct BrutalFrame {
    uint8_t Flags = 0;  // in a response, bit 0: the server chose BBR
    uint64_t Rate = 0;  // bytes per second
};
// 21 bytes: 0xFF, the Brutal opcode, a frame with the client's receive rate.
std::vector<uint8_t> BrutalNegotiationRequest(uint64_t rate);
// 12 bytes: a frame with the server's receive rate and the fall-back flag.
std::vector<uint8_t> BrutalNegotiationResponse(uint64_t rate, bool fallback);
// Version 1, a value of 8 to 64 bytes whose first 8 are the rate.
Task<Result<BrutalFrame>> ReadBrutalNegotiationFrame(net::Conn& r);

// What a connection sends at: Brutal at Rate, or BBR.
struct BrutalChoice {
    bool Brutal = false;
    uint64_t Rate = 0;
};
struct ServerBrutal {
    BrutalChoice Choice;
    bool Fallback = false;
};
// The server's decision for a client that asks for clientRx; ErrBrutalFailed when the server
// insists on rates and the client named none (no answer is then written).
Result<ServerBrutal> ConfigureBrutalCongestion(uint64_t serverRx, uint64_t serverTx, bool ignoreClientBandwidth,
                                               uint64_t clientRx);
// The client's decision from the server's answer.
BrutalChoice ClientBrutalChoice(uint64_t clientTx, const BrutalFrame& response);

}  // namespace core::shadowquic
