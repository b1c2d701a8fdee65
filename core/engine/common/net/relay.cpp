#include "core/engine/common/net/relay.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/idle_memory.h"
#include "core/engine/common/net/sockcore.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/pool/thread_cache.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/xsync/sync.h"
#include "platform/splice/splice.h"

namespace core::net {

namespace asio = boost::asio;

namespace {

// The copy buffer starts small, so that the many connections that move little stay cheap, and
// doubles up to four times the allocator's largest class while reads keep filling it.
constexpr size_t kCopyBufferMin = 16384;
constexpr size_t kCopyBufferMax = 4 * pool::kMaxClass;
constexpr int kMaxEmptyReads = 100;

void CloseQuietly(const ConnPtr& c) {
    if (c) (void)c->Close();
}

std::atomic<uint64_t> splicedBytes{0};
std::atomic<uint64_t> bufferedBytes{0};

// The counting wrappers the copier skips on its way to the connections it really reads and writes.
// Most chains hold one (the tracker), kept inline: every idle relay direction keeps its set.
struct Counters {
    struct Side {
        CountingConn* first = nullptr;
        std::unique_ptr<std::vector<CountingConn*>> rest;
        void Push(CountingConn* c) {
            if (!first) {
                first = c;
                return;
            }
            if (!rest) rest = std::make_unique<std::vector<CountingConn*>>();
            rest->push_back(c);
        }
        template <class F>
        void Each(F&& f) const {
            if (first) f(first);
            if (rest) {
                for (CountingConn* c : *rest) f(c);
            }
        }
    };
    Side read, write;
    void Add(size_t n) const {
        read.Each([n](CountingConn* c) { c->CountRead(n); });
        write.Each([n](CountingConn* c) { c->CountWrite(n); });
    }
};

// The writer chain's header and trailer room, so that encrypting layers seal in the copy buffer.
std::pair<size_t, size_t> Headroom(const ConnPtr& dst) {
    size_t front = 0, rear = 0;
    ConnPtr c = dst;
    for (int i = 0; c && i < kMaxChain; ++i) {
        if (auto* e = dynamic_cast<ExtendedConn*>(c.get())) {
            front += e->FrontHeadroom();
            rear += e->RearHeadroom();
        }
        c = c->Upstream();
    }
    return {front, rear};
}

// Errors as a read of src or a write to dst reports them.
Error OpFailure(const char* op, const ConnPtr& c, int e) {
    return NewOpError(op, "tcp", c->LocalAddr(), c->RemoteAddr(), errors::FromErrno(-e));
}

// Through a pooled buffer taken when data is there: a source that can say so is waited on first
// (WaitRead) and drained without waiting (TryRead), so an idle connection holds no buffer.
// Returns early with *again set once a watched wrapper lets the copier go around it.
Task<CopyResult> BufferCopy(const ConnPtr& d, const ConnPtr& s, const Counters& counters,
                            const Conn* watchReader, const Conn* watchWriter, bool* again) {
    CopyResult res;
    ExtendedConnPtr es = NewExtendedConn(s);
    ExtendedConnPtr ed = NewExtendedConn(d);
    auto [front, rear] = Headroom(d);
    size_t size = kCopyBufferMin;
    bool canWait = true;
    int empty = 0;
    for (;;) {
        if (canWait) {
            Error werr = co_await s->WaitReadable();
            if (errors::Is(werr, ErrUnsupported)) {
                canWait = false;
            } else if (werr) {
                if (!errors::Is(werr, errors::ErrEOF)) res.err = werr;
                co_return res;
            }
        }
        buf::Buffer b = buf::Buffer::NewSize(front + size + rear);
        for (;;) {
            b.Resize(front, front);
            std::span<uint8_t> room = b.FreeBytes().first(b.FreeLen() - rear);
            IoResult r;
            bool tried = false;
            if (canWait) {
                r = s->TryRead(room);
                tried = !errors::Is(r.err, ErrUnsupported);
                if (errors::Is(r.err, ErrWouldBlock)) break;
            }
            if (!tried) r = co_await s->Read(room);
            if (r.n > 0) {
                empty = 0;
                b.Extend(r.n);
                Error werr = co_await ed->WriteBuffer(b);
                if (werr) {
                    res.err = werr;
                    co_return res;
                }
                res.n += static_cast<int64_t>(r.n);
                counters.Add(r.n);
                bufferedBytes.fetch_add(r.n, std::memory_order_relaxed);
                if ((watchReader && watchReader->ReaderReplaceable()) ||
                    (watchWriter && watchWriter->WriterReplaceable())) {
                    *again = true;
                    co_return res;
                }
            } else if (!r.err && ++empty >= kMaxEmptyReads) {
                r.err = errors::ErrNoProgress;
            }
            if (r.err) {
                if (!errors::Is(r.err, errors::ErrEOF)) res.err = r.err;
                co_return res;
            }
            // A source drained without waiting gives the buffer back once empty, so it grows on
            // reads that fill half of it too (a TLS layer hands out whole records, never the whole
            // room), but only within the allocator's classes: a larger buffer taken at every
            // drain would be mapped and unmapped each time.
            const bool filled =
                r.n == room.size() || (tried && r.n * 2 >= room.size() && size < pool::kMaxClass);
            if (filled && size < kCopyBufferMax) {
                size *= 2;
                b = buf::Buffer::NewSize(front + size + rear);
            }
            // A source that can only be read waiting keeps its buffer; the others give it back
            // once drained.
            if (canWait && !tried) break;
        }
    }
}

// What a reader holds from before is written first. A frame of its own rather than slots in Copy's,
// which every idle relay direction keeps.
Task<Error> WriteCached(CachedReader& cached, const ConnPtr& d, const Counters& counters, int64_t& n) {
    for (;;) {
        buf::Buffer b = cached.ReadCached();
        if (b.IsNull()) co_return Error();
        if (b.IsEmpty()) continue;
        IoResult w = co_await d->Write(b.Bytes());
        n += static_cast<int64_t>(w.n);
        counters.Add(w.n);
        if (w.err) co_return w.err;
    }
}

// The ends a copy from src to dst really reads and writes, past the wrappers it may skip (d and s),
// with the counting wrappers it passes in counters; what a skipped reader still holds is written
// to d on the way (n counts it).
Task<Error> WalkChain(const ConnPtr& dst, const ConnPtr& src, Counters& counters, ConnPtr& d, ConnPtr& s,
                      int64_t& n) {
    d = dst;
    for (int i = 0; d && i < kMaxChain && d->WriterReplaceable(); ++i) {
        ConnPtr up = d->Upstream();
        if (!up) break;
        if (auto* c = dynamic_cast<CountingConn*>(d.get())) counters.write.Push(c);
        d = std::move(up);
    }
    s = src;
    for (int i = 0; i < kMaxChain; ++i) {
        if (auto* cached = dynamic_cast<CachedReader*>(s.get())) {
            if (Error err = co_await WriteCached(*cached, d, counters, n)) co_return err;
        }
        if (!s->ReaderReplaceable()) break;
        ConnPtr up = s->Upstream();
        if (!up) break;
        if (auto* c = dynamic_cast<CountingConn*>(s.get())) counters.read.Push(c);
        s = std::move(up);
    }
    co_return Error();
}

}  // namespace

uint64_t SplicedBytes() { return splicedBytes.load(std::memory_order_relaxed); }
uint64_t BufferedBytes() { return bufferedBytes.load(std::memory_order_relaxed); }

Task<CopyResult> Copy(ConnPtr dst, ConnPtr src) {
    CopyResult res;
    Counters counters;
    ConnPtr d, s;
    for (;;) {
        counters = Counters();
        res.err = co_await WalkChain(dst, src, counters, d, s, res.n);
        if (res.err) co_return res;

        SockCore* sc = TCPCoreOf(*s);
        SockCore* dc = TCPCoreOf(*d);
        if (sc && dc && sc->Here() && dc->Here() && platform::splice::Supported()) break;
        auto* laterS = dynamic_cast<const LaterReplaceable*>(s.get());
        auto* laterD = dynamic_cast<const LaterReplaceable*>(d.get());
        const Conn* watchReader = laterS && laterS->ReaderPossiblyReplaceable() ? s.get() : nullptr;
        const Conn* watchWriter = laterD && laterD->WriterPossiblyReplaceable() ? d.get() : nullptr;
        bool again = false;
        CopyResult rest = co_await BufferCopy(d, s, counters, watchReader, watchWriter, &again);
        res.n += rest.n;
        res.err = rest.err;
        if (!again) co_return res;
    }

    // Both sockets of a plain TCP pair on this loop: the bytes move inside the kernel, through a
    // pipe taken only while they move. In this frame rather than one of its own, which every
    // idle relay direction would keep.
    SockCore& score = *TCPCoreOf(*s);
    SockCore& dcore = *TCPCoreOf(*d);
    std::optional<platform::splice::Pipe> pipe;
    size_t inPipe = 0;
    bool eof = false;
    for (;;) {
        if (inPipe == 0) {
            if (eof) break;
            if (pipe) {
                platform::splice::Release(*pipe);
                pipe.reset();
            }
            // WaitReady's steps in this frame: an idle direction waits here, and keeps no frame
            // of WaitReady's beside this one.
            Error werr;
            for (bool ready = false;;) {
                werr = score.PrepareWait(Dir::kRead, ready);
                if (werr || ready) break;
                co_await score.Park(Dir::kRead);
            }
            if (werr) {
                res.err = NewOpError("read", "tcp", s->LocalAddr(), s->RemoteAddr(), werr);
                break;
            }
            if (dcore.Closed()) {
                res.err = NewOpError("write", "tcp", d->LocalAddr(), d->RemoteAddr(), ErrClosed);
                break;
            }
            pipe = platform::splice::Acquire();
            if (!pipe) {
                res.err = OpFailure("read", s, -EMFILE);
                break;
            }
        }
        ssize_t n = platform::splice::In(score.Fd(), *pipe, pipe->capacity - inPipe);
        if (n > 0) {
            inPipe += static_cast<size_t>(n);
        } else if (n == 0) {
            eof = true;
        } else if (n == -EINTR) {
            continue;
        } else if (n == -EAGAIN) {
            score.WouldBlock(Dir::kRead);
        } else {
            res.err = OpFailure("read", s, n);
            break;
        }
        bool failed = false;
        while (inPipe > 0) {
            ssize_t m = platform::splice::Out(*pipe, dcore.Fd(), inPipe);
            if (m > 0) {
                inPipe -= static_cast<size_t>(m);
                res.n += m;
                counters.Add(static_cast<size_t>(m));
                splicedBytes.fetch_add(static_cast<uint64_t>(m), std::memory_order_relaxed);
                continue;
            }
            if (m == -EINTR) continue;
            if (m != -EAGAIN) {
                res.err = OpFailure("write", d, m);
                failed = true;
                break;
            }
            dcore.WouldBlock(Dir::kWrite);
            if (Error err = co_await dcore.WaitReady(Dir::kWrite)) {
                res.err = NewOpError("write", "tcp", d->LocalAddr(), d->RemoteAddr(), err);
                failed = true;
                break;
            }
        }
        if (failed) break;
        if (score.Closed()) {
            res.err = NewOpError("read", "tcp", s->LocalAddr(), s->RemoteAddr(), ErrClosed);
            break;
        }
        if (score.ShouldYield(Dir::kRead)) co_await runtime::Yield();
    }
    if (pipe) {
        if (inPipe == 0) {
            platform::splice::Release(*pipe);
        } else {
            platform::splice::Discard(*pipe);
        }
    }
    co_return res;
}

namespace {

// Live relays and their peak since memory was last handed back; when most have ended, the idle
// memory goes back to the system, off the loops, at most once a second (a trim asked for sooner
// runs when the second is up, so the last of a burst of closes is not missed).
std::atomic<int64_t> liveRelays{0};
std::atomic<int64_t> peakRelays{0};
std::atomic<bool> trimQueued{false};
std::atomic<int64_t> lastTrim{0};
constexpr auto kTrimEvery = std::chrono::seconds(1);

void RelayStarted() {
    int64_t n = liveRelays.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t peak = peakRelays.load(std::memory_order_relaxed);
    while (n > peak && !peakRelays.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
    }
}

void RelayEnded() {
    int64_t n = liveRelays.fetch_sub(1, std::memory_order_relaxed) - 1;
    int64_t peak = peakRelays.load(std::memory_order_relaxed);
    if (peak < 64 || n > peak / 4) return;
    if (trimQueued.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(runtime::BlockingPool(), [] {
        auto since = std::chrono::nanoseconds(runtime::Clock::now().time_since_epoch().count() -
                                              lastTrim.load(std::memory_order_relaxed));
        if (since < kTrimEvery) std::this_thread::sleep_for(kTrimEvery - since);
        // The peak starts again from what is live now, so the next burst is measured alone.
        peakRelays.store(liveRelays.load(std::memory_order_relaxed), std::memory_order_relaxed);
        trimQueued.store(false, std::memory_order_release);
        ReleaseIdleMemory();
        lastTrim.store(runtime::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    });
}

// What a loop keeps for itself after a burst: the map entries its closes retired (each still holding
// its tracker and what that refers to) until enough later retires collect them, and its cached
// buffers and blocks.
void releaseLoopCaches() {
    xsync::detail::Collect();
    pool::ReleaseThreadCache();
}

}  // namespace

void ReleaseIdleMemory() {
    // Each loop keeps its own cached buffers (up to its high-water mark per size class); only the
    // loop itself may drop them. A loop too busy to answer within the second keeps them this time.
    struct Countdown {
        std::mutex mu;
        std::condition_variable cv;
        size_t left;  // guarded by mu
    };
    const size_t loops = runtime::LoopCount();
    runtime::Loop* self = runtime::CurrentLoop();
    if (!self) pool::MergeFreeMemory();
    auto done = std::make_shared<Countdown>();
    done->left = loops;
    for (size_t i = 0; i < loops; ++i) {
        runtime::Loop& loop = runtime::LoopAt(i);
        if (&loop == self) {
            releaseLoopCaches();
            std::lock_guard lock(done->mu);
            --done->left;
            continue;
        }
        asio::post(runtime::LoopContext(loop), [done] {
            releaseLoopCaches();
            std::lock_guard lock(done->mu);
            if (--done->left == 0) done->cv.notify_all();
        });
    }
    if (!self) {
        std::unique_lock lock(done->mu);
        done->cv.wait_for(lock, std::chrono::seconds(1), [&] { return done->left == 0; });
    }
    pool::ReleaseIdleMemory();
}

void ReleaseIdleMemoryAfter(std::chrono::steady_clock::duration delay) {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true, std::memory_order_acq_rel)) return;
    auto timer = std::make_shared<asio::steady_timer>(runtime::BlockingPool(), delay);
    timer->async_wait([timer](const boost::system::error_code&) {
        pending.store(false, std::memory_order_release);
        ReleaseIdleMemory();
    });
}

namespace {

// The end of one direction of a relay: a clean end half-closes the destination, a failure closes it.
// A plain function rather than a coroutine around Copy, so a relay keeps one frame less per
// direction for its whole life.
void FinishDirection(const ConnPtr& dst, bool failed) {
    if (failed) {
        CloseQuietly(dst);
    } else {
        HalfClose(dst);
    }
}
void FinishDirection(const ConnPtr& dst, const CopyResult& r) {
    FinishDirection(dst, static_cast<bool>(r.err));
}

// The relay's wait for its other direction: a parked waiter and who came first, rather than a
// signal with a timer, since every relayed connection keeps one. Either side may be on any thread.
class CopyBackEnd {
  public:
    bool Ended() const { return state_.load(std::memory_order_acquire) == kEnded; }

