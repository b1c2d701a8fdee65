#pragma once

// Hysteria v1's Brutal sender: a fixed target rate (what the server granted), a window of 1.5 round
// trips at that rate, both raised by the share of packets lost over the last 5 seconds (at most
// 1.25 times), and a token-bucket pacer with a burst of 2 ms of the rate (at least ten datagrams).
// Times are nanoseconds of a monotonic clock; the QUIC library drives it from its sending task.

#include <array>
#include <cstdint>

namespace core::hysteria {

class BrutalSender {
  public:
    explicit BrutalSender(uint64_t bytesPerSecond);

    // The latest and the smoothed round-trip time, in nanoseconds (0 while none is known).
    void SetRTT(int64_t latestNs, int64_t smoothedNs) {
        latestRTT_ = latestNs;
        smoothedRTT_ = smoothedNs;
    }
    uint64_t GetCongestionWindow() const;
    bool CanSend(uint64_t bytesInFlight) const { return bytesInFlight < GetCongestionWindow(); }
    bool HasPacingBudget(int64_t nowNs) const { return budget(nowNs) >= maxDatagramSize_; }
    void OnPacketSent(int64_t sentNs, uint64_t bytes);
    // Packets (not bytes) acknowledged and lost in one event.
    void OnCongestionEvent(int64_t eventNs, uint64_t acked, uint64_t lost);
    // 0: at once; else the time the next packet may leave.
    int64_t TimeUntilSend() const;
    void SetMaxDatagramSize(uint64_t size) { maxDatagramSize_ = size; }

    double AckRate() const { return ackRate_; }
    // The pacer's rate: the target divided by the acknowledgement rate.
    uint64_t Bandwidth() const { return uint64_t(double(bps_) / ackRate_); }
    uint64_t MaxBurstSize() const;

  private:
    struct pktInfo {
        int64_t Timestamp = 0;
        uint64_t AckCount = 0;
        uint64_t LossCount = 0;
    };
    uint64_t budget(int64_t nowNs) const;

    uint64_t bps_;
    uint64_t maxDatagramSize_ = 1252;
    int64_t latestRTT_ = 0, smoothedRTT_ = 0;
    std::array<pktInfo, 5> slots_{};
    double ackRate_ = 1.0;
    // The pacer.
    uint64_t budgetAtLastSent_ = 12520;
    int64_t lastSentTime_ = 0;
};

}  // namespace core::hysteria
