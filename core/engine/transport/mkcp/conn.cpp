#include "core/engine/transport/mkcp/conn.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"

namespace core::mkcp::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kIdleTimeout = 30000, kLocalClosingTimeout = 15000, kTerminatingTimeout = 8000,
                   kPeerTerminatingTimeout = 4000, kPingInterval = 3000, kMaxAckNumbers = 128,
                   kCacheIdle = 2000;

// a is before b, modulo 2^32.
bool Before(uint32_t a, uint32_t b) { return int32_t(b - a) > 0; }

// Packets and segments are built in one scratch buffer per thread and copied out by the sender, so
// an idle session holds none.
std::vector<uint8_t>& Scratch(int which) {
    static thread_local std::vector<uint8_t> bufs[2];
    return bufs[which];
}

uint32_t MssOf(const Config& cfg, size_t overhead) {
    int64_t m = int64_t(cfg.GetMTU()) - int64_t(overhead) - 18;
    return uint32_t(std::max<int64_t>(576, m));
}

}  // namespace

void PacketWriter::WriteSegment(std::span<const uint8_t> segment) {
    std::vector<uint8_t>& packet = Scratch(1);
    const size_t hs = header_->Size(), ns = auth_->NonceSize();
    packet.resize(hs + ns + segment.size() + auth_->Overhead());
    header_->Serialize(packet.data());
    if (ns > 0) crypto::RandomBytes(std::span(packet).subspan(hs, ns));
    auth_->Seal(std::span(packet).subspan(hs, ns), segment, packet.data() + hs + ns);
    sender_->Push(packet, to_);
}

Conn::Conn(const Config& cfg, std::unique_ptr<PacketWriter> writer, std::function<void()> closer, net::AddrPtr local,
           net::AddrPtr remote, uint16_t conv)
    : cfg_(cfg),
      home_(runtime::CurrentLoop()),
      writer_(std::move(writer)),
      closer_(std::move(closer)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      conv_(conv),
      created_(Clock::now()),
      mss_(MssOf(cfg, writer_->Overhead())),
      uplinkWindow_(cfg.SendingWindow()),
      receiveWindow_(cfg.ReceivingWindow()),
      writerLimit_(cfg.WriterLimit()),
      readLimit_(cfg.GetReadBuffer()),
      minRtt_(cfg.GetTTI()),
      controlWindow_(uplinkWindow_),
      readWaker_(runtime::LoopExecutor(*home_)),
      writeWaker_(runtime::LoopExecutor(*home_)),
      flushWaker_(runtime::LoopExecutor(*home_)) {
}

Conn::~Conn() {
    for (auto& b : readBuf_) (void)pool::Put(std::move(b));
    ClearSendWindow();
    for (size_t i = 0; i < recvCache_.size(); ++i) {
        if (recvHeld_[i]) (void)pool::Put(std::move(recvCache_[i]));
    }
}

void Conn::Start() { runtime::Spawn(runtime::LoopExecutor(*home_), FlushLoop(shared_from_this())); }

uint32_t Conn::Now() const {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created_).count()) +
           skipped_;
}

void Conn::AdvanceClockForTests(std::chrono::milliseconds by) {
    OnHome([self = shared_from_this(), by] {
        self->skipped_ += uint32_t(by.count());
        self->RequestFlush();
    });
}

void Conn::OnHome(std::function<void()> fn) {
    if (runtime::OnLoop(*home_)) {
        fn();
    } else {
        asio::post(runtime::LoopExecutor(*home_), std::move(fn));
    }
}

// ---- stream operations

Task<net::IoResult> Conn::Read(std::span<uint8_t> p) {
    if (runtime::OnLoop(*home_)) co_return co_await ReadHome(p);
    co_return co_await asio::co_spawn(runtime::LoopExecutor(*home_), ReadHome(p), asio::use_awaitable);
}

Task<net::IoResult> Conn::Write(std::span<const uint8_t> p) {
    if (runtime::OnLoop(*home_)) co_return co_await WriteHome(p);
    co_return co_await asio::co_spawn(runtime::LoopExecutor(*home_), WriteHome(p), asio::use_awaitable);
}