    // Once the other direction has ended; from the relay's task.
    Task<void> Park() {
        auto park = [this](auto handler) {
            waiter_.emplace(std::move(handler));
            int expected = kRunning;
            if (state_.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) {
                return;
            }
            // It ended in the meantime.
            Resume();
        };
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park,
                                                                           asio::use_awaitable);
    }

    void End() {
        if (state_.exchange(kEnded, std::memory_order_acq_rel) == kParked) Resume();
    }

  private:
    using Waiter = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
    static constexpr int kRunning = 0, kParked = 1, kEnded = 2;

    // Through the waiter's own executor, never inline from the other direction's task.
    void Resume() {
        Waiter w = std::move(*waiter_);
        waiter_.reset();
        asio::post(std::move(w));
    }

    std::atomic<int> state_{kRunning};
    std::optional<Waiter> waiter_;  // set before state_ says kParked, read after it did
};

}  // namespace

namespace {

// Both directions of a plain TCP pair on one loop, in one task: the task that waits on both sockets
// at once, rather than a task per direction, since every idle relay of two sockets keeps it.

// One direction: src's bytes into dst through a pipe taken only while they move, as Copy's splice
// loop moves them.
struct SpliceLeg {
    SockCore* src = nullptr;
    SockCore* dst = nullptr;
    Counters counters;
    platform::splice::Pipe pipe;  // none held while pipe.r < 0
    size_t inPipe = 0;
    bool eof = false;
    bool draining = false;      // read into the pipe, not yet all written out
    bool writeBlocked = false;  // waits until dst takes more
    bool done = false;
    bool failed = false;
};

// What a leg waits for after a step.
enum class LegWait { kRead, kWrite, kYield, kDone };

LegWait EndLeg(SpliceLeg& l, bool failed) {
    if (l.pipe.r >= 0) {
        if (l.inPipe == 0) {
            platform::splice::Release(l.pipe);
        } else {
            platform::splice::Discard(l.pipe);
        }
        l.pipe = {};
    }
    l.done = true;
    l.failed = failed;
    return LegWait::kDone;
}

// Moves what the leg can move without waiting; a plain function, so that its locals stay out of the
// relay's frame.
LegWait StepLeg(SpliceLeg& l) {
    namespace splice = platform::splice;
    for (;;) {
        if (!l.draining) {
            if (l.eof) return EndLeg(l, false);
            if (l.pipe.r >= 0) {
                splice::Release(l.pipe);
                l.pipe = {};
            }
            bool ready = false;
            if (Error err = l.src->PrepareWait(Dir::kRead, ready)) return EndLeg(l, true);
            if (!ready) return LegWait::kRead;
            if (l.dst->Closed()) return EndLeg(l, true);
            std::optional<splice::Pipe> pipe = splice::Acquire();
            if (!pipe) return EndLeg(l, true);
            l.pipe = *pipe;
            ssize_t n;
            do {
                n = splice::In(l.src->Fd(), l.pipe, l.pipe.capacity - l.inPipe);
            } while (n == -EINTR);
            if (n > 0) {
                l.inPipe += static_cast<size_t>(n);
            } else if (n == 0) {
                l.eof = true;
            } else if (n == -EAGAIN) {
                l.src->WouldBlock(Dir::kRead);
            } else {
                return EndLeg(l, true);
            }
            l.draining = true;
        }
        while (l.inPipe > 0) {
            if (l.writeBlocked) {
                bool ready = false;
                if (Error err = l.dst->PrepareWait(Dir::kWrite, ready)) return EndLeg(l, true);
                if (!ready) return LegWait::kWrite;
                l.writeBlocked = false;
            }
            ssize_t m = splice::Out(l.pipe, l.dst->Fd(), l.inPipe);
            if (m > 0) {
                l.inPipe -= static_cast<size_t>(m);
                l.counters.Add(static_cast<size_t>(m));
                splicedBytes.fetch_add(static_cast<uint64_t>(m), std::memory_order_relaxed);
            } else if (m != -EINTR) {
                if (m != -EAGAIN) return EndLeg(l, true);
                l.dst->WouldBlock(Dir::kWrite);
                l.writeBlocked = true;
            }
        }
        l.draining = false;
        if (l.src->Closed()) return EndLeg(l, true);
        if (l.src->ShouldYield(Dir::kRead)) return LegWait::kYield;
    }
}

// The pair's legs (left to right, right to left) and the relay's task while it waits for any of
// the sockets its legs wait on.
class SplicedPair final : public ReadyWaiter {
  public:
    SpliceLeg legs[2];
    LegWait waits[2] = {LegWait::kDone, LegWait::kDone};

