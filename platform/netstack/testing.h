#pragma once

// Test helpers: a stack on a manual clock that records what it sends, a handler that records what
// it is given, and a peer that builds the packets a client would send.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "platform/netstack/netstack.h"
#include "platform/netstack/wire.h"

namespace platform::netstack::testing {

using namespace std::chrono_literals;

inline Addr A(const char* text) { return core::netip::ParseAddr(text).Value(); }

class RecordingHandler : public Handler {
  public:
    void NewConnection(core::net::ConnPtr conn, AddrPort source, AddrPort destination) override {
        conns.push_back({std::move(conn), source, destination});
    }
    void NewPacketConnection(core::net::PacketConnPtr flow, AddrPort source, AddrPort destination) override {
        flows.push_back({std::move(flow), source, destination});
    }
    bool AnswerPing(const Addr&, const Addr& destination, std::span<const uint8_t>) override {
        return !(destination == refusePing);
    }

    struct Accepted {
        core::net::ConnPtr conn;
        AddrPort source, destination;
    };
    struct Flow {
        core::net::PacketConnPtr flow;
        AddrPort source, destination;
    };
    std::vector<Accepted> conns;
    std::vector<Flow> flows;
    Addr refusePing;
};

// A parsed packet the stack sent.
struct Sent {
    std::vector<uint8_t> bytes;
    wire::IpPacket ip;
    wire::TcpSegment tcp;
    std::string Payload() const { return std::string(tcp.payload.begin(), tcp.payload.end()); }
};

struct Harness {
    explicit Harness(Options o = {}) : handler(std::make_shared<RecordingHandler>()) {
        o.output = [this](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); };
        o.clock = [this] { return now; };
        stack = NewStack(std::move(o), handler).Value();
    }
    ~Harness() { stack->Close(); }
    void Advance(std::chrono::milliseconds d) {
        // In steps, as the periodic tick would.
        for (auto left = d; left.count() > 0; left -= 25ms) {
            now += std::min<std::chrono::milliseconds>(left, 25ms);
            stack->Tick();
        }
    }
    // The packets sent since the last call, parsed as TCP where they are.
    std::vector<Sent> Take() {
        std::vector<Sent> r;
        for (auto& b : out) {
            Sent s;
            s.bytes = std::move(b);
            EXPECT_EQ(wire::ParseIp(s.bytes, s.ip), wire::ParseStatus::kOk);
            if (s.ip.proto == wire::kTCP) {
                EXPECT_EQ(wire::ParseTcp(s.ip, s.tcp), wire::ParseStatus::kOk);
            }
            r.push_back(std::move(s));
        }
        out.clear();
        return r;
    }

    Clock::time_point now{std::chrono::seconds(1000)};
    std::vector<std::vector<uint8_t>> out;
    std::shared_ptr<RecordingHandler> handler;
    StackPtr stack;
};

// Builds an IP packet around a transport payload, optionally with IPv4 options (in 4-byte words).
inline std::vector<uint8_t> IpPacket(const Addr& src, const Addr& dst, uint8_t proto, std::vector<uint8_t> l4,
                                     size_t ip4OptionWords = 0) {
    std::vector<uint8_t> p;
    if (src.Is4()) {
        size_t ihl = 20 + ip4OptionWords * 4;
        p.resize(ihl);
        p[0] = uint8_t(0x40 | (ihl / 4));
        wire::Put16(&p[2], uint16_t(ihl + l4.size()));
        p[8] = 64;
        p[9] = proto;
        std::memcpy(&p[12], src.Data(), 4);
        std::memcpy(&p[16], dst.Data(), 4);
        for (size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP options
        wire::Put16(&p[10], wire::Fold(wire::Sum(p.data(), ihl)));
    } else {
        p.resize(40);
        p[0] = 0x60;
        wire::Put16(&p[4], uint16_t(l4.size()));
        p[6] = proto;
        p[7] = 64;
        std::memcpy(&p[8], src.Data(), 16);
        std::memcpy(&p[24], dst.Data(), 16);
    }
    p.insert(p.end(), l4.begin(), l4.end());
    return p;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A client of the stack: one TCP four-tuple and its sequence numbers.
struct Peer {
    Addr src, dst;
    uint16_t sport, dport;
    uint32_t seq = 1000;  // the next byte the peer sends
    uint32_t ack = 0;     // the next byte it expects
    uint16_t window = 65535;
    int wscale = -1;

    std::vector<uint8_t> Tcp(uint8_t flags, std::string_view payload = {}, std::vector<uint8_t> options = {},
                             std::optional<uint32_t> seqOverride = {}) const {
        while (options.size() % 4) options.push_back(1);
        std::vector<uint8_t> t(20 + options.size());
        wire::Put16(&t[0], sport);
        wire::Put16(&t[2], dport);
        wire::Put32(&t[4], seqOverride ? *seqOverride : seq);
        wire::Put32(&t[8], (flags & wire::kAck) ? ack : 0);
        t[12] = uint8_t((t.size() / 4) << 4);
        t[13] = flags;
        wire::Put16(&t[14], window);
        std::memcpy(&t[20], options.data(), options.size());
        t.insert(t.end(), payload.begin(), payload.end());
        uint16_t sum =
            wire::Fold(wire::Sum(t.data(), t.size(), wire::PseudoSum(src, dst, wire::kTCP, t.size())));
        wire::Put16(&t[16], sum);
        return IpPacket(src, dst, wire::kTCP, std::move(t));
    }
    static std::vector<uint8_t> SynOptions(uint16_t mss, int wscale, bool sack = false) {
        std::vector<uint8_t> o{2, 4, uint8_t(mss >> 8), uint8_t(mss)};
        if (wscale >= 0) o.insert(o.end(), {1, 3, 3, uint8_t(wscale)});
        if (sack) o.insert(o.end(), {1, 1, 4, 2});
        return o;
    }
    // Sends data and advances seq.
    void Send(Stack& s, std::string_view payload, uint8_t flags = wire::kAck | wire::kPsh) {
        s.Input(Tcp(flags, payload));
        seq += uint32_t(payload.size()) + ((flags & wire::kFin) ? 1 : 0);
    }
};

// Runs the SYN, SYN-ACK, ACK exchange; gives the accepted connection.
inline core::net::ConnPtr Handshake(Harness& h, Peer& p, uint16_t mss = 1460, int wscale = 7,
                                    bool sack = false) {
    h.stack->Input(p.Tcp(wire::kSyn, {}, Peer::SynOptions(mss, wscale, sack)));
    auto sent = h.Take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return nullptr;
    EXPECT_EQ(sent[0].tcp.flags, wire::kSyn | wire::kAck);
    EXPECT_EQ(sent[0].tcp.sackPermitted, sack);  // offered back only when offered
    EXPECT_EQ(sent[0].tcp.ack, p.seq + 1);
    p.seq += 1;
    p.ack = sent[0].tcp.seq + 1;
    p.wscale = wscale;
    size_t before = h.handler->conns.size();
    h.stack->Input(p.Tcp(wire::kAck));
    EXPECT_EQ(h.handler->conns.size(), before + 1);
    if (h.handler->conns.size() != before + 1) return nullptr;
    return h.handler->conns.back().conn;
}

// Runs a test body as a task on the runtime's first loop, where the harness's stack lives.
template <class F>
void OnLoop(F&& body) {
    core::runtime::RunSync([&]() -> core::runtime::Task<void> {
        co_await body();
        co_return;
    });
}

}  // namespace platform::netstack::testing
