#pragma once

// The UDP underlay on the shared stream machinery. Private to the package (it includes Asio).

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/common/buf/buf.h"
#include "core/engine/transport/mieru/underlay.h"

namespace core::mieru::detail {

// The most payload one datagram carries, so that datagrams stay below common path MTUs.
inline constexpr size_t kMaxUDPPayload = 1200;
inline constexpr size_t kMaxDatagram = 2048;

// The sending window of one session of a UDP underlay, loss-based, in payload bytes (per
// session: a session whose reader lags is held back by its acknowledgements, and must not hold
// the others). Slow start grows it by what each acknowledgement frees, then by one datagram
// a window; a loss (three repeated acknowledgements or a timeout) halves it, at most once a round
// trip, never below four datagrams. The retransmission timeout follows the measured round trip
// (smoothed, plus four deviations), between 200 ms and 2 s. On one loop; no locks.
class congestionWindow {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMin = 4 * kMaxUDPPayload;
    static constexpr size_t kInitial = 32 * kMaxUDPPayload;
    static constexpr size_t kMax = size_t(8) << 20;
    static constexpr Clock::duration kMinRTO = std::chrono::milliseconds(200);
    static constexpr Clock::duration kMaxRTO = std::chrono::seconds(2);

    size_t Window() const { return cwnd_; }
    size_t InFlight() const { return inflight_; }
    // Anything may go while nothing is in flight, so that one datagram is never held back.
    bool CanSend(size_t n) const { return inflight_ == 0 || inflight_ + n <= cwnd_; }
    void Sent(size_t n) { inflight_ += n; }
    // n bytes acknowledged; rtt is the round trip of a datagram sent only once among them.
    void Acked(size_t n, std::optional<Clock::duration> rtt);
    // Bytes that left without an acknowledgement (their session went).
    void Forget(size_t n) { inflight_ -= std::min(n, inflight_); }
    // A loss seen at now; false when this round trip already had its cut.
    bool Lost(Clock::time_point now);
    Clock::duration RTO() const;

  private:
    size_t cwnd_ = kInitial;
    size_t ssthresh_ = kMax;
    size_t inflight_ = 0;
    size_t avoidance_ = 0;  // bytes acknowledged toward the next datagram of growth
    std::optional<Clock::duration> srtt_;
    Clock::duration rttvar_{};
    Clock::time_point lastCut_{};
};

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
        size_t counted = 0;  // payload bytes in the congestion window
    };
    // One session's sequencing, both directions; on the home loop only.
    struct SessionState {
        uint32_t sendSeq = 0;
        std::map<uint32_t, Pending> unacked;
        uint32_t recvNext = 0;
        std::map<uint32_t, OpenedDatagram> ahead;  // arrived before recvNext's turn
        bool remoteClosed = false;
        bool serving = false;  // serveAhead is at work on it
        uint32_t lastUnAck = 0;  // the peer's last acknowledgement, and how often it came again
        int repeats = 0;
        congestionWindow cc;
    };

    std::shared_ptr<UDPUnderlay> self() { return std::static_pointer_cast<UDPUnderlay>(shared_from_this()); }
    SessionState* state(uint32_t id, bool create);
    Task<Error> transmit(const Metadata& m, std::span<const uint8_t> payload);
    Task<Error> sendReliable(uint32_t id, Metadata m, std::span<const uint8_t> payload);
    Task<Error> sendAck(uint32_t id, const SessionState& st);
    // Takes an acknowledgement; the sequence to send again at once when it is the third repeat.
    std::optional<uint32_t> acked(uint32_t id, uint32_t unAck);
    Task<Error> resend(uint32_t id, uint32_t seq);
    void wakeSenders();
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
    std::vector<boost::asio::steady_timer*> ccWaiters_;  // senders waiting for room in their window
    // Sessions ended here, so that a late copy of their open is not taken for a new one.
    std::unordered_set<uint32_t> tombstones_;
    std::deque<uint32_t> tombstoneOrder_;
};

}  // namespace core::mieru::detail