    // Until one of the sockets the legs wait on wakes it; from the relay's task. A deferred operation
    // rather than use_awaitable's, which would keep a frame of its own while the relay is idle.
    auto Park() {
        auto park = [this](auto handler) {
            waiter_.emplace(std::move(handler));
            for (size_t i = 0; i < 2; ++i) {
                if (SockCore* c = Target(i)) c->Park(TargetDir(i), *this);
            }
        };
        return asio::async_initiate<const asio::deferred_t&, void()>(park, asio::deferred);
    }

    // Takes the waiter back from the sockets that did not wake it; from the relay's task.
    void UnparkAll() {
        for (size_t i = 0; i < 2; ++i) {
            if (SockCore* c = Target(i)) c->Unpark(TargetDir(i), *this);
        }
    }

    void Wake(bool inlineOk) override {
        if (!waiter_) return;  // another socket woke it first
        Waiter w = std::move(*waiter_);
        waiter_.reset();
        if (inlineOk) {
            std::move(w)();
        } else {
            asio::post(std::move(w));
        }
    }

    void Drop() override {
        UnparkAll();
        std::optional<Waiter> drop = std::move(waiter_);
        waiter_.reset();
    }

  private:
    // What awaiting a deferred operation of this signature hands its initiation.
    using Waiter = asio::detail::awaitable_async_op_handler<void(), runtime::Executor>;

