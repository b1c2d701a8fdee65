#pragma once

// The system stack's TCP translation table: each flow the device carries (keyed by its 4-tuple) is
// given a port of the stack's own peer address, under which the kernel's listener sees it. Ports
// are a fixed range, so the table never holds more flows than that; a flow that never completes or
// has ended frees its port after a short while, an idle one after a long while.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/engine/listener/sing_tun/packet.h"

namespace core::sing_tun {

class TcpNat {
  public:
    static constexpr uint16_t kFirstPort = 10000;
    static constexpr int64_t kOpeningTimeout = 30;     // seconds without an answer to the SYN
    static constexpr int64_t kClosingTimeout = 30;     // seconds after a FIN or RST
    static constexpr int64_t kIdleTimeout = 2 * 3600;  // seconds without any packet

    TcpNat();

    // The port of the flow that a packet from the device's side belongs to; a SYN without ACK opens
    // a flow (or re-opens an ended one). 0: no flow and none opened (the packet is dropped).
    uint16_t Outbound(const FlowKey& key, uint8_t flags, int64_t now);
    // The flow of a packet the kernel's listener sends back to port; nothing when the port holds no
    // flow.
    std::optional<FlowKey> Inbound(uint16_t port, uint8_t flags, int64_t now);
    // The flow under port, for the listener's accept.
    std::optional<FlowKey> Lookup(uint16_t port);
    size_t Size();

  private:
    struct Entry {
        FlowKey key;
        int64_t last = 0;
        bool used = false;
        bool established = false;  // an answer came back
        bool closing = false;      // FIN or RST seen
    };
    bool expired(const Entry& e, int64_t now) const;
    void release(uint16_t port);
    uint16_t allocate(const FlowKey& key, int64_t now);

    std::mutex mu_;  // guards everything below; held per packet, never across I/O
    std::unordered_map<FlowKey, uint16_t, FlowKeyHash> byKey_;
    std::vector<Entry> byPort_;
    uint32_t hand_ = kFirstPort;
    int64_t fullAt_ = -1;  // when a scan last found no free port
};

}  // namespace core::sing_tun