Task<net::IoResult> Conn::ReadHome(std::span<uint8_t> p) {
    auto self = shared_from_this();
    for (;;) {
        if (readBuffered_ > 0 && !p.empty()) {
            size_t n = 0;
            while (n < p.size() && !readBuf_.empty()) {
                pool::Bytes& b = readBuf_.front();
                size_t take = std::min(p.size() - n, b.size() - readOffset_);
                std::memcpy(p.data() + n, b.data() + readOffset_, take);
                n += take;
                readOffset_ += take;
                if (readOffset_ == b.size()) {
                    (void)pool::Put(std::move(b));
                    readBuf_.pop_front();
                    readOffset_ = 0;
                }
            }
            readBuffered_ -= n;
            const uint32_t next = recvNext_;
            Deliver();  // room again for what waited behind the read limit
            // The window moved with no new data to acknowledge: a sender that has filled the old one
            // learns of the new one only from an acknowledgement, so one goes out anyway.
            if (recvNext_ != next) ackDirty_ = true;
            RequestFlush();
            co_return net::IoResult{n, Error()};
        }
        if (state_ == State::LocalClosing || state_ == State::Terminating || state_ == State::Terminated)
            co_return net::IoResult{0, errors::ErrEOF};
        if (p.empty()) co_return net::IoResult{};
        const bool woke = co_await readWaker_.Wait(readDeadline_);
        if (!woke) co_return net::IoResult{0, net::ErrDeadlineExceeded};
    }
}

Task<net::IoResult> Conn::WriteHome(std::span<const uint8_t> p) {
    auto self = shared_from_this();
    if (firstWrite_ && !p.empty()) std::exchange(firstWrite_, nullptr)();
    size_t queued = 0;
    while (queued < p.size()) {
        if (state_ != State::Open) co_return net::IoResult{queued, errors::ErrClosedPipe};
        if (unacked_ > writerLimit_) {
            const bool woke = co_await writeWaker_.Wait(writeDeadline_);
            if (!woke) co_return net::IoResult{queued, net::ErrDeadlineExceeded};
            continue;
        }
        size_t n = std::min<size_t>(mss_, p.size() - queued);
        DataSeg seg;
        seg.number = sendNext_++;
        seg.payload = pool::Get(int64_t(n));
        std::memcpy(seg.payload.data(), p.data() + queued, n);
        sendWindow_.push_back(std::move(seg));
        ++unacked_;
        queued += n;
        RequestFlush();
    }
    co_return net::IoResult{queued, Error()};
}

Error Conn::Close() {
    OnHome([self = shared_from_this()] {
        if (self->closeRequested_) return;
        self->closeRequested_ = true;
        switch (self->state_) {
            case State::Open:
                self->SetStateLocked(State::LocalClosing);
                break;
            case State::PeerClosing:
                self->SetStateLocked(State::Terminating);
                break;
            case State::PeerTerminating:
                self->Terminate();
                break;
            default:
                break;
        }
        self->RequestFlush();
    });
    // Asked from the home loop, the answer is the state's; a second call from anywhere fails.
    if (closeCalls_.fetch_add(1) > 0) return net::ErrClosed;
    return Error();
}

Error Conn::SetDeadline(net::Deadline t) {
    if (Error err = SetReadDeadline(t)) return err;
    return SetWriteDeadline(t);
}

Error Conn::SetReadDeadline(net::Deadline t) {
    if (stateSeen_.load() != uint8_t(State::Open)) return net::ErrClosed;
    OnHome([self = shared_from_this(), t] {
        self->readDeadline_ = t;
        self->WakeReaders();
    });
    return Error();
}

Error Conn::SetWriteDeadline(net::Deadline t) {
    if (stateSeen_.load() != uint8_t(State::Open)) return net::ErrClosed;
    OnHome([self = shared_from_this(), t] {
        self->writeDeadline_ = t;
        self->WakeWriters();
    });
    return Error();
}

// ---- state

void Conn::SetStateLocked(State s) {
    if (s == state_) return;
    state_ = s;
    stateSeen_.store(uint8_t(s));
    stateBegin_ = Now();
    switch (s) {
        case State::LocalClosing:
            WakeReaders();
            WakeWriters();
            break;
        case State::PeerClosing:
            ClearSendWindow();
            WakeWriters();
            break;
        case State::Terminating:
        case State::PeerTerminating:
        case State::Terminated:
            ClearSendWindow();
            WakeReaders();
            WakeWriters();
            break;
        case State::Open:
            break;
    }
}

void Conn::Terminate() {
    if (done_) return;
    SetStateLocked(State::Terminated);
    done_ = true;
    flushWaker_.Wake();
    if (closer_) {
        auto c = std::move(closer_);
        closer_ = nullptr;
        c();
    }
}