    SockCore* Target(size_t i) const {
        if (legs[i].done) return nullptr;
        if (waits[i] == LegWait::kRead) return legs[i].src;
        if (waits[i] == LegWait::kWrite) return legs[i].dst;
        return nullptr;
    }
    Dir TargetDir(size_t i) const { return waits[i] == LegWait::kRead ? Dir::kRead : Dir::kWrite; }

    std::optional<Waiter> waiter_;
};

// The connection past the wrappers that the copier may skip when it writes to c, or (reader) when
// it reads from c once what a reader holds has been written: a dry run of Copy's walk.
ConnPtr ChainEnd(ConnPtr c, bool reader) {
    for (int i = 0; i < kMaxChain; ++i) {
        bool skip = reader ? c->ReaderReplaceable() || dynamic_cast<const CachedReader*>(c.get()) != nullptr
                           : c->WriterReplaceable();
        if (!skip) break;
        ConnPtr up = c->Upstream();
        if (!up) break;
        c = std::move(up);
    }
    return c;
}

bool SpliceableEnd(const ConnPtr& c, bool reader) {
    SockCore* core = TCPCoreOf(*ChainEnd(c, reader));
    return core && core->Here();
}

// Copy's walk for one leg, what the source's readers hold written first. False when the leg ends
// somewhere else than at two sockets of this loop after all.
Task<bool> OpenLeg(const ConnPtr& dst, const ConnPtr& src, SpliceLeg& leg) {
    ConnPtr d, s;
    int64_t written = 0;
    if (Error err = co_await WalkChain(dst, src, leg.counters, d, s, written)) {
        EndLeg(leg, true);
        co_return true;
    }
    leg.src = TCPCoreOf(*s);
    leg.dst = TCPCoreOf(*d);
    co_return leg.src&& leg.dst&& leg.src->Here() && leg.dst->Here();
}

// A buffered reader that has given up all it held only passes through from here on: its upstream
// in its place lets it go.
void DropEmptied(ConnPtr& c) {
    auto* b = dynamic_cast<BufferedConn*>(c.get());
    if (!b || b->Buffered() != 0) return;
    if (ConnPtr up = b->Upstream()) c = std::move(up);
}

// What the relay does after a step of both legs.
enum class PairStep { kDone, kAgain, kYield, kPark };

// Steps both legs of a plain pair, ending each direction that is done; a plain function, so that its
// locals stay out of the relay's frame.
PairStep StepPair(SplicedPair& pair, const ConnPtr& left, const ConnPtr& right) {
    bool yield = false, ended = false;
    for (size_t i = 0; i < 2; ++i) {
        SpliceLeg& leg = pair.legs[i];
        if (leg.done) continue;
        pair.waits[i] = StepLeg(leg);
        if (!leg.done) {
            yield = yield || pair.waits[i] == LegWait::kYield;
            continue;
        }
        FinishDirection(i == 0 ? right : left, leg.failed);
        ended = true;
    }
    if (pair.legs[0].done && pair.legs[1].done) return PairStep::kDone;
    // A leg that ended may have closed the socket the other one was about to wait on, and a closed
    // socket wakes nobody who parks in it later: step again first.
    if (ended) return PairStep::kAgain;
    return yield ? PairStep::kYield : PairStep::kPark;
}

// The legs of a plain TCP pair on this loop, opened (what the readers held is written), for the
// relay's own task; null, having moved nothing, for any other pair. On the heap rather than in a
// frame of its own, which every idle relay would keep beside the relay's.
Task<std::unique_ptr<SplicedPair>> openSpliced(ConnPtr& left, ConnPtr& right) {
    if (!platform::splice::Supported()) co_return nullptr;
    if (!SpliceableEnd(left, true) || !SpliceableEnd(right, false) || !SpliceableEnd(right, true) ||
        !SpliceableEnd(left, false)) {
        co_return nullptr;
    }
    auto pair = std::make_unique<SplicedPair>();
    for (size_t i = 0; i < 2; ++i) {
        const ConnPtr& src = i == 0 ? left : right;
        const ConnPtr& dst = i == 0 ? right : left;
        bool opened = co_await OpenLeg(dst, src, pair->legs[i]);
        if (pair->legs[i].done) {
            FinishDirection(dst, pair->legs[i].failed);
        } else if (!opened) {
            // Not the pair the dry walk saw: the rest is Copy's (what was cached is written).
            co_return nullptr;
        }
    }
    DropEmptied(left);
    DropEmptied(right);
    co_return pair;
}

}  // namespace

