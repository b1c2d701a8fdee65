#pragma once

// The outgoing datagrams of one socket, written by one task in order so that writes never overlap:
// the sessions of a listener share their listener's sender. Lives on the loop that made it; Push,
// Kick and Finish are called there. A failed write loses its datagrams, which the protocols above
// retransmit.

#include <memory>
#include <span>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/signal.h"

namespace core::kcp {

class DatagramSender {
  public:
    // Datagrams to any address through a packet socket.
    static std::shared_ptr<DatagramSender> New(net::PacketConnPtr conn, bool closeConn);
    // Datagrams through a connected datagram connection (one Write per datagram; `to` is ignored).
    static std::shared_ptr<DatagramSender> New(net::ConnPtr conn, bool closeConn);
    virtual ~DatagramSender() = default;

    // Copies p into the queue (pooled).
    virtual void Push(std::span<const uint8_t> p, const netip::AddrPort& to) = 0;
    // Starts writing what is queued.
    virtual void Kick() = 0;
    // Writes what is queued, then stops, closing the socket when asked at creation.
    virtual void Finish() = 0;
    // The signal raised once Finish has done its work.
    virtual const runtime::Signal& Done() const = 0;
};
using DatagramSenderPtr = std::shared_ptr<DatagramSender>;

}  // namespace core::kcp
