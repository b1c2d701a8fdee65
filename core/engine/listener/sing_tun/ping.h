#pragma once

// Echo requests to routed addresses, relayed to the real host: each flow (client and destination)
// gets a direct ICMP socket from the handler, its requests go out there and the host's replies come
// back into the device as packets from that host. One thread per stack reads every flow's socket
// and ends flows that stay quiet for the ICMP timeout.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/netip/netip.h"

namespace platform::tun {
class Device;
}

namespace core::sing_tun {

class StackHandler;

// A direct ICMP (or ICMPv6) socket towards one destination: an unprivileged ping socket where the
// system allows one, a raw socket otherwise.
class PingConn {
  public:
    static Result<std::unique_ptr<PingConn>> Open(const netip::Addr& destination,
                                                  const net::ControlFunc& control);
    ~PingConn();
    PingConn(const PingConn&) = delete;
    PingConn& operator=(const PingConn&) = delete;

    int Fd() const { return fd_; }
    // Sends one echo request message (ICMP header and data); false when the socket refused it.
    bool Send(std::span<const uint8_t> message);
    // Reads one echo reply into out: the message's length with the identifier the request had, 0
    // for anything else on the socket (or anything that arrived on the interface skipIndex), -1
    // when nothing is left to read.
    ssize_t Receive(std::span<uint8_t> out, int skipIndex);

  private:
    PingConn() = default;
    int fd_ = -1;
    bool v6_ = false;
    bool raw_ = false;
    uint16_t id_ = 0;  // the identifier of the last request (a ping socket puts its own on the wire)
};
using PingConnPtr = std::shared_ptr<PingConn>;

class PingForwarder {
  public:
    PingForwarder(platform::tun::Device* device, std::shared_ptr<StackHandler> handler,
                  std::chrono::seconds timeout);
    ~PingForwarder();

    // One echo request from source to destination (message: ICMP header and data, checksum
    // checked by the caller). True when the stack is to answer it itself; false when it was
    // relayed or is dropped.
    bool Input(const netip::Addr& source, const netip::Addr& destination, std::span<const uint8_t> message);
    void Close();
    size_t FlowCount();

  private:
    struct Key {
        netip::Addr src, dst;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            return std::hash<netip::Addr>()(k.src) * 31 + std::hash<netip::Addr>()(k.dst);
        }
    };
    struct Flow {
        Key key;
        PingConnPtr conn;  // none: answered locally, or a failed path whose requests are dropped
        bool local = false;
        std::chrono::steady_clock::time_point last;
    };
    static constexpr size_t kMaxFlows = 1024;

    void loop();
    void reply(const Flow& flow, std::span<uint8_t> scratch, size_t n);

    platform::tun::Device* device_;
    std::shared_ptr<StackHandler> handler_;
    std::chrono::seconds timeout_;
    int epoll_ = -1;
    int wake_ = -1;
    std::mutex mu_;  // guards flows_; never held across a send or a device write
    std::unordered_map<Key, std::shared_ptr<Flow>, KeyHash> flows_;
    std::unordered_map<int, std::shared_ptr<Flow>> byFd_;
    std::thread thread_;
};

}  // namespace core::sing_tun