namespace {

// Relay and RelayOpened in one frame: the pair is given, or opened here first.
Task<void> relayPair(std::optional<Task<RelayPair>> open, ConnPtr left, ConnPtr right) {
    if (open) {
        RelayPair opened = co_await std::move(*open);
        open.reset();
        if (!opened) co_return;
        left = std::move(opened->first);
        right = std::move(opened->second);
    }
    RelayStarted();
    try {
        std::unique_ptr<SplicedPair> pair = co_await openSpliced(left, right);
        for (PairStep step = pair ? PairStep::kAgain : PairStep::kDone; step != PairStep::kDone;) {
            step = StepPair(*pair, left, right);
            if (step == PairStep::kYield) {
                co_await runtime::Yield();
            } else if (step == PairStep::kPark) {
                co_await pair->Park();
                pair->UnparkAll();
            }
        }
        if (!pair) {
            auto back = std::make_shared<CopyBackEnd>();
            // The other direction is Copy itself, ended by co_spawn's completion rather than by a
            // coroutine around it, so it keeps no frame beside Copy's; on this loop, which runs
            // this task.
            asio::co_spawn(runtime::GetExecutor(), Copy(left, right),
                           [left, back](std::exception_ptr e, CopyResult r) {
                               if (e) {
                                   CloseQuietly(left);
                               } else {
                                   FinishDirection(left, r);
                               }
                               back->End();
                               if (!e) return;
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   runtime::ReportPanic(ex.what());
                               } catch (...) {
                                   runtime::ReportPanic("unknown exception");
                               }
                           });
            CopyResult r = co_await Copy(right, left);
            FinishDirection(right, r);
            if (!back->Ended()) co_await back->Park();
        }
    } catch (...) {
        CloseQuietly(left);
        CloseQuietly(right);
        RelayEnded();
        throw;
    }
    CloseQuietly(left);
    CloseQuietly(right);
    RelayEnded();
}

}  // namespace

