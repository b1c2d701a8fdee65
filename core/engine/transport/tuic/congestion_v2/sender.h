#pragma once

// What a QUIC connection's congestion controller ("sender") offers the connection, in the units both
// sides speak: byte counts and packet numbers signed 64-bit (packet number -1 = none), times monotonic
// nanoseconds (0 = unset), bandwidths in bits per second. A sender belongs to one connection and is
// called only from that connection's task, so it keeps no lock.

#include <cstdint>
#include <limits>
#include <span>

namespace core::congestion_v2 {

using ByteCount = int64_t;
using PacketNumber = int64_t;
using MonoTime = int64_t;    // nanoseconds of the monotonic clock, 0 = unset
using Duration = int64_t;    // nanoseconds
using Bandwidth = uint64_t;  // bits per second

inline constexpr PacketNumber kInvalidPacketNumber = -1;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
inline constexpr Duration kInfiniteRTT = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The connection's RTT measurements; 0 means no measurement yet.
class RTTStatsProvider {
  public:
    virtual ~RTTStatsProvider() = default;
    virtual Duration LatestRTT() const = 0;
    virtual Duration MinRTT() const = 0;
    virtual Duration SmoothedRTT() const = 0;
};

struct AckedPacketInfo {
    int64_t PacketNumber = kInvalidPacketNumber;  // a PacketNumber
    ByteCount BytesAcked = 0;
    MonoTime ReceivedTime = 0;
};

struct LostPacketInfo {
    int64_t PacketNumber = kInvalidPacketNumber;  // a PacketNumber
    ByteCount BytesLost = 0;
};

// Call order of the connection: OnPacketSent for every packet; per acknowledgement frame, with the
// prior bytes in flight taken first: the RTT update and MaybeExitSlowStart when the largest
// acknowledged packet is new, OnCongestionEvent per lost packet, OnPacketAcked per acknowledged
// packet that counted in flight, then one OnCongestionEventEx (for senders that take it) when
// either list is non-empty. SetRTTStatsProvider comes before everything else.
class CongestionSender {
  public:
    virtual ~CongestionSender() = default;
    virtual bool CanSend(ByteCount bytesInFlight) = 0;
    virtual ByteCount GetCongestionWindow() = 0;
    virtual bool HasPacingBudget(MonoTime now) = 0;
    virtual bool InRecovery() const = 0;
    virtual bool InSlowStart() const = 0;
    virtual void MaybeExitSlowStart() = 0;
    virtual void OnCongestionEvent(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) = 0;
    // Whether the sender takes the whole acknowledgement event through OnCongestionEventEx.
    virtual bool TakesCongestionEventEx() const { return false; }
    virtual void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime,
                                     std::span<const AckedPacketInfo> acked,
                                     std::span<const LostPacketInfo> lost) {}
    virtual void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                               MonoTime eventTime) = 0;
    virtual void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber number,
                              ByteCount bytes, bool retransmittable) = 0;
    virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
    virtual void SetMaxDatagramSize(ByteCount size) = 0;
    virtual void SetRTTStatsProvider(const RTTStatsProvider* provider) = 0;
    // The earliest time the next packet may leave; 0 means now.
    virtual MonoTime TimeUntilSend(ByteCount bytesInFlight) = 0;
};

// bytes × 8 × 10^9 / delta, in bits per second, without overflow; unlimited for a delta not above 0.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta);

// bandwidth × delta / (8 × 10^9): the bytes a rate delivers over a time.
ByteCount BytesOver(Bandwidth bandwidth, Duration delta);

// The abort of a sender asked to shrink its datagram size, a programming error of the caller.
[[noreturn]] void PanicDecreasedDatagramSize(ByteCount from, ByteCount to);

}  // namespace core::congestion_v2
