#pragma once

// The KCP library: an ARQ over datagrams (segments of a 24-byte little-endian header), Reed-Solomon
// forward error correction in groups of data and parity shards, packet ciphers, and the sessions
// and listener that put them on a UDP socket.
//
// `KCP` is the protocol state machine alone: it never touches the network or a clock, it is given
// the current time in milliseconds and hands finished packets to its output function.
// Not thread-safe: one owner (a session on its loop) drives it.

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "core/engine/common/pool/pool.h"

namespace core::kcp {

inline constexpr uint32_t IKCP_OVERHEAD = 24;
inline constexpr uint8_t IKCP_CMD_PUSH = 81, IKCP_CMD_ACK = 82, IKCP_CMD_WASK = 83, IKCP_CMD_WINS = 84;
inline constexpr uint32_t IKCP_SN_OFFSET = 12;
inline constexpr uint32_t IKCP_RTO_NDL = 30, IKCP_RTO_MIN = 100, IKCP_RTO_DEF = 200, IKCP_RTO_MAX = 60000;
inline constexpr uint32_t IKCP_WND_SND = 32, IKCP_WND_RCV = 128, IKCP_MTU_DEF = 1400;
inline constexpr uint32_t IKCP_INTERVAL = 100, IKCP_DEADLINK = 20, IKCP_THRESH_INIT = 2, IKCP_THRESH_MIN = 2;
inline constexpr uint32_t IKCP_PROBE_INIT = 7000, IKCP_PROBE_LIMIT = 120000;

// One decoded segment header as it sits on the wire.
struct SegmentHeader {
    uint32_t conv = 0;
    uint8_t cmd = 0, frg = 0;
    uint16_t wnd = 0;
    uint32_t ts = 0, sn = 0, una = 0, len = 0;
};
// Writes h into the 24 bytes at p.
void EncodeHeader(uint8_t* p, const SegmentHeader& h);
// Reads a header from the front of b; false when b is shorter than one.
bool DecodeHeader(std::span<const uint8_t> b, SegmentHeader& h);

class KCP {
  public:
    // Output receives each finished packet: `reserved` bytes of room in front (for the FEC and
    // cipher headers of the session) then the segments. The span is only valid during the call.
    using Output = std::function<void(std::span<uint8_t> packet)>;

    KCP(uint32_t conv, Output output);
    KCP(const KCP&) = delete;
    KCP& operator=(const KCP&) = delete;
    ~KCP();

    // Queues data for sending; -1 for empty data, -2 for a message too large for 255 fragments.
    int Send(std::span<const uint8_t> data);
    // Stream mode: copies up to p.size() delivered bytes; 0 when none are ready.
    size_t Recv(std::span<uint8_t> p);
    // Bytes delivered and not yet taken.
    size_t Readable() const { return readable_; }

    // Feeds one packet's segments. regular: the packet came from the network as sent (not rebuilt
    // by FEC), so its window and timing can be trusted. Returns 0, or a negative code for a bad
    // packet (the segments before the fault are taken).
    int Input(std::span<const uint8_t> data, bool regular, bool ackNoDelay, uint32_t current);
    // Sends what is due; ackOnly sends only the pending acknowledgements. Returns the milliseconds
    // until the next retransmission is due (at most the interval).
    uint32_t Flush(bool ackOnly, uint32_t current);

    void NoDelay(int nodelay, int interval, int resend, int nc);
    void WndSize(int sndwnd, int rcvwnd);
    // False when mtu leaves no room for a segment.
    bool SetMtu(int mtu);
    // Room the session keeps in front of each packet for its own headers.
    bool ReserveBytes(int n);
    void SetStreamMode(bool on) { stream_ = on; }

    // Segments queued or in flight.
    size_t WaitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
    uint32_t Conv() const { return conv_; }
    uint32_t Mss() const { return mss_; }
    uint32_t SndWnd() const { return sndWnd_; }
    uint32_t RmtWnd() const { return rmtWnd_; }
    uint32_t RcvWnd() const { return rcvWnd_; }
    uint32_t Interval() const { return interval_; }
    uint32_t Rto() const { return rxRto_; }
    int32_t Srtt() const { return rxSrtt_; }
    bool Dead() const { return state_ != 0; }

  private:
    struct Segment {
        SegmentHeader h;
        uint32_t rto = 0, xmit = 0, resendts = 0, fastack = 0;
        bool acked = false;
        pool::Bytes data;
    };
    struct AckItem {
        uint32_t sn, ts;
    };

    uint16_t WndUnused() const;
    void ParseAck(uint32_t sn);
    void ParseFastAck(uint32_t sn, uint32_t ts);
    int ParseUna(uint32_t una);
    void ShrinkBuf();
    void UpdateAck(int32_t rtt);
    bool ParseData(const SegmentHeader& h, std::span<const uint8_t> payload);
    void MoveToQueue();
    void Release(Segment& s);

    uint32_t conv_, mtu_ = IKCP_MTU_DEF, mss_ = IKCP_MTU_DEF - IKCP_OVERHEAD, state_ = 0;
    uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
    uint32_t ssthresh_ = IKCP_THRESH_INIT;
    int32_t rxRttvar_ = 0, rxSrtt_ = 0;
    uint32_t rxRto_ = IKCP_RTO_DEF, rxMinrto_ = IKCP_RTO_MIN;
    uint32_t sndWnd_ = IKCP_WND_SND, rcvWnd_ = IKCP_WND_RCV, rmtWnd_ = IKCP_WND_RCV, cwnd_ = 0, probe_ = 0;
    uint32_t interval_ = IKCP_INTERVAL, tsProbe_ = 0, probeWait_ = 0, deadLink_ = IKCP_DEADLINK, incr_ = 0;
    uint32_t reserved_ = 0;
    int fastresend_ = 0, nocwnd_ = 0, nodelay_ = 0;
    bool stream_ = false;
    size_t readable_ = 0;     // payload bytes in rcvQueue_
    size_t frontTaken_ = 0;   // bytes of rcvQueue_.front() already read
    std::deque<Segment> sndQueue_, rcvQueue_, sndBuf_, rcvBuf_;
    std::vector<AckItem> ackList_;
    std::vector<uint8_t> buffer_;  // one packet under construction: reserved room, then segments
    Output output_;
};

}  // namespace core::kcp
