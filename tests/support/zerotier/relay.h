#pragma once

// A TCP fallback relay for the ZeroTier node's tests, on 127.0.0.1 with a thread of its own: each
// connection gets a UDP socket of its own, the datagrams framed on the connection go out of it to
// the endpoints they name, and what comes back is framed to the connection with its source.

#include <atomic>
#include <cstdint>
#include <thread>

namespace tests::zerotier {

class TcpRelay {
  public:
    TcpRelay();
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    uint16_t Port() const { return port_; }
    // Datagrams carried so far, both ways.
    uint64_t Frames() const { return frames_.load(); }
    // Connections accepted so far.
    uint64_t Connections() const { return connections_.load(); }

  private:
    void loop();
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<uint64_t> frames_{0}, connections_{0};
    std::thread thread_;
};

}  // namespace tests::zerotier
