#include "core/engine/listener/sing_tun/nat.h"

namespace core::sing_tun {

TcpNat::TcpNat() : byPort_(65536) { byKey_.reserve(4096); }

bool TcpNat::expired(const Entry& e, int64_t now) const {
    if (!e.used) return true;
    const int64_t idle = now - e.last;
    if (e.closing) return idle >= kClosingTimeout;
    if (!e.established) return idle >= kOpeningTimeout;
    return idle >= kIdleTimeout;
}

void TcpNat::release(uint16_t port) {
    Entry& e = byPort_[port];
    if (!e.used) return;
    byKey_.erase(e.key);
    e = Entry{};
}

uint16_t TcpNat::allocate(const FlowKey& key, int64_t now) {
    // A full table is scanned at most once a second, so a flood of SYNs costs no more than that.
    if (now == fullAt_) return 0;
    const uint32_t span = 65536 - kFirstPort;
    for (uint32_t i = 0; i < span; ++i) {
        const uint16_t port = uint16_t(hand_);
        hand_ = hand_ == 65535 ? kFirstPort : hand_ + 1;
        if (!expired(byPort_[port], now)) continue;
        release(port);
        byPort_[port] = Entry{key, now, true, false, false};
        byKey_.emplace(key, port);
        return port;
    }
    fullAt_ = now;
    return 0;
}

uint16_t TcpNat::Outbound(const FlowKey& key, uint8_t flags, int64_t now) {
    const bool opening = (flags & (kTCPSyn | kTCPAck)) == kTCPSyn;
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it != byKey_.end()) {
        Entry& e = byPort_[it->second];
        if (opening && e.closing) {
            // A new connection on the tuple of an ended one: a fresh port, so the kernel does not
            // see it as the old one.
            release(it->second);
            return allocate(key, now);
        }
        e.last = now;
        if (flags & (kTCPFin | kTCPRst)) e.closing = true;
        return it->second;
    }
    if (!opening) return 0;
    return allocate(key, now);
}

std::optional<FlowKey> TcpNat::Inbound(uint16_t port, uint8_t flags, int64_t now) {
    std::lock_guard lock(mu_);
    Entry& e = byPort_[port];
    if (!e.used) return std::nullopt;
    e.last = now;
    e.established = true;
    if (flags & (kTCPFin | kTCPRst)) e.closing = true;
    return e.key;
}

std::optional<FlowKey> TcpNat::Lookup(uint16_t port) {
    std::lock_guard lock(mu_);
    const Entry& e = byPort_[port];
    if (!e.used) return std::nullopt;
    return e.key;
}

size_t TcpNat::Size() {
    std::lock_guard lock(mu_);
    return byKey_.size();
}

}  // namespace core::sing_tun
