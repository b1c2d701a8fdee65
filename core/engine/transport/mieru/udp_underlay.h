#pragma once

// The UDP underlay on the shared stream machinery. Private to the package (it includes Asio).

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/common/buf/buf.h"
#include "core/engine/transport/mieru/underlay.h"

namespace core::mieru::detail {

// The most payload one datagram carries, so that datagrams stay below common path MTUs.
inline constexpr size_t kMaxUDPPayload = 1200;
inline constexpr size_t kMaxDatagram = 2048;

struct OpenedDatagram {
    Metadata Meta;
    buf::Buffer Payload;  // pooled
};
// One datagram opened with key: nonce, sealed metadata, padding, sealed payload, padding. Nothing
// for one that does not open or is cut short.
std::optional<OpenedDatagram> OpenDatagram(const Key& key, std::span<const uint8_t> d);

// One client address of a server's UDP socket as a connection: the server's read loop pushes the
// datagrams that come from it (dropping them while too many wait), writes go to it. Lives on the
// loop of that read loop.
class DatagramPeer final : public net::Conn, public std::enable_shared_from_this<DatagramPeer> {
  public:
    DatagramPeer(net::PacketConnPtr pc, net::AddrPtr remote, runtime::Loop& home);
    void Push(std::span<const uint8_t> d);
    bool Closed() const { return closed_.load(std::memory_order_acquire); }

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<Error> WaitReadable() override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return pc_->WriteTo(p, remote_); }
    Error Close() override;
    net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return remote_; }
    Error SetReadDeadline(net::Deadline) override { return Error(); }
    Error SetWriteDeadline(net::Deadline) override { return Error(); }
    runtime::Loop* Home() const override { return home_; }

  private:
    static constexpr size_t kMaxWaiting = 512;
    net::PacketConnPtr pc_;
    net::AddrPtr remote_;
    runtime::Loop* home_;
    mux::detail::Waker waker_;
    std::deque<buf::Buffer> queue_;  // pooled; on the home loop
    std::atomic<bool> closed_{false};
};

class UDPUnderlay final : public SegmentSession {
  public:
    // conn carries one datagram per read and write. user names the hint every nonce carries.
    static std::shared_ptr<UDPUnderlay> New(net::ConnPtr conn, bool client, const Key& key, std::string user,
                                            TrafficPattern pattern);
    UDPUnderlay(net::ConnPtr conn, bool client, const Key& key, std::string user, TrafficPattern pattern);

    mux::detail::StreamWindow Window() const override;
    size_t MaxPayload() const override { return kMaxUDPPayload; }
    uint32_t NextId() override;
    Task<Error> Handshake() override;
    Task<Error> ReadLoop() override;
    Task<Error> readLoop();
    Task<Error> SendOpen(mux::detail::Stream& s) override;
    Task<Error> SendData(mux::detail::Stream& s, std::span<const uint8_t> p) override;
    Task<Error> SendFin(mux::detail::Stream& s) override;
    Task<Error> SendReset(mux::detail::Stream& s) override;

    static constexpr size_t kMaxSessions = 1024;

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Metadata meta;
        buf::Buffer payload;  // pooled
        Clock::time_point sentAt;
        int tries = 0;
    };
    // One session's sequencing, both directions; on the home loop only.
    struct SessionState {
        uint32_t sendSeq = 0;
        std::map<uint32_t, Pending> unacked;
        uint32_t recvNext = 0;
        std::map<uint32_t, OpenedDatagram> ahead;  // arrived before recvNext's turn
        bool remoteClosed = false;
        bool serving = false;  // serveAhead is at work on it
    };

    std::shared_ptr<UDPUnderlay> self() { return std::static_pointer_cast<UDPUnderlay>(shared_from_this()); }
    SessionState* state(uint32_t id, bool create);
    Task<Error> transmit(const Metadata& m, std::span<const uint8_t> payload);
    Task<Error> sendReliable(uint32_t id, Metadata m, std::span<const uint8_t> payload);
    Task<Error> sendAck(uint32_t id, const SessionState& st);
    void acked(uint32_t id, uint32_t unAck);
    // Serves the segments that are next in order, then acknowledges.
    Task<Error> serveAhead(uint32_t id);
    Task<Error> serveInOrder(uint32_t id, const Metadata& m, std::span<const uint8_t> payload);
    static Task<void> tick(std::shared_ptr<UDPUnderlay> self);

    const Key key_;
    const std::string user_;
    const TrafficPattern pattern_;
    boost::asio::steady_timer ticker_;
    Clock::time_point lastRecv_;
    bool heard_ = false;  // a datagram of the peer opened
    std::unordered_map<uint32_t, SessionState> sessions_;
    // Sessions ended here, so that a late copy of their open is not taken for a new one.
    std::unordered_set<uint32_t> tombstones_;
    std::deque<uint32_t> tombstoneOrder_;
};

}  // namespace core::mieru::detail