void Conn::HandleOption(uint8_t option) {
    if ((option & OptionClose) == 0) return;
    if (state_ == State::Open) {
        SetStateLocked(State::PeerClosing);
    } else if (state_ == State::LocalClosing) {
        SetStateLocked(State::Terminating);
    }
}

void Conn::RecomputeFirstUnacked() {
    uint32_t f = sendWindow_.empty() ? sendNext_ : sendWindow_.front().number;
    if (f != firstUnacked_) {
        firstUnacked_ = f;
        firstUnackedWasUpdated_ = true;
    }
}

void Conn::PruneBy(uint32_t receivingNext) {
    // A peer cannot have received what was never sent: such an acknowledgement is a lie, and taking
    // it would drop queued bytes unsent.
    if (Before(sendNext_, receivingNext)) return;
    bool dropped = false;
    while (!sendWindow_.empty() && sendWindow_.front().number < receivingNext) {
        DataSeg& seg = sendWindow_.front();
        if (!seg.acked) {
            (void)pool::Put(std::move(seg.payload));
            --unacked_;
        }
        sendWindow_.pop_front();
        dropped = true;
    }
    while (!sendWindow_.empty() && sendWindow_.front().acked) sendWindow_.pop_front();
    RecomputeFirstUnacked();
    if (dropped) {
        lastAcked_ = lastIncoming_;  // the time of the packet being read
        WakeWriters();
    }
}

bool Conn::AckNumber(uint32_t n) {
    if (Before(n, firstUnacked_) || !Before(n, sendNext_) || sendWindow_.empty()) return false;
    const uint32_t index = n - sendWindow_.front().number;
    if (index >= sendWindow_.size()) return false;
    DataSeg& seg = sendWindow_[index];
    if (seg.acked) return false;
    seg.acked = true;
    (void)pool::Put(std::move(seg.payload));
    --unacked_;
    while (!sendWindow_.empty() && sendWindow_.front().acked) sendWindow_.pop_front();
    if (totalInFlightSize_ > 0) --totalInFlightSize_;
    lastAcked_ = lastIncoming_;
    RecomputeFirstUnacked();
    WakeWriters();
    return true;
}

uint32_t Conn::FirstSentAt(uint32_t n) const {
    if (sendWindow_.empty() || Before(n, sendWindow_.front().number)) return 0;
    const uint32_t index = n - sendWindow_.front().number;
    return index < sendWindow_.size() ? sendWindow_[index].firstSent : 0;
}

void Conn::ClearSendWindow() {
    for (DataSeg& seg : sendWindow_) {
        if (!seg.acked) (void)pool::Put(std::move(seg.payload));
    }
    sendWindow_.clear();
    unacked_ = 0;
}

void Conn::UpdateRTTLocked(uint32_t r, uint32_t now) {
    if (r > 0x7fffffffu) return;
    if (srtt_ == 0) {
        srtt_ = r;
        rttVariation_ = r / 2;
    } else {
        uint32_t delta = r > srtt_ ? r - srtt_ : srtt_ - r;
        rttVariation_ = (3 * rttVariation_ + delta) / 4;
        srtt_ = (7 * srtt_ + r) / 8;
        if (srtt_ < minRtt_) srtt_ = minRtt_;
    }
    uint32_t variance = minRtt_ < 4 * rttVariation_ ? 4 * rttVariation_ : rttVariation_;
    rto_ = std::min<uint32_t>(srtt_ + variance, 10000) * 5 / 4;
    rtoUpdated_ = now;
}

void Conn::OnPacketLossLocked(uint32_t rate) {
    if (!cfg_.Congestion || rto_ == 0) return;
    if (rate >= 15) {
        controlWindow_ = 3 * controlWindow_ / 4;
    } else if (rate <= 5) {
        controlWindow_ += controlWindow_ / 4;
    }
    controlWindow_ = std::clamp<uint32_t>(controlWindow_, 16, 2 * uplinkWindow_);
}

// Moves what is in order from the cache to the read buffer, while it has room.
void Conn::Deliver() {
    if (recvCache_.empty()) return;
    bool delivered = false;
    while (readBuffered_ < readLimit_) {
        size_t slot = recvNext_ % receiveWindow_;
        if (!recvHeld_[slot]) break;
        readBuffered_ += recvCache_[slot].size();
        readBuf_.push_back(std::move(recvCache_[slot]));
        recvHeld_[slot] = false;
        --recvHeldCount_;
        ++recvNext_;
        delivered = true;
    }
    if (delivered) WakeReaders();
}

