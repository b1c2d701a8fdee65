#include "core/engine/transport/shadowquic/extension.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/engine/common/runtime/task.h"

namespace core::shadowquic {

const Error ErrInvalidBrutal = errors::Sentinel("shadowquic: invalid brutal negotiation");
const Error ErrUnsupportedBrutal = errors::Sentinel("shadowquic: unsupported brutal negotiation version");
const Error ErrBrutalFailed = errors::Sentinel("shadowquic: brutal negotiation failed");

namespace {

void put(std::vector<uint8_t>& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}

void frame(std::vector<uint8_t>& out, uint8_t flags, uint64_t rate) {
    out.push_back(1);
    out.push_back(flags);
    put(out, 8, 2);
    put(out, rate, 8);
}

}  // namespace

std::vector<uint8_t> ExtensionErrorResult(uint8_t code, std::string_view message) {
    std::vector<uint8_t> out{0x01, code};
    if (code == 0xFF) {
        put(out, message.size(), 4);
        out.insert(out.end(), message.begin(), message.end());
    }
    return out;
}

std::vector<uint8_t> ExtensionConnStatsResult(const ConnStats& s) {
    std::vector<uint8_t> out{0x00};
    put(out, 26, 4);
    put(out, s.PacketsLost, 8);
    put(out, s.PacketsSent, 8);
    put(out, std::bit_cast<uint64_t>(s.RTTMillis), 8);
    put(out, s.MTU, 2);
    return out;
}

Task<ConnStats> ShadowQUICConnStats(quic::Connection& conn) {
    const quic::ConnectionStats q = co_await conn.Stats();
    const std::chrono::nanoseconds rtt = q.smoothedRTT.count() != 0 ? q.smoothedRTT : q.latestRTT;
    co_return ConnStats{.PacketsLost = q.packetsLost,
                        .PacketsSent = q.packetsSent,
                        .RTTMillis = double(rtt.count()) / 1e6,
                        .MTU = uint16_t(std::min<size_t>(q.pathMTU, 65535))};
}

std::vector<uint8_t> BrutalNegotiationRequest(uint64_t rate) {
    std::vector<uint8_t> out{0xFF};
    put(out, OpcodeBrutal, 8);
    frame(out, 0, rate);
    return out;
}

std::vector<uint8_t> BrutalNegotiationResponse(uint64_t rate, bool fallback) {
    std::vector<uint8_t> out;
    frame(out, fallback ? 1 : 0, rate);
    return out;
}

Task<Result<BrutalFrame>> ReadBrutalNegotiationFrame(net::Conn& r) {
    uint8_t head[4];
    if (net::IoResult got = co_await net::ReadFull(r, head); got.err) co_return got.err;
    if (head[0] != 1) co_return ErrUnsupportedBrutal;
    size_t len = size_t(head[2]) << 8 | head[3];
    if (len < 8 || len > 64) co_return ErrInvalidBrutal;
    uint8_t value[64];
    if (net::IoResult got = co_await net::ReadFull(r, std::span<uint8_t>(value, len)); got.err) co_return got.err;
    uint64_t rate = 0;
    for (int i = 0; i < 8; i++) rate = rate << 8 | value[i];
    co_return BrutalFrame{head[1], rate};
}

Result<ServerBrutal> ConfigureBrutalCongestion(uint64_t serverRx, uint64_t serverTx, bool ignoreClientBandwidth,
                                               uint64_t clientRx) {
    if (serverRx > 0 && ignoreClientBandwidth && clientRx == 0) return ErrBrutalFailed;
    if ((serverRx == 0 && ignoreClientBandwidth) || clientRx == 0) return ServerBrutal{{false, 0}, true};
    uint64_t rate = serverTx > 0 && serverTx < clientRx ? serverTx : clientRx;
    return ServerBrutal{{true, rate}, false};
}

BrutalChoice ClientBrutalChoice(uint64_t clientTx, const BrutalFrame& response) {
    uint64_t rate = response.Rate == 0 ? clientTx : std::min(clientTx, response.Rate);
    if ((response.Flags & 1) || rate == 0) return {false, 0};
    return {true, rate};
}

}  // namespace core::shadowquic