Task<void> Relay(ConnPtr left, ConnPtr right) {
    return relayPair(std::nullopt, std::move(left), std::move(right));
}

Task<void> RelayOpened(Task<RelayPair> open) {
    return relayPair(std::move(open), nullptr, nullptr);
}

Task<Error> RelayContext(runtime::ContextPtr ctx, ConnPtr left, ConnPtr right) {
    if (!ctx) ctx = runtime::Context::Background();
    auto closed = std::make_shared<runtime::Event>();
    runtime::CancelRegistration reg = ctx->OnCancel([left, right, closed] {
        CloseQuietly(left);
        CloseQuietly(right);
        closed->Fire();
    });
    co_await Relay(left, right);
    if (reg.Stop()) co_return Error();
    // Nothing was registered: the context can never end.
    if (!ctx->Err()) co_return Error();
    Error ignored = co_await closed->Wait();
    co_return ctx->Err();
}

namespace {

Task<void> ContextDone(runtime::ContextPtr ctx, std::shared_ptr<runtime::CancelRegistration> reg,
                       std::shared_ptr<runtime::Event> closed, Error* err) {
    if (reg->Stop()) co_return;
    Error ctxErr = ctx->Err();
    if (!ctxErr) co_return;
    Error ignored = co_await closed->Wait();
    if (err) *err = ctxErr;
}

}  // namespace