// The cache of a whole receiving window is made when a segment must wait in it, and dropped once
// it has stood empty a while: an idle session holds none.
void Conn::CacheSegment(uint32_t number, pool::Bytes b) {
    if (recvCache_.empty()) {
        recvCache_.resize(receiveWindow_);
        recvHeld_.resize(receiveWindow_);
    }
    recvCacheUsed_ = Now();
    const size_t slot = number % receiveWindow_;
    if (recvHeld_[slot]) {
        (void)pool::Put(std::move(b));
        return;
    }
    recvCache_[slot] = std::move(b);
    recvHeld_[slot] = true;
    ++recvHeldCount_;
}

void Conn::DropIdleCache(uint32_t now) {
    if (recvCache_.empty() || recvHeldCount_ > 0 || now - recvCacheUsed_ < kCacheIdle) return;
    std::vector<pool::Bytes>().swap(recvCache_);
    std::vector<bool>().swap(recvHeld_);
}

// ---- input

void Conn::Input(std::span<const Segment> segments) {
    if (segments.empty() || state_ == State::Terminated) return;
    const uint32_t now = Now();
    lastIncoming_ = now;
    bool flush = false, end = false;
    for (const Segment& seg : segments) {
        if (seg.conv != conv_) break;
        if (seg.cmd == CommandACK) {
            HandleOption(seg.option);
            if (seg.receivingWindow > remoteRecvWin_) remoteRecvWin_ = seg.receivingWindow;
            // The numbers before the receiving number: once it has pruned them, the usual
            // acknowledgement, of what came in order, would give no round trip.
            uint32_t largest = 0, largestSent = 0;
            bool newlyAcked = false;
            for (size_t i = 0; i < seg.count; ++i) {
                uint32_t n = seg.Number(i);
                const uint32_t sent = FirstSentAt(n);
                bool acked = AckNumber(n);
                if (i == 0 || n > largest) {
                    largest = n;
                    largestSent = sent;
                    newlyAcked = acked;
                }
            }
            PruneBy(seg.receivingNext);
            if (newlyAcked) {
                uint32_t d = rto_ / 3;
                if (d > 0) {
                    for (DataSeg& s : sendWindow_) {
                        if (!Before(s.number, largest)) break;
                        if (!s.acked && s.transmit > 0 && s.timeout > d) s.timeout -= d;
                    }
                }
                // The timestamp is the newest of the entries the peer had due; numbers it adds
                // to fill the packet bring none of theirs. One older than the first sending of the
                // number acknowledged is another segment's, from before a loss: measured, it would
                // raise the time-out to seconds, and the peer takes ours up in turn. One of an
                // earlier copy is a round trip: refused, a time-out below the round trip would
                // never grow, and every segment would go again each time-out.
                if (!Before(seg.timestamp, largestSent) && now - seg.timestamp < 10000)
                    UpdateRTTLocked(now - seg.timestamp, now);
            }
            if (seg.count > 0) flush = true;
        } else if (seg.cmd == CommandData) {
            HandleOption(seg.option);
            PruneAcks(seg.sendingNext);
            if (seg.number - recvNext_ < receiveWindow_) {
                const bool held = !recvCache_.empty() && recvHeld_[seg.number % receiveWindow_];
                if (!held || !RefreshAck(seg.number, seg.timestamp)) ackList_.push_back({seg.number, seg.timestamp, 0});
                ackDirty_ = true;
                ++acksSinceFlush_;
                if (!held) {
                    pool::Bytes b = pool::Get(int64_t(std::max<size_t>(seg.payload.size(), 1)));
                    b.resize(seg.payload.size());
                    if (!seg.payload.empty()) std::memcpy(b.data(), seg.payload.data(), seg.payload.size());
                    if (seg.number == recvNext_ && readBuffered_ < readLimit_) {
                        // Next in order with room to read it: no need to wait in the cache.
                        readBuffered_ += b.size();
                        readBuf_.push_back(std::move(b));
                        ++recvNext_;
                        WakeReaders();
                    } else {
                        CacheSegment(seg.number, std::move(b));
                    }
                }
            } else if (Before(seg.number, recvNext_)) {
                // A copy of one delivered: its acknowledgement was lost, and the receiving number
                // of the next one tells the sender, which would otherwise wait for a ping.
                ackDirty_ = true;
            }
            Deliver();
            // Acknowledgements wait for the next tick, as the peers' do, unless a packet of them is
            // full: one per data packet would cost as many packets again.
            if (acksSinceFlush_ >= kMaxAckNumbers) flush = true;
        } else {
            HandleOption(seg.option);
            if (seg.cmd == CommandTerminate) {
                switch (state_) {
                    case State::Open:
                    case State::PeerClosing:
                        SetStateLocked(State::PeerTerminating);
                        break;
                    case State::LocalClosing:
                        SetStateLocked(State::Terminating);
                        break;
                    case State::Terminating:
                        end = true;
                        break;
                    default:
                        break;
                }
            }
            PruneBy(seg.receivingNext);
            PruneAcks(seg.sendingNext);
            if (seg.peerRTO != 0 && now - rtoUpdated_ >= 3000) {
                rto_ = seg.peerRTO;
                rtoUpdated_ = now;
            }
            if (seg.option == 1 || seg.cmd == CommandTerminate) {
                WakeReaders();
                WakeWriters();
            }
        }
    }
    if (flush) RequestFlush();
    if (end) Terminate();
}

