#pragma once

// Stops the core from proxying its own direct traffic back into itself: the direct outbound
// records each connection it opens (both endpoints) and the local port of each UDP socket, and
// refuses a connection that is one of them seen from the other end, or a packet from such a port.

#include <cstdint>
#include <memory>

#include "core/engine/common/errors/errors.h"
#include "core/engine/constant/conn.h"
#include "core/engine/constant/metadata.h"

namespace core::loopback {

extern const Error ErrReject;  // "reject loopback connection"

// An absent detector (DISABLE_LOOPBACK_DETECTOR set) records nothing and refuses nothing.
class Detector {
  public:
    Detector() = default;
    explicit operator bool() const { return state_ != nullptr; }

    // Records the connection's local and remote endpoints until its first Close.
    constant::ConnPtr NewConn(constant::ConnPtr conn) const;
    // Records the socket's local port until its first Close.
    constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn) const;
    // Refuses a TCP connection from a recorded local endpoint that reached the recorded remote one
    // (the inbound's own address, or the destination for inbounds that take over any address):
    // "reject loopback connection to: host:port".
    Error CheckConn(const constant::Metadata& metadata) const;
    // Refuses a packet from a local or loopback address whose port is a recorded one.
    Error CheckPacketConn(const constant::Metadata& metadata) const;

  private:
    friend Detector NewDetector();
    struct State;
    std::shared_ptr<State> state_;
};

// Absent while the environment switch DISABLE_LOOPBACK_DETECTOR is a true boolean.
Detector NewDetector();

// Read once at first use.
bool DisableLoopbackDetector();

}  // namespace core::loopback
