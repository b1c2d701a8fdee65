#pragma once

// The mKCP session and its packet writer; private to the package (it includes Asio through the
// runtime's task header in conn.cpp only).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/waker.h"
#include "core/engine/transport/kcp/sender.h"
#include "core/engine/transport/mkcp/mkcp.h"

namespace core::mkcp::detail {

// Seals one segment per packet behind the session's own disguise and queues it on the sender.
class PacketWriter {
  public:
    PacketWriter(AuthenticatorPtr auth, std::unique_ptr<PacketHeader> header, kcp::DatagramSenderPtr sender,
                 netip::AddrPort to)
        : auth_(std::move(auth)), header_(std::move(header)), sender_(std::move(sender)), to_(to) {}
    size_t Overhead() const { return auth_->Overhead() + header_->Size(); }
    // segment: the serialised segment.
    void WriteSegment(std::span<const uint8_t> segment);
    void Kick() { sender_->Kick(); }
    const kcp::DatagramSenderPtr& Sender() const { return sender_; }

  private:
    AuthenticatorPtr auth_;
    std::unique_ptr<PacketHeader> header_;
    kcp::DatagramSenderPtr sender_;
    netip::AddrPort to_;
};

enum class State : uint8_t { Open = 0, LocalClosing, PeerClosing, Terminating, PeerTerminating, Terminated };

class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
  public:
    // closer runs once, when the session ends.
    Conn(const Config& cfg, std::unique_ptr<PacketWriter> writer, std::function<void()> closer, net::AddrPtr local,
         net::AddrPtr remote, uint16_t conv);
    ~Conn() override;
    void Start();

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;
    net::AddrPtr LocalAddr() const override { return local_; }
    net::AddrPtr RemoteAddr() const override { return remote_; }
    Error SetDeadline(net::Deadline t) override;
    Error SetReadDeadline(net::Deadline t) override;
    Error SetWriteDeadline(net::Deadline t) override;
    runtime::Loop* Home() const override { return home_; }

    // On the home loop: the segments of one received packet.
    void Input(std::span<const Segment> segments);
    // Ends the session at once (its closer runs).
    void Terminate();
    // fn runs on the home loop at the session's first write: the server above has accepted its
    // peer. Set it before the session is handed out.
    void OnFirstWrite(std::function<void()> fn) { firstWrite_ = std::move(fn); }
    uint16_t Conversation() const { return conv_; }
    State CurrentState() const { return state_; }
    // For tests: the session clock and estimates.
    uint32_t Rto() const { return rto_; }
    uint32_t Srtt() const { return srtt_; }
    uint32_t RttVariation() const { return rttVariation_; }
    uint32_t Mss() const { return mss_; }
    void UpdateRTT(uint32_t sample) { UpdateRTTLocked(sample, Now()); }
    // For tests: moves the session clock forward (posted to the home loop), so that the time-outs
    // of tens of seconds can be shown without waiting for them.
    void AdvanceClockForTests(std::chrono::milliseconds by);

  private:
    struct DataSeg {
        uint32_t number = 0, timeout = 0, transmit = 0;
        uint32_t firstSent = 0;  // an acknowledgement may echo any copy's time from here on
        bool acked = false;  // its payload is gone; it leaves once every earlier one has
        pool::Bytes payload;
    };
    struct AckItem {
        uint32_t number, timestamp, nextFlush;
    };

    uint32_t Now() const;
    void OnHome(std::function<void()> fn);
    void RequestFlush() { flushWaker_.Wake(); }
    void WakeReaders() { readWaker_.Wake(); }
    void WakeWriters() { writeWaker_.Wake(); }
    void SetStateLocked(State s);
    void HandleOption(uint8_t option);
    void PruneBy(uint32_t receivingNext);
    bool AckNumber(uint32_t n);
    // When segment n first went out (0 once it has left the window).
    uint32_t FirstSentAt(uint32_t n) const;
    void ClearSendWindow();
    void RecomputeFirstUnacked();
    void UpdateRTTLocked(uint32_t r, uint32_t now);
    void OnPacketLossLocked(uint32_t rate);
    void Deliver();
    void CacheSegment(uint32_t number, pool::Bytes b);
    void DropIdleCache(uint32_t now);
    void Flush();
    void FlushAcksLocked(uint32_t now);
    void PruneAcks(uint32_t sendingNext);
    bool RefreshAck(uint32_t number, uint32_t timestamp);
    void FlushSendLocked(uint32_t now);
    void SendCmd(uint8_t cmd);
    void SendAck(uint32_t timestamp, std::span<const uint32_t> numbers);
    uint8_t OptionByte() const { return state_ == State::LocalClosing ? OptionClose : 0; }

    Task<net::IoResult> ReadHome(std::span<uint8_t> p);
    Task<net::IoResult> WriteHome(std::span<const uint8_t> p);
    static Task<void> FlushLoop(std::shared_ptr<Conn> self);

    const Config cfg_;
    runtime::Loop* home_;
    std::unique_ptr<PacketWriter> writer_;
    std::function<void()> closer_, firstWrite_;
    net::AddrPtr local_, remote_;
    const uint16_t conv_;
    const std::chrono::steady_clock::time_point created_;
    uint32_t skipped_ = 0;  // ms the test clock moved forward
    const uint32_t mss_, uplinkWindow_, receiveWindow_, writerLimit_, readLimit_;
    uint32_t rto_ = 100, rttVariation_ = 0, srtt_ = 0, minRtt_, rtoUpdated_ = 0;
    net::Deadline readDeadline_{}, writeDeadline_{};
    State state_ = State::Open;
    uint32_t stateBegin_ = 0, lastIncoming_ = 0, lastPing_ = 0;
    uint32_t lastAcked_ = 0;  // when the peer last acknowledged a segment

    std::deque<pool::Bytes> readBuf_;
    size_t readOffset_ = 0, readBuffered_ = 0;
    std::vector<pool::Bytes> recvCache_;  // slot number % receiveWindow_, empty when free; none while idle
    std::vector<bool> recvHeld_;
    size_t recvHeldCount_ = 0;
    uint32_t recvCacheUsed_ = 0;  // when a segment last went into the cache
    uint32_t recvNext_ = 0;
    std::vector<AckItem> ackList_;
    bool ackDirty_ = false;
    uint32_t acksSinceFlush_ = 0;  // added to ackList_ since acknowledgements last went out
    uint32_t ackPrunedBy_ = 0;     // the peer's sendingNext that last pruned ackList_

    // Consecutive numbers from the first unacknowledged one, so a number finds its segment by
    // index; selectively acknowledged ones stay as holes until the front passes them.
    std::deque<DataSeg> sendWindow_;
    size_t unacked_ = 0;  // segments of sendWindow_ not acknowledged
    uint32_t sendNext_ = 0, firstUnacked_ = 0, remoteRecvWin_ = 32, totalInFlightSize_ = 0, controlWindow_;
    bool firstUnackedWasUpdated_ = false;

    runtime::Waker readWaker_, writeWaker_, flushWaker_;
    bool done_ = false;
    bool closeRequested_ = false;
    std::atomic<int> closeCalls_{0};
    std::atomic<uint8_t> stateSeen_{0};  // state_ for the deadline setters of other loops
    std::vector<uint32_t> numbers_, remembered_;
};

}  // namespace core::mkcp::detail