// ---- output

void Conn::SendCmd(uint8_t cmd) {
    std::vector<uint8_t>& buf = Scratch(0);
    buf.resize(16);
    WriteCmdOnly(buf.data(), conv_, cmd, OptionByte(), firstUnacked_, recvNext_, rto_);
    writer_->WriteSegment(buf);
}

void Conn::SendAck(uint32_t timestamp, std::span<const uint32_t> numbers) {
    std::vector<uint8_t>& buf = Scratch(0);
    buf.resize(17 + 4 * numbers.size());
    WriteAck(buf.data(), conv_, OptionByte(), recvNext_ + receiveWindow_, recvNext_, timestamp, numbers);
    writer_->WriteSegment(buf);
}

// A copy of a segment waiting in the cache: its acknowledgement goes again at the next flush with
// the copy's timestamp. Listing it once more for every copy resent would grow the list, and each
// entry is repeated every half round trip, so a slow receiver would send ever more.
bool Conn::RefreshAck(uint32_t number, uint32_t timestamp) {
    for (auto it = ackList_.rbegin(); it != ackList_.rend(); ++it) {
        if (it->number == number) {
            it->timestamp = timestamp;
            it->nextFlush = 0;
            return true;
        }
    }
    return false;
}

// Forgets the acknowledgements of what the peer no longer sends; once per new sendingNext.
void Conn::PruneAcks(uint32_t sendingNext) {
    if (sendingNext == ackPrunedBy_) return;
    ackPrunedBy_ = sendingNext;
    std::erase_if(ackList_, [&](const AckItem& a) { return a.number < sendingNext; });
}

void Conn::FlushAcksLocked(uint32_t now) {
    acksSinceFlush_ = 0;
    if (ackList_.empty() && !ackDirty_) return;
    numbers_.clear();
    remembered_.clear();
    uint32_t timestamp = 0;
    for (AckItem& item : ackList_) {
        if (int32_t(now - item.nextFlush) >= 0) {
            numbers_.push_back(item.number);
            if (Before(timestamp, item.timestamp)) timestamp = item.timestamp;
            item.nextFlush = now + (rto_ < 40 ? 20 : rto_ / 2);
            if (numbers_.size() == kMaxAckNumbers) {
                SendAck(timestamp, numbers_);
                numbers_.clear();
                timestamp = 0;
                ackDirty_ = false;
            }
        } else if (remembered_.size() < kMaxAckNumbers) {
            remembered_.push_back(item.number);
        }
    }
    if (!ackDirty_ && numbers_.empty()) return;
    for (size_t i = 0; i < remembered_.size() && numbers_.size() < kMaxAckNumbers; ++i) {
        numbers_.push_back(remembered_[i]);
    }
    SendAck(timestamp, numbers_);
    ackDirty_ = false;
}

