#pragma once

// The stack's state: the stack itself, its TCP connections and UDP flows. Private to the package
// (it includes Asio). Everything here lives on the stack's loop.

#include <array>
#include <deque>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/runtime/await.h"
#include "platform/netstack/congestion.h"
#include "platform/netstack/netstack.h"
#include "platform/netstack/wire.h"

namespace platform::netstack::detail {

namespace asio = boost::asio;

// The period of the stack's one timer, which runs every connection's timers.
inline constexpr auto kTickInterval = std::chrono::milliseconds(25);

// Wakes one waiting task of the loop; a Wake with nobody waiting is kept for the next Wait.
class Waker {
  public:
    explicit Waker(core::runtime::Executor ex);
    // False when the deadline passed first.
    Task<bool> Wait(core::net::Deadline deadline);
    void Wake();

  private:
    asio::steady_timer timer_;
    bool notified_ = false;
};

// Bytes in pooled chunks that are taken only while bytes wait, so an idle queue holds none.
class ByteQueue {
  public:
    size_t Size() const { return size_; }
    void Append(std::span<const uint8_t> p);
    // Copies out bytes from offset on without taking them.
    void Peek(size_t offset, std::span<uint8_t> out) const;
    void Consume(size_t n);
    void Clear();

  private:
    std::deque<core::buf::Buffer> chunks_;
    size_t size_ = 0;
};

// Sequence-number comparisons modulo 2^32.
inline bool SeqLT(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool SeqLE(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool SeqGT(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool SeqGE(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

struct FlowKey {
    AddrPort local, remote;
    bool operator==(const FlowKey& o) const { return local == o.local && remote == o.remote; }
};
struct FlowKeyHash {
    size_t operator()(const FlowKey& k) const noexcept {
        size_t a = std::hash<AddrPort>()(k.local), b = std::hash<AddrPort>()(k.remote);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

class StackImpl;

enum class TcpState {
    kSynSent,
    kSynReceived,
    kEstablished,
    kFinWait1,
    kFinWait2,
    kCloseWait,
    kClosing,
    kLastAck,
    kTimeWait,
    kClosed
};

class TcpConn final : public core::net::Conn, public std::enable_shared_from_this<TcpConn> {
  public:
    TcpConn(std::shared_ptr<StackImpl> stack, FlowKey key);
    ~TcpConn() override;

    Task<core::net::IoResult> Read(std::span<uint8_t> p) override;
    Task<core::net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;
    Error CloseWrite() override;
    core::net::AddrPtr LocalAddr() const override { return localAddr_; }
    core::net::AddrPtr RemoteAddr() const override { return remoteAddr_; }
    Error SetReadDeadline(core::net::Deadline t) override;
    Error SetWriteDeadline(core::net::Deadline t) override;
    Task<Error> WaitReadable() override;
    core::net::IoResult TryRead(std::span<uint8_t> p) override;
    core::runtime::Loop* Home() const override;

    // The stack's side (its loop).
    void StartPassive(const wire::TcpSegment& syn);
    void StartActive();
    void Segment(const wire::TcpSegment& seg);
    void OnTick(Clock::time_point now);
    void SendAckNow();
    void FlushAck() {
        if (ackPending_) SendAckNow();
    }
    void Abort(Error err, bool sendReset);
    TcpState State() const { return state_; }
    const FlowKey& Key() const { return key_; }
    Task<Error> WaitConnected(core::runtime::ContextPtr ctx);
    // Null until the handshake is done.
    const CongestionControl* Controller() const { return cc_.get(); }
    const RateSampler* Rates() const { return rates_.get(); }

  private:
    Task<core::net::IoResult> ReadHome(std::span<uint8_t> p);
    Task<core::net::IoResult> WriteHome(std::span<const uint8_t> p);
    void OnHome(std::function<void()> fn);
    Error ReadError() const;
    size_t TakeReceived(std::span<uint8_t> p);
    void DoClose(bool writeOnly);
    void QueueFin();

    void ProcessAck(const wire::TcpSegment& seg);
    void ProcessData(const wire::TcpSegment& seg);
    void RemoteFin();
    void Established();
    void Push();
    void SendData(uint32_t seq, size_t len, bool fin);
    void SendControl(uint8_t flags, uint32_t seq);
    void RetransmitFirst();
    void OnRto(Clock::time_point now);
    void ArmRto(Clock::time_point now);
    void Sample(Clock::duration r);
    void StartCongestion();
    bool Paced(Clock::time_point now, size_t n);
    uint16_t WindowField();
    uint32_t ReceiveRoom() const;
    size_t FlightSize() const { return sndMax_ - sndUna_; }
    uint32_t SendEnd() const { return sndUna_ + uint32_t(sendq_.Size()); }
    bool FinSent() const { return finQueued_ && SeqGT(sndNxt_, SendEnd()); }
    void Finish();  // to kClosed, out of the table

    std::shared_ptr<StackImpl> stack_;
    FlowKey key_;
    core::net::AddrPtr localAddr_, remoteAddr_;
    TcpState state_ = TcpState::kClosed;

    // Send side: sendq_ holds the bytes from sndUna_ on.
    uint32_t iss_ = 0, sndUna_ = 0, sndNxt_ = 0, sndMax_ = 0;
    uint32_t sndWnd_ = 0;
    int sndScale_ = 0, rcvScale_ = 0;
    bool wscaleOn_ = false;  // both SYNs carried the option
    bool sackOn_ = false;    // both SYNs carried SACK-permitted: acknowledgements name what is held
    uint32_t lastHeld_ = 0;  // the sequence number of the segment last put aside beyond a hole
    uint32_t mss_ = 536;
    std::unique_ptr<CongestionControl> cc_;
    std::unique_ptr<RateSampler> rates_;  // for the controllers that model delivery rate
    // Pacing: bytes the rate allows, refilled by the time since the last send (capped at a tick's
    // worth); held back data waits for the next ACK or tick.
    int64_t paceBudget_ = 0;
    Clock::time_point paceStamp_{};
    bool paceHeld_ = false;
    int dupAcks_ = 0;
    bool inRecovery_ = false;
    uint32_t recover_ = 0;
    ByteQueue sendq_;
    bool finQueued_ = false;

    // Receive side.
    uint32_t irs_ = 0, rcvNxt_ = 0, rcvAdvertised_ = 0;  // rcvAdvertised_: the right edge sent
    ByteQueue recvq_;
    struct OutOfOrder {
        uint32_t seq;
        bool fin;
        core::buf::Buffer data;
    };
    std::vector<OutOfOrder> ooo_;
    // The SACK blocks of the next acknowledgement: the held range with the latest arrival first,
    // then the others from the highest down.
    size_t SackBlocks(std::array<std::pair<uint32_t, uint32_t>, 4>& out) const;
    size_t oooBytes_ = 0;
    bool remoteFin_ = false;
    int unacked_ = 0;  // in-order segments not yet acknowledged
    bool ackPending_ = false;

    // Timers, all served by the stack's tick.
    Clock::duration srtt_{}, rttvar_{}, rto_{std::chrono::seconds(1)};
    bool rttTiming_ = false;
    uint32_t rttSeq_ = 0;
    Clock::time_point rttStart_{};
    Clock::time_point rtoAt_{Clock::time_point::max()};
    int retries_ = 0;
    Clock::time_point persistAt_{Clock::time_point::max()};
    Clock::duration persistBackoff_{};
    Clock::time_point lastHeard_{};
    int keepAliveSent_ = 0;
    Clock::time_point closeAt_{Clock::time_point::max()};  // TIME_WAIT and FIN_WAIT_2 ends

    // The user's side.
    Waker readWaker_, writeWaker_, connectWaker_;
    core::net::Deadline readDeadline_{}, writeDeadline_{};
    bool userClosed_ = false;
    bool handedOut_ = false;
    Error err_;
};
using TcpConnPtr = std::shared_ptr<TcpConn>;

class UdpFlow final : public core::net::PacketConn, public std::enable_shared_from_this<UdpFlow> {
  public:
    UdpFlow(std::shared_ptr<StackImpl> stack, FlowKey key);
    // A socket of a tunnel end: it sends from key.local, to any address or only to peer.
    UdpFlow(std::shared_ptr<StackImpl> stack, AddrPort local, std::optional<AddrPort> peer);
    bool Outward() const { return outward_; }
    const std::optional<AddrPort>& Peer() const { return peer_; }
    ~UdpFlow() override;
    Task<core::net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<core::net::IoResult> WriteTo(std::span<const uint8_t> p, const core::net::AddrPtr& addr) override;
    Error Close() override;
    core::net::AddrPtr LocalAddr() const override { return localAddr_; }
    Error SetReadDeadline(core::net::Deadline t) override;
    Error SetWriteDeadline(core::net::Deadline t) override;

    // The stack's side.
    void Deliver(AddrPort dst, std::span<const uint8_t> payload);
    void End();
    Clock::time_point LastActive() const { return lastActive_; }
    const FlowKey& Key() const { return key_; }

  private:
    Task<core::net::ReadFromResult> ReadHome(std::span<uint8_t> p);
    Task<core::net::IoResult> WriteHome(std::span<const uint8_t> p, core::net::AddrPtr addr);

    std::shared_ptr<StackImpl> stack_;
    FlowKey key_;  // remote: the client; local: the first destination
    core::net::AddrPtr localAddr_;
    struct Datagram {
        AddrPort dst;
        core::buf::Buffer data;
    };
    std::deque<Datagram> queue_;
    size_t queuedBytes_ = 0;
    AddrPort lastDst_;
    core::net::AddrPtr lastDstAddr_;  // reused while the destination stays the same
    Waker readWaker_;
    core::net::Deadline readDeadline_{};
    Clock::time_point lastActive_{};
    bool closed_ = false;
    bool outward_ = false;
    std::optional<AddrPort> peer_;
};
using UdpFlowPtr = std::shared_ptr<UdpFlow>;

class StackImpl final : public Stack, public std::enable_shared_from_this<StackImpl> {
  public:
    StackImpl(Options options, std::shared_ptr<Handler> handler, core::runtime::Loop& loop);
    ~StackImpl() override;

    void Input(std::span<const uint8_t> packet) override;
    void Flush() override;
    void Tick() override;
    Task<Result<core::net::ConnPtr>> DialTCP(core::runtime::ContextPtr ctx, AddrPort local,
                                             AddrPort remote) override;
    Task<Result<core::net::PacketConnPtr>> OpenUDP(AddrPort local, std::optional<AddrPort> remote) override;
    Error AttachDevice(int fd, size_t vnetHeader) override;
    void Close() override;
    bool TunnelEnd() const { return !options_.localPrefixes.empty(); }
    bool Own(const Addr& a) const;
    const Stats& Counters() const override { return stats_; }
    size_t ConnectionCount() const override { return tcp_.size(); }
    size_t FlowCount() const override { return udp_.size(); }

    void StartTick();

    // For connections and flows.
    core::runtime::Loop& HomeLoop() const { return loop_; }
    core::runtime::Executor Executor() const;
    Clock::time_point Now() const { return options_.clock ? options_.clock() : Clock::now(); }
    const Options& Opts() const { return options_; }
    // A reference for the length of a call: a handler may close the stack, which lets go of it.
    std::shared_ptr<Handler> HandlerRef() const { return handler_; }
    Stats& MutableStats() { return stats_; }
    // Room for a packet of up to the MTU (plus headers); Emit sends the first n bytes.
    uint8_t* Scratch() { return scratch_.data(); }
    size_t ScratchSize() const { return scratch_.size(); }
    void Emit(size_t n);
    uint16_t NextId() { return ipId_++; }
    uint32_t NewIss();
    void WantAck(TcpConn* c) { pendingAcks_.push_back(c->shared_from_this()); }
    void Remove(const TcpConn& c);
    void Remove(const UdpFlow& f);
    void HalfOpenDone() {
        if (halfOpen_) --halfOpen_;
    }
    bool Closed() const { return closed_; }
    // Takes room for a queued datagram from the stack-wide bound; false when it is spent.
    bool TakeUdpBytes(size_t n) {
        if (udpBytes_ + n > kUdpBytesLimit) return false;
        udpBytes_ += n;
        return true;
    }
    void GiveUdpBytes(size_t n) { udpBytes_ -= std::min(n, udpBytes_); }
    static constexpr size_t kUdpBytesLimit = 32 << 20;
    uint32_t LocalMss(const Addr& a) const;
    void SendReset(const wire::IpPacket& ip, const wire::TcpSegment& seg);

  private:
    void InputPacket(std::span<const uint8_t> packet, bool checksumTrusted);
    void InputTcp(const wire::IpPacket& ip);
    void InputUdp(const wire::IpPacket& ip);
    void InputIcmp(const wire::IpPacket& ip);
    static Task<void> TickLoop(std::weak_ptr<StackImpl> weak);
    Task<void> DeviceLoop(std::shared_ptr<asio::posix::stream_descriptor> dev);

    Options options_;
    std::shared_ptr<Handler> handler_;
    core::runtime::Loop& loop_;
    Stats stats_;
    std::vector<uint8_t> scratch_;
    uint16_t ipId_ = 1;
    std::unordered_map<FlowKey, TcpConnPtr, FlowKeyHash> tcp_;
    // Whether the loop is marked busy for new connections: while this stack has TCP connections.
    bool busy_ = false;
    void TrackBusy();
    std::unordered_map<FlowKey, UdpFlowPtr, FlowKeyHash> udp_;
    std::unordered_map<AddrPort, UdpFlowPtr> sockets_;  // a tunnel end's, by local address
    std::vector<TcpConnPtr> pendingAcks_, tickList_;
    std::vector<UdpFlowPtr> udpTickList_;
    size_t halfOpen_ = 0;
    size_t udpBytes_ = 0;  // queued in all flows
    uint16_t nextPort_ = 0;
    bool closed_ = false;
    std::unique_ptr<asio::steady_timer> ticker_;
    std::shared_ptr<asio::posix::stream_descriptor> device_;
    int deviceFd_ = -1;
    size_t vnetHeader_ = 0;
    std::vector<uint8_t> readBuf_;
    std::mt19937 rng_;
};

}  // namespace platform::netstack::detail
