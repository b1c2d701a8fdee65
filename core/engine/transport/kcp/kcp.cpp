#include "core/engine/transport/kcp/kcp.h"

#include <algorithm>
#include <cstring>

#include "core/engine/transport/kcp/endian.h"

namespace core::kcp {

using detail::Diff;
using detail::Le16;
using detail::Le32;
using detail::PutLe16;
using detail::PutLe32;

void EncodeHeader(uint8_t* p, const SegmentHeader& h) {
    PutLe32(p, h.conv);
    p[4] = h.cmd;
    p[5] = h.frg;
    PutLe16(p + 6, h.wnd);
    PutLe32(p + 8, h.ts);
    PutLe32(p + 12, h.sn);
    PutLe32(p + 16, h.una);
    PutLe32(p + 20, h.len);
}

bool DecodeHeader(std::span<const uint8_t> b, SegmentHeader& h) {
    if (b.size() < IKCP_OVERHEAD) return false;
    const uint8_t* p = b.data();
    h.conv = Le32(p);
    h.cmd = p[4];
    h.frg = p[5];
    h.wnd = Le16(p + 6);
    h.ts = Le32(p + 8);
    h.sn = Le32(p + 12);
    h.una = Le32(p + 16);
    h.len = Le32(p + 20);
    return true;
}

KCP::KCP(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
    buffer_.resize(mtu_);
}

KCP::~KCP() = default;

void KCP::Release(Segment& s) {
    if (s.data.capacity() > 0) (void)pool::Put(std::move(s.data));
}

int KCP::Send(std::span<const uint8_t> data) {
    if (data.empty()) return -1;
    // Stream mode tops up the last queued segment first, so small writes share segments.
    if (stream_ && !sndQueue_.empty()) {
        Segment& last = sndQueue_.back();
        size_t len = last.data.size();
        if (len < mss_) {
            size_t extend = std::min<size_t>(data.size(), mss_ - len);
            last.data.resize(len + extend);
            std::memcpy(last.data.data() + len, data.data(), extend);
            data = data.subspan(extend);
            if (data.empty()) return 0;
        }
    }
    size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
    if (!stream_ && count > 255) return -2;
    for (size_t i = 0; i < count; ++i) {
        size_t size = std::min<size_t>(data.size(), mss_);
        Segment seg;
        seg.data = pool::Get(mss_);
        seg.data.resize(size);
        std::memcpy(seg.data.data(), data.data(), size);
        seg.h.frg = stream_ ? 0 : uint8_t(count - i - 1);
        sndQueue_.push_back(std::move(seg));
        data = data.subspan(size);
    }
    return 0;
}

size_t KCP::Recv(std::span<uint8_t> p) {
    bool wasFull = rcvQueue_.size() >= rcvWnd_;
    size_t n = 0;
    while (n < p.size() && !rcvQueue_.empty()) {
        Segment& seg = rcvQueue_.front();
        size_t take = std::min(p.size() - n, seg.data.size() - frontTaken_);
        std::memcpy(p.data() + n, seg.data.data() + frontTaken_, take);
        n += take;
        frontTaken_ += take;
        if (frontTaken_ == seg.data.size()) {
            Release(seg);
            rcvQueue_.pop_front();
            frontTaken_ = 0;
        }
    }
    readable_ -= n;
    MoveToQueue();
    // The window reopened: tell the peer at the next flush rather than wait for its probe.
    if (wasFull && rcvQueue_.size() < rcvWnd_) probe_ |= 2;
    return n;
}

void KCP::MoveToQueue() {
    while (!rcvBuf_.empty()) {
        Segment& seg = rcvBuf_.front();
        if (seg.h.sn != rcvNxt_ || rcvQueue_.size() >= rcvWnd_) break;
        readable_ += seg.data.size();
        rcvQueue_.push_back(std::move(seg));
        rcvBuf_.pop_front();
        ++rcvNxt_;
    }
}

void KCP::ShrinkBuf() { sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().h.sn; }

void KCP::UpdateAck(int32_t rtt) {
    if (rxSrtt_ == 0) {
        rxSrtt_ = rtt;
        rxRttvar_ = rtt >> 1;
    } else {
        int32_t delta = rtt - rxSrtt_;
        rxSrtt_ += delta >> 3;
        if (delta < 0) delta = -delta;
        // A sample below the expected range gets an eighth of the weight.
        if (rtt < rxSrtt_ - rxRttvar_) {
            rxRttvar_ += (delta - rxRttvar_) >> 5;
        } else {
            rxRttvar_ += (delta - rxRttvar_) >> 2;
        }
    }
    uint32_t rto = uint32_t(rxSrtt_) + std::max(interval_, uint32_t(rxRttvar_) << 2);
    rxRto_ = std::clamp(rto, rxMinrto_, IKCP_RTO_MAX);
}

void KCP::ParseAck(uint32_t sn) {
    if (Diff(sn, sndUna_) < 0 || Diff(sn, sndNxt_) >= 0) return;
    for (Segment& seg : sndBuf_) {
        if (sn == seg.h.sn) {
            // Stays in the buffer until una passes it; only its payload goes.
            seg.acked = true;
            Release(seg);
            break;
        }
        if (Diff(sn, seg.h.sn) < 0) break;
    }
}

void KCP::ParseFastAck(uint32_t sn, uint32_t ts) {
    if (Diff(sn, sndUna_) < 0 || Diff(sn, sndNxt_) >= 0) return;
    for (Segment& seg : sndBuf_) {
        if (Diff(sn, seg.h.sn) < 0) break;
        if (sn != seg.h.sn && Diff(seg.h.ts, ts) <= 0) ++seg.fastack;
    }
}

int KCP::ParseUna(uint32_t una) {
    int count = 0;
    while (!sndBuf_.empty() && Diff(una, sndBuf_.front().h.sn) > 0) {
        Release(sndBuf_.front());
        sndBuf_.pop_front();
        ++count;
    }
    return count;
}

bool KCP::ParseData(const SegmentHeader& h, std::span<const uint8_t> payload) {
    uint32_t sn = h.sn;
    if (Diff(sn, rcvNxt_ + rcvWnd_) >= 0 || Diff(sn, rcvNxt_) < 0) return true;
    auto it = rcvBuf_.end();
    bool repeat = false;
    while (it != rcvBuf_.begin()) {
        auto prev = std::prev(it);
        if (prev->h.sn == sn) {
            repeat = true;
            break;
        }
        if (Diff(sn, prev->h.sn) > 0) break;
        it = prev;
    }
    if (!repeat) {
        Segment seg;
        seg.h = h;
        seg.data = pool::Get(std::max<size_t>(payload.size(), 1));
        seg.data.resize(payload.size());
        if (!payload.empty()) std::memcpy(seg.data.data(), payload.data(), payload.size());
        rcvBuf_.insert(it, std::move(seg));
    }
    MoveToQueue();
    return repeat;
}

uint16_t KCP::WndUnused() const {
    if (rcvQueue_.size() < rcvWnd_) return uint16_t(std::min<size_t>(rcvWnd_ - rcvQueue_.size(), 0xffff));
    return 0;
}

int KCP::Input(std::span<const uint8_t> data, bool regular, bool ackNoDelay, uint32_t current) {
    uint32_t prevUna = sndUna_;
    if (data.size() < IKCP_OVERHEAD) return -1;
    uint32_t latest = 0;
    bool sawAck = false, windowSlides = false;
    while (data.size() >= IKCP_OVERHEAD) {
        SegmentHeader h;
        DecodeHeader(data, h);
        data = data.subspan(IKCP_OVERHEAD);
        if (h.conv != conv_) return -1;
        if (data.size() < h.len) return -2;
        if (h.cmd != IKCP_CMD_PUSH && h.cmd != IKCP_CMD_ACK && h.cmd != IKCP_CMD_WASK && h.cmd != IKCP_CMD_WINS)
            return -3;
        // Only packets as sent carry the peer's latest window.
        if (regular) rmtWnd_ = h.wnd;
        if (ParseUna(h.una) > 0) windowSlides = true;
        ShrinkBuf();
        if (h.cmd == IKCP_CMD_ACK) {
            ParseAck(h.sn);
            ParseFastAck(h.sn, h.ts);
            sawAck = true;
            latest = h.ts;
        } else if (h.cmd == IKCP_CMD_PUSH) {
            if (Diff(h.sn, rcvNxt_ + rcvWnd_) < 0) {
                ackList_.push_back({h.sn, h.ts});
                if (Diff(h.sn, rcvNxt_) >= 0) ParseData(h, data.first(h.len));
            }
        } else if (h.cmd == IKCP_CMD_WASK) {
            probe_ |= 2;  // answer with our window at the next flush
        }
        data = data.subspan(h.len);
    }
    if (sawAck && regular && Diff(current, latest) >= 0) UpdateAck(Diff(current, latest));
    if (nocwnd_ == 0 && Diff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
        uint32_t mss = mss_;
        if (cwnd_ < ssthresh_) {
            ++cwnd_;
            incr_ += mss;
        } else {
            if (incr_ < mss) incr_ = mss;
            incr_ += (mss * mss) / incr_ + mss / 16;
            if ((cwnd_ + 1) * mss <= incr_) cwnd_ = mss > 0 ? (incr_ + mss - 1) / mss : incr_ + mss - 1;
        }
        if (cwnd_ > rmtWnd_) {
            cwnd_ = rmtWnd_;
            incr_ = rmtWnd_ * mss;
        }
    }
    if (windowSlides) {
        Flush(false, current);
    } else if (ackNoDelay && !ackList_.empty()) {
        Flush(true, current);
    }
    return 0;
}

uint32_t KCP::Flush(bool ackOnly, uint32_t current) {
    SegmentHeader seg;
    seg.conv = conv_;
    seg.cmd = IKCP_CMD_ACK;
    seg.wnd = WndUnused();
    seg.una = rcvNxt_;

    size_t ptr = reserved_;
    auto flushBuffer = [&] {
        if (ptr > reserved_) output_(std::span<uint8_t>(buffer_.data(), ptr));
        ptr = reserved_;
    };
    auto makeSpace = [&](size_t space) {
        if (ptr + space > mtu_) flushBuffer();
    };

    // Acknowledgements below rcvNxt are implied by una; the last one always goes, for its time stamp.
    for (size_t i = 0; i < ackList_.size(); ++i) {
        const AckItem& ack = ackList_[i];
        if (Diff(ack.sn, rcvNxt_) >= 0 || i + 1 == ackList_.size()) {
            makeSpace(IKCP_OVERHEAD);
            seg.sn = ack.sn;
            seg.ts = ack.ts;
            EncodeHeader(buffer_.data() + ptr, seg);
            ptr += IKCP_OVERHEAD;
        }
    }
    ackList_.clear();
    if (ackOnly) {
        flushBuffer();
        return interval_;
    }

    // The peer's window is shut: probe it, backing off.
    if (rmtWnd_ == 0) {
        if (probeWait_ == 0) {
            probeWait_ = IKCP_PROBE_INIT;
            tsProbe_ = current + probeWait_;
        } else if (Diff(current, tsProbe_) >= 0) {
            if (probeWait_ < IKCP_PROBE_INIT) probeWait_ = IKCP_PROBE_INIT;
            probeWait_ += probeWait_ / 2;
            if (probeWait_ > IKCP_PROBE_LIMIT) probeWait_ = IKCP_PROBE_LIMIT;
            tsProbe_ = current + probeWait_;
            probe_ |= 1;
        }
    } else {
        tsProbe_ = 0;
        probeWait_ = 0;
    }
    seg.sn = 0;
    seg.ts = 0;
    if (probe_ & 1) {
        seg.cmd = IKCP_CMD_WASK;
        makeSpace(IKCP_OVERHEAD);
        EncodeHeader(buffer_.data() + ptr, seg);
        ptr += IKCP_OVERHEAD;
    }
    if (probe_ & 2) {
        seg.cmd = IKCP_CMD_WINS;
        makeSpace(IKCP_OVERHEAD);
        EncodeHeader(buffer_.data() + ptr, seg);
        ptr += IKCP_OVERHEAD;
    }
    probe_ = 0;

    uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
    if (nocwnd_ == 0) cwnd = std::min(cwnd_, cwnd);

    size_t newSegs = 0;
    while (!sndQueue_.empty() && Diff(sndNxt_, sndUna_ + cwnd) < 0) {
        Segment s = std::move(sndQueue_.front());
        sndQueue_.pop_front();
        s.h.conv = conv_;
        s.h.cmd = IKCP_CMD_PUSH;
        s.h.sn = sndNxt_++;
        sndBuf_.push_back(std::move(s));
        ++newSegs;
    }

    uint32_t resent = fastresend_ > 0 ? uint32_t(fastresend_) : 0xffffffffu;
    uint64_t change = 0, lost = 0;
    int32_t minrto = int32_t(interval_);
    for (Segment& s : sndBuf_) {
        if (s.acked) continue;
        bool needsend = false;
        if (s.xmit == 0) {
            needsend = true;
            s.rto = rxRto_;
            s.resendts = current + s.rto;
        } else if (s.fastack >= resent) {
            needsend = true;
            s.fastack = 0;
            s.rto = rxRto_;
            s.resendts = current + s.rto;
            ++change;
        } else if (s.fastack > 0 && newSegs == 0) {
            // Early retransmit: a later segment was acknowledged and nothing new is going out.
            needsend = true;
            s.fastack = 0;
            s.rto = rxRto_;
            s.resendts = current + s.rto;
            ++change;
        } else if (Diff(current, s.resendts) >= 0) {
            needsend = true;
            s.rto += nodelay_ == 0 ? rxRto_ : rxRto_ / 2;
            s.fastack = 0;
            s.resendts = current + s.rto;
            ++lost;
        }
        if (needsend) {
            ++s.xmit;
            s.h.ts = current;
            s.h.wnd = seg.wnd;
            s.h.una = seg.una;
            s.h.len = uint32_t(s.data.size());
            makeSpace(IKCP_OVERHEAD + s.data.size());
            EncodeHeader(buffer_.data() + ptr, s.h);
            ptr += IKCP_OVERHEAD;
            if (!s.data.empty()) std::memcpy(buffer_.data() + ptr, s.data.data(), s.data.size());
            ptr += s.data.size();
            if (s.xmit >= deadLink_) state_ = 0xffffffffu;
        }
        int32_t rto = Diff(s.resendts, current);
        if (rto > 0 && rto < minrto) minrto = rto;
    }
    flushBuffer();

    if (nocwnd_ == 0) {
        // Rate halving on fast retransmits, back to one segment on a time-out.
        if (change > 0) {
            uint32_t inflight = sndNxt_ - sndUna_;
            ssthresh_ = std::max(inflight / 2, IKCP_THRESH_MIN);
            cwnd_ = ssthresh_ + resent;
            incr_ = cwnd_ * mss_;
        }
        if (lost > 0) {
            ssthresh_ = std::max(cwnd / 2, IKCP_THRESH_MIN);
            cwnd_ = 1;
            incr_ = mss_;
        }
        if (cwnd_ < 1) {
            cwnd_ = 1;
            incr_ = mss_;
        }
    }
    return uint32_t(minrto);
}

void KCP::NoDelay(int nodelay, int interval, int resend, int nc) {
    if (nodelay >= 0) {
        nodelay_ = nodelay;
        rxMinrto_ = nodelay != 0 ? IKCP_RTO_NDL : IKCP_RTO_MIN;
    }
    if (interval >= 0) interval_ = uint32_t(std::clamp(interval, 10, 5000));
    if (resend >= 0) fastresend_ = resend;
    if (nc >= 0) nocwnd_ = nc;
}

void KCP::WndSize(int sndwnd, int rcvwnd) {
    if (sndwnd > 0) sndWnd_ = uint32_t(sndwnd);
    if (rcvwnd > 0) rcvWnd_ = std::max(uint32_t(rcvwnd), IKCP_WND_RCV);
}

bool KCP::SetMtu(int mtu) {
    if (mtu < 50 || uint32_t(mtu) < IKCP_OVERHEAD + reserved_ + 1) return false;
    mtu_ = uint32_t(mtu);
    mss_ = mtu_ - IKCP_OVERHEAD - reserved_;
    buffer_.assign(mtu_, 0);
    return true;
}

bool KCP::ReserveBytes(int n) {
    if (n < 0 || uint32_t(n) >= mtu_ - IKCP_OVERHEAD) return false;
    reserved_ = uint32_t(n);
    mss_ = mtu_ - IKCP_OVERHEAD - reserved_;
    return true;
}

}  // namespace core::kcp