void Conn::FlushSendLocked(uint32_t now) {
    if (sendWindow_.empty()) {
        if (firstUnackedWasUpdated_) {
            firstUnackedWasUpdated_ = false;
            SendCmd(CommandPing);
            lastPing_ = now;
        }
        return;
    }
    uint32_t w = std::min(uplinkWindow_, remoteRecvWin_ - firstUnacked_);
    if (cfg_.Congestion && controlWindow_ < w) w = controlWindow_;
    // The window is what the uplink carries in one tick; in flight goes what it carries in one
    // round trip (up to twenty ticks). Sending all that is queued at once would overrun the peer's
    // socket buffer, and what it drops would go out again and again. A shut window still lets one
    // segment go when it is due: should the acknowledgement that opened it again be lost, this
    // probe brings another.
    const uint32_t tti = cfg_.GetTTI();
    const uint32_t ticks = std::clamp<uint32_t>((srtt_ + tti - 1) / tti, 1, 20);
    const uint64_t inFlight = w == 0 ? 1 : uint64_t(w) * ticks;
    uint64_t taken = 0;
    uint32_t lost = 0;
    const uint8_t option = OptionByte();
    for (DataSeg& seg : sendWindow_) {
        if (seg.number - firstUnacked_ >= inFlight) break;
        if (seg.acked || now - seg.timeout >= 0x7fffffffu) continue;  // gone, or not due yet
        if (seg.transmit == 0) {
            ++totalInFlightSize_;
            seg.firstSent = now;
        } else {
            ++lost;
        }
        ++seg.transmit;
        seg.timeout = now + std::max(rto_, cfg_.GetTTI());
        std::vector<uint8_t>& buf = Scratch(0);
        buf.resize(18 + seg.payload.size());
        WriteData(buf.data(), DataHeader{conv_, option, now, seg.number, firstUnacked_}, seg.payload.span());
        writer_->WriteSegment(buf);
        ++taken;
    }
    if (cfg_.Congestion && taken > 0 && totalInFlightSize_ > 0) OnPacketLossLocked(lost * 100 / totalInFlightSize_);
    firstUnackedWasUpdated_ = false;
}

void Conn::Flush() {
    if (state_ == State::Terminated) return;
    const uint32_t now = Now();
    if (state_ == State::Open && now - lastIncoming_ >= kIdleTimeout) {
        log::Debugln("[mKCP] conversation %d: nothing from the peer for %d ms, closing", conv_, now - lastIncoming_);
        SetStateLocked(State::LocalClosing);
    }
    if (state_ == State::LocalClosing && sendWindow_.empty()) SetStateLocked(State::Terminating);
    if (state_ == State::Terminating) {
        SendCmd(CommandTerminate);
        lastPing_ = now;
        if (now - stateBegin_ > kTerminatingTimeout) SetStateLocked(State::Terminated);
        writer_->Kick();
        if (state_ == State::Terminated) Terminate();
        return;
    }
    if (state_ == State::PeerTerminating && now - stateBegin_ > kPeerTerminatingTimeout)
        SetStateLocked(State::Terminating);
    // The closing limit is for a peer that has gone: one that still acknowledges is owed the rest.
    const uint32_t closingSince = Before(stateBegin_, lastAcked_) ? lastAcked_ : stateBegin_;
    if (state_ == State::LocalClosing && now - closingSince > kLocalClosingTimeout) {
        log::Debugln("[mKCP] conversation %d: the peer stopped acknowledging while closing, %d segments unsent",
                     conv_, sendWindow_.size());
        SetStateLocked(State::Terminating);
    }
    FlushAcksLocked(now);
    FlushSendLocked(now);
    DropIdleCache(now);
    if (now - lastPing_ >= kPingInterval) {
        SendCmd(CommandPing);
        lastPing_ = now;
    }
    writer_->Kick();
    if (state_ == State::Terminated) Terminate();
}

Task<void> Conn::FlushLoop(std::shared_ptr<Conn> self) {
    const auto tti = std::chrono::milliseconds(self->cfg_.GetTTI());
    auto next = Clock::now() + tti;
    while (!self->done_) {
        bool woken = false;
        if (Clock::now() < next) {
            woken = co_await self->flushWaker_.Wait(next);
        } else {
            // A flush took longer than a tick (a starved core, a full window resent): the wait would
            // return at once, and flushing again without giving way would keep every other session
            // and socket of this loop waiting until their peers time them out.
            co_await runtime::Yield();
        }
        if (self->done_) break;
        if (!woken) {
            next += tti;
            if (next < Clock::now()) next = Clock::now() + tti;
        }
        self->Flush();
    }
}

}  // namespace core::mkcp::detail