ContextDoneFunc SetupContextForConn(runtime::ContextPtr ctx, ConnPtr conn) {
    if (!ctx) ctx = runtime::Context::Background();
    auto closed = std::make_shared<runtime::Event>();
    auto reg = std::make_shared<runtime::CancelRegistration>(ctx->OnCancel([conn, closed] {
        CloseQuietly(conn);
        closed->Fire();
    }));
    return [ctx, reg, closed](Error* err) { return ContextDone(ctx, reg, closed, err); };
}

namespace {

class HandleContextListener final : public Listener,
                                    public std::enable_shared_from_this<HandleContextListener> {
  public:
    HandleContextListener(runtime::ContextPtr ctx, ListenerPtr inner, HandleFunc handle,
                          std::function<void(const std::string&)> panicLog)
        : inner_(std::move(inner)),
          conns_(runtime::GetExecutor(), 0),
          handle_(std::move(handle)),
          panicLog_(std::move(panicLog)) {
        std::tie(ctx_, cancel_) = runtime::WithCancel(ctx ? std::move(ctx) : runtime::Context::Background());
    }

    Task<Result<ConnPtr>> Accept() override {
        bool start = false;
        {
            std::lock_guard lock(mu_);
            start = !started_;
            started_ = true;
        }
        if (start) runtime::Spawn(runtime::GetExecutor(), Loop(shared_from_this()));
        auto [ec, conn] = co_await conns_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            std::lock_guard lock(mu_);
            co_return err_;
        }
        co_return conn;
    }

    Error Close() override {
        cancel_();
        {
            std::lock_guard lock(mu_);
            if (!started_) {
                started_ = true;
                err_ = ErrClosed;
                conns_.close();
            }
        }
        Error err = inner_->Close();
        runtime::Spawn(runtime::GetExecutor(), Drain(shared_from_this()));
        return err;
    }

    AddrPtr Addr() const override { return inner_->Addr(); }

  private:
    static Task<void> Loop(std::shared_ptr<HandleContextListener> self) {
        for (;;) {
            Result<ConnPtr> c = co_await self->inner_->Accept();
            if (!c) {
                std::lock_guard lock(self->mu_);
                self->err_ = c.Err();
                self->conns_.close();
                co_return;
            }
            // Each handshake on the next loop: its socket lives there from then on, so the
            // connections (and their later relays) spread over the loops rather than all sharing
            // this one.
            runtime::SpawnOn(runtime::NextLoop(), Handshake(self, *c));
        }
    }

    static Task<void> Handshake(std::shared_ptr<HandleContextListener> self, ConnPtr raw) {
        try {
            Result<ConnPtr> done = co_await self->handle_(self->ctx_, raw);
            if (!done) {
                CloseQuietly(raw);
                co_return;
            }
            ConnPtr conn = *done;
            auto [ec] = co_await self->conns_.async_send(boost::system::error_code(), conn,
                                                         asio::as_tuple(asio::use_awaitable));
            // Nobody is left to accept it.
            if (ec) CloseQuietly(conn);
        } catch (const std::exception& e) {
            self->Panic(e.what());
        } catch (...) {
            self->Panic("unknown exception");
        }
    }

    static Task<void> Drain(std::shared_ptr<HandleContextListener> self) {
        for (;;) {
            auto [ec, conn] = co_await self->conns_.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            try {
                CloseQuietly(conn);
            } catch (const std::exception& e) {
                self->Panic(e.what());
            }
        }
    }

    void Panic(const std::string& what) {
        if (panicLog_) panicLog_(what);
    }

    ListenerPtr inner_;
    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    runtime::Chan<ConnPtr> conns_;  // unbuffered: a finished handshake waits for its Accept
    HandleFunc handle_;
    std::function<void(const std::string&)> panicLog_;
    std::mutex mu_;  // guards started_, err_
    bool started_ = false;
    Error err_;
};

}  // namespace

ListenerPtr NewHandleContextListener(runtime::ContextPtr ctx, ListenerPtr listener, HandleFunc handle,
                                     std::function<void(const std::string&)> panicLog) {
    return std::make_shared<HandleContextListener>(std::move(ctx), std::move(listener), std::move(handle),
                                                   std::move(panicLog));
}

}  // namespace core::net
