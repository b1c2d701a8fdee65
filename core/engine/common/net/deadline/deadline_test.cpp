/*
 * Checks the deadline wrappers and the in-memory pipe, often by counting what reaches the
 * connection below. The wrapper tests share a pattern: a passed deadline makes a read fail while
 * its background read goes on, then the deadline is cleared and the next read has to bring the
 * bytes that came in between. Fake packet connections mark their datagrams by letter, so the data
 * shows which inner read it came from. Coroutines run under RunSync, with a second task spawned
 * where two sides must run at once, and short sleeps let background reads finish.
 */
#include "core/engine/common/net/deadline/deadline.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/testing.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "tests/support/loopback.h"

namespace core::deadline {
namespace {

using namespace std::chrono_literals;
using net::testing::Bytes;
using net::testing::Text;
using runtime::RunSync;

// A negative span gives a deadline that has already passed, which makes a read start its
// background read and fail without waiting.
Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Counts the reads and read-deadline calls that reach the connection below.
class Recorder final : public net::Conn {
  public:
    explicit Recorder(net::ConnPtr c) : c_(std::move(c)) {}
    // Not a coroutine, so a read counts when it is called, not when the task is awaited.
    Task<IoResult> Read(std::span<uint8_t> p) override {
        ++reads;
        return c_->Read(p);
    }
    Task<IoResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
    Error Close() override { return c_->Close(); }
    AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    // SetDeadline is left to the base class; DeadlineWhileDirectReadPassesThrough expects it to
    // arrive here and in SetWriteDeadline, once each.
    Error SetReadDeadline(Deadline t) override {
        ++readDeadlines;
        return c_->SetReadDeadline(t);
    }
    Error SetWriteDeadline(Deadline t) override {
        ++writeDeadlines;
        return c_->SetWriteDeadline(t);
    }
    std::atomic<int> reads{0}, readDeadlines{0}, writeDeadlines{0};

  private:
    net::ConnPtr c_;
};

// Takes the connection and the data by value: a spawned coroutine outlives the call's arguments,
// and copies in its frame stay valid across the sleep.
Task<void> WriteLater(net::ConnPtr c, std::string data, std::chrono::milliseconds after) {
    co_await runtime::Sleep(after);
    co_await c->Write(Bytes(data));
}

TEST(PipeDeadline, SignalFollowsTheDeadline) {
    PipeDeadline d;
    // Kept for the whole test, so the pointer comparisons are between live objects and a reused
    // address cannot confuse them.
    auto open = d.Wait();
    EXPECT_FALSE(open->Done());
    d.Set(In(-1ms));
    EXPECT_TRUE(open->Done());
    d.Set(In(1h));
    auto reopened = d.Wait();
    // An ended signal cannot be opened again, so the new deadline comes with a new one.
    EXPECT_NE(reopened, open);
    EXPECT_FALSE(reopened->Done());
    // Moving an open deadline keeps the signal; it ends at the new time.
    d.Set(In(20ms));
    EXPECT_EQ(d.Wait(), reopened);
    // Ends after about 20 ms. Had the move from one hour not reached the timer, this wait would
    // last the hour.
    EXPECT_FALSE(RunSync(runtime::WaitDone(reopened)).IsNil());
    d.Set(Deadline{});
    EXPECT_FALSE(d.Wait()->Done());
}

TEST(DeadlineConn, LateResultWaitsForTheNextRead) {
    auto [a, b] = Pipe();
    auto rec = std::make_shared<Recorder>(a);
    auto c = NewConn(rec);
    RunSync([&]() -> Task<void> {
        // An Error converts to true when it is set, so EXPECT_FALSE means the call succeeded.
        EXPECT_FALSE(c->SetReadDeadline(In(50ms)));
        uint8_t buf[64];
        auto start = std::chrono::steady_clock::now();
        IoResult r = co_await c->Read(buf);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(r.err, net::ErrDeadlineExceeded);
        EXPECT_TRUE(errors::IsTimeout(r.err));
        EXPECT_EQ(r.err.Message(), "i/o timeout");
        // Ten milliseconds below the deadline, as the clock is read after the deadline was set.
        EXPECT_GE(took, 40ms);
        // The inner read is still waiting for bytes, and whoever bypassed the wrapper now would
        // compete with it.
        EXPECT_FALSE(c->ReaderReplaceable());
        // The bytes come only after the deadline ended the read, to the read still running below.
        co_await WriteLater(b, "late bytes", 0ms);
        // The write returns once the bytes are taken; the pause lets the background task store
        // them as the pending result.
        co_await runtime::Sleep(100ms);
        // Clearing leaves the pending result alone. It is needed for the last check, since a
        // stored deadline keeps ReaderReplaceable false.
        EXPECT_FALSE(c->SetReadDeadline(Deadline{}));
        IoResult late = co_await c->Read(buf);
        EXPECT_EQ(Text({buf, late.n}), "late bytes");
        // One inner read served both calls: the one that timed out and the one that got the bytes.
        EXPECT_EQ(rec->reads.load(), 1);
        EXPECT_TRUE(c->ReaderReplaceable());
    });
}

TEST(DeadlineConn, PassedDeadlineFailsAtOnceAndLosesNothing) {
    auto [a, b] = Pipe();
    auto c = NewConn(a);
    RunSync([&]() -> Task<void> {
        EXPECT_FALSE(c->SetReadDeadline(In(-1ms)));
        // Its size also limits the background read to four bytes.
        uint8_t buf[4];
        IoResult r = co_await c->Read(buf);
        EXPECT_EQ(r.err, net::ErrDeadlineExceeded);
        // The background read started by that call keeps its bytes for later readers.
        auto ex = co_await boost::asio::this_coro::executor;
        // Spawned, not awaited: a pipe write returns when all ten bytes are taken, and the
        // background read takes four. Awaiting it here would keep the reads below from ever
        // running.
        runtime::Spawn(ex, WriteLater(b, "0123456789", 0ms));
        co_await runtime::Sleep(20ms);
        EXPECT_FALSE(c->SetReadDeadline(Deadline{}));
        std::string got;
        // "0123" comes from the pending result, "4567" and "89" from direct reads of the pipe, so
        // the order across the switch is checked too.
        for (int i = 0; i < 3; ++i) {
            IoResult piece = co_await c->Read(buf);
            got += Text({buf, piece.n});
        }
        EXPECT_EQ(got, "0123456789");
    });
}

TEST(DeadlineConn, PendingErrorAccompaniesEveryPiece) {
    auto src = std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{"0123456789"});
    // The script returns data without error; wrap it so its one read also reports the end.
    class DataWithEOF final : public net::Conn {
      public:
        explicit DataWithEOF(net::ConnPtr c) : c_(std::move(c)) {}
        Task<IoResult> Read(std::span<uint8_t> p) override {
            IoResult r = co_await c_->Read(p);
            if (r.n) r.err = errors::ErrEOF;
            co_return r;
        }
        Task<IoResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
        Error Close() override { return c_->Close(); }
        AddrPtr LocalAddr() const override { return nullptr; }
        AddrPtr RemoteAddr() const override { return nullptr; }
        Error SetReadDeadline(Deadline) override { return {}; }
        Error SetWriteDeadline(Deadline) override { return {}; }

      private:
        net::ConnPtr c_;
    };
    auto c = NewConn(std::make_shared<DataWithEOF>(src));
    // Far enough away that the read takes the background path but does not time out.
    EXPECT_FALSE(c->SetReadDeadline(In(1h)));
    RunSync([&]() -> Task<void> {
        std::vector<uint8_t> room(10);
        uint8_t small[4];
        // The first read starts a 10-byte background read; the pieces come in 4, 4, 2.
        IoResult first = co_await c->Read(room);
        // The ten bytes fit the caller's room, so the pending result is used up by this one read.
        EXPECT_EQ(first.n, 10u);
        EXPECT_TRUE(errors::Is(first.err, errors::ErrEOF));
        (void)small;
    });
    auto c2 = NewConn(std::make_shared<DataWithEOF>(
        std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{"0123456789"})));
    // With a passed deadline the ten-byte background read is started, but its result is left for
    // the small reads.
    EXPECT_FALSE(c2->SetReadDeadline(In(-1ms)));
    RunSync([&]() -> Task<void> {
        std::vector<uint8_t> room(10);
        IoResult timedOut = co_await c2->Read(room);
        EXPECT_EQ(timedOut.err, net::ErrDeadlineExceeded);
        co_await runtime::Sleep(20ms);
        EXPECT_FALSE(c2->SetReadDeadline(Deadline{}));
        uint8_t small[4];
        std::vector<size_t> sizes;
        // Three reads empty the ten bytes; a fourth would go to the inner connection.
        for (int i = 0; i < 3; ++i) {
            IoResult r = co_await c2->Read(small);
            sizes.push_back(r.n);
            EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF));
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
    });
}

TEST(DeadlineConn, DeadlineWhileDirectReadPassesThrough) {
    // Real sockets, because here the inner connection's own deadline must end a read that is
    // already blocked.
    auto pair = tests::support::LoopbackPairSync();
    auto rec = std::make_shared<Recorder>(pair.server);
    auto c = NewConn(rec);
    RunSync([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // c is a parameter, not a capture: captures live in the lambda object, parameters in the
        // coroutine frame that goes on after the call.
        auto setLater = [](std::shared_ptr<Conn> c) -> Task<void> {
            co_await runtime::Sleep(30ms);
            // Falls into the time of the direct read, so ReadDeadline passes it on and stops using
            // its own signal from then on.
            EXPECT_FALSE(c->SetReadDeadline(std::chrono::steady_clock::now() + 30ms));
        };
        runtime::Spawn(ex, setLater(c));
        uint8_t buf[8];
        // No deadline is stored yet, so this read goes to the socket on the caller's own task.
        IoResult r = co_await c->Read(buf);
        // The socket's own deadline ended the read.
        EXPECT_TRUE(errors::IsTimeout(r.err));
        EXPECT_EQ(rec->readDeadlines.load(), 1);
        // True although a deadline was set: it lives in the socket now, and nothing is pending
        // here.
        EXPECT_TRUE(c->ReaderReplaceable());
        // SetDeadline goes to the inner connection only.
        EXPECT_FALSE(c->SetDeadline(Deadline{}));
        EXPECT_EQ(rec->readDeadlines.load(), 2);
        EXPECT_EQ(rec->writeDeadlines.load(), 1);
    });
}

TEST(DeadlineConn, ShortDeadlinesLoseNoByte) {
    auto pair = tests::support::LoopbackPairSync();
    auto c = NewConn(pair.server);
    std::string sent;
    // Counting numbers, 8890 bytes in all, make a lost, doubled or swapped piece visible in the
    // final comparison.
    for (int i = 0; i < 2000; ++i) sent += std::to_string(i) + ",";
    RunSync([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto writer = [](net::ConnPtr w, std::string data) -> Task<void> {
            for (size_t off = 0; off < data.size(); off += 700) {
                co_await w->Write(Bytes(data.substr(off, 700)));
                co_await runtime::Sleep(1ms);
            }
            (void)w->CloseWrite();
        };
        runtime::Spawn(ex, writer(pair.client, sent));
        std::string got;
        int timeouts = 0;
        for (;;) {
            // Shorter than the writer's pause of 1 ms, so reads run out of time while bytes are
            // still to come.
            EXPECT_FALSE(c->SetReadDeadline(std::chrono::steady_clock::now() + 500us));
            uint8_t buf[333];
            IoResult r = co_await c->Read(buf);
            // Added before the error is looked at, because bytes may come together with the end of
            // the stream.
            got += Text({buf, r.n});
            if (r.err) {
                // A timeout is expected and the loop goes on; any other error ends it, in a good
                // run the end of the stream.
                if (errors::IsTimeout(r.err)) {
                    ++timeouts;
                    continue;
                }
                break;
            }
        }
        EXPECT_EQ(got, sent);
        // Without one timeout the test would have passed without using a late result.
        EXPECT_GT(timeouts, 0);
    });
}

TEST(DeadlineConn, NoSecondWrapper) {
    auto [a, b] = Pipe();
    EXPECT_TRUE(IsPipe(a));
    EXPECT_EQ(net::NewDeadlineConn(a), a);
    auto wrapped =
        net::NewDeadlineConn(std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{}));
    EXPECT_TRUE(IsConn(wrapped));
    EXPECT_EQ(net::NewDeadlineConn(wrapped), wrapped);
    // A buffered connection is expected to be looked through: the deadline support below it
    // counts, both for the wrapper and for the pipe.
    auto buffered = net::NewBufferedConn(wrapped);
    EXPECT_EQ(net::NewDeadlineConn(buffered), buffered);
    auto overPipe = net::NewBufferedConn(a);
    EXPECT_EQ(net::NewDeadlineConn(overPipe), overPipe);
}

AddrPtr Sender() { return net::UDPAddr(netip::AddrPort(*netip::ParseAddr("10.0.0.1"), 53)); }

// Answers each read at once with the next ten-byte datagram: "aaaaaaaaaa", "bbbbbbbbbb", ...
// WaitReadFrom counts only where Base declares it.
template <class Base>
class FakePacket : public Base {
  public:
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        std::string d = Next();
        size_t n = std::min(p.size(), d.size());
        std::copy_n(d.begin(), n, p.begin());
        co_return net::ReadFromResult{n, Sender(), {}};
    }
    // Written without override, which would not compile over net::PacketConn; over
    // net::EnhancePacketConn it overrides by its signature.
    Task<net::WaitReadFromResult> WaitReadFrom() {
        buf::Buffer b = buf::NewPacket();
        b.Write(Bytes(Next()));
        co_return net::WaitReadFromResult{std::move(b), Sender(), {}};
    }
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr&) override {
        co_return IoResult{p.size(), {}};
    }
    Error Close() override { return {}; }
    AddrPtr LocalAddr() const override { return nullptr; }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }

    // The count picks the letter, 'a' for the first read and 'b' for the second, so a test can
    // tell a kept datagram from a newly read one.
    std::string Next() { return std::string(10, static_cast<char>('a' + reads++)); }
    std::atomic<int> reads{0};
};

// A waiter that shapes its buffers as the options ask.
template <class Source>
class FakeWaiter final : public net::PacketReadWaiter {
  public:
    // A plain pointer, because the source owns the waiter; a shared one back would keep both alive
    // for good.
    explicit FakeWaiter(Source* src) : src_(src) {}
    bool InitializeReadWaiter(const net::ReadWaitOptions& options) override {
        options_ = options;
        return false;
    }
    Task<net::WaitReadPacketResult> WaitReadPacket() override {
        // The options decide where the data begins, which is how tests see that the buffer was
        // passed on without a copy.
        buf::Buffer b = net::NewReadWaitBuffer(options_, 10);
        b.Write(Bytes(src_->Next()));
        co_return net::WaitReadPacketResult{std::move(b), Sender(), {}};
    }
    net::ReadWaitOptions options_;

  private:
    Source* src_;
};

// Buffer reads on top of Base, and read waiters when withWaiter.
template <class Base>
class FakeBufferPacket final : public FakePacket<Base>,
                               public net::BufferPacketConn,
                               public net::PacketReadWaitCreator {
  public:
    explicit FakeBufferPacket(bool withWaiter = true) : withWaiter_(withWaiter) {}
    Task<Result<AddrPtr>> ReadPacket(buf::Buffer& buffer) override {
        buffer.Write(Bytes(this->Next()));
        co_return Sender();
    }
    Task<Error> WritePacket(buf::Buffer&, AddrPtr) override { co_return Error{}; }
    net::PacketReadWaiterPtr CreateReadWaiter() override {
        if (!withWaiter_) return nullptr;
        // Kept as a member so that a test can compare it with the wrapper's Upstream and read its
        // options.
        waiter = std::make_shared<FakeWaiter<FakeBufferPacket>>(this);
        return waiter;
    }
    std::shared_ptr<FakeWaiter<FakeBufferPacket>> waiter;

  private:
    bool withWaiter_;
};

using PlainPacket = FakePacket<net::PacketConn>;
using EnhancedPacket = FakePacket<net::EnhancePacketConn>;
using BufferOnlyPacket = FakeBufferPacket<net::PacketConn>;
using FullPacket = FakeBufferPacket<net::EnhancePacketConn>;

TEST(DeadlinePacketConn, NewNetPacketConnKeepsTheInnerReadKinds) {
    struct Case {
        const char* name;
        net::PacketConnPtr inner;
        bool enhanced, buffers;
    } cases[] = {
        {"plain", std::make_shared<PlainPacket>(), false, false},
        {"enhanced", std::make_shared<EnhancedPacket>(), true, false},
        {"buffers", std::make_shared<BufferOnlyPacket>(), false, true},
        {"both", std::make_shared<FullPacket>(), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::PacketConnPtr pc = NewNetPacketConn(c.inner);
        EXPECT_EQ(dynamic_cast<net::EnhancePacketConn*>(pc.get()) != nullptr, c.enhanced);
        EXPECT_EQ(dynamic_cast<net::BufferPacketConn*>(pc.get()) != nullptr, c.buffers);
        EXPECT_EQ(dynamic_cast<net::PacketReadWaitCreator*>(pc.get()) != nullptr, c.buffers);
        // Exactly one of the four wrapper classes fits each row; the types are final, so no object
        // can match two.
        EXPECT_EQ(dynamic_cast<NetPacketConn*>(pc.get()) != nullptr, !c.enhanced && !c.buffers);
        EXPECT_EQ(dynamic_cast<EnhancePacketConn*>(pc.get()) != nullptr, c.enhanced && !c.buffers);
        EXPECT_EQ(dynamic_cast<BufferPacketConn*>(pc.get()) != nullptr, !c.enhanced && c.buffers);
        EXPECT_EQ(dynamic_cast<EnhanceBufferPacketConn*>(pc.get()) != nullptr, c.enhanced && c.buffers);
        EXPECT_EQ(pc->Upstream(), c.inner);
        EXPECT_TRUE(pc->WriterReplaceable());
        EXPECT_TRUE(pc->ReaderReplaceable());
        // A second call wraps again: it does not look for an existing wrapper.
        EXPECT_EQ(NewNetPacketConn(pc)->Upstream(), pc);
    }
    // The call does not touch the reader, so a null one is enough here.
    EXPECT_FALSE(NetPacketConn(nullptr).NeedAdditionalReadDeadline());
    auto enhanced = deadline::NewEnhancePacketConn(std::make_shared<EnhancedPacket>());
    EXPECT_NE(dynamic_cast<EnhancePacketConn*>(enhanced.get()), nullptr);
}

// Repeats PacketReader::Kind, which is defined in the source file and out of reach here. The order
// matters to KindName, which uses the value as an index.
enum class ReadKind { kReadFrom, kWaitReadFrom, kReadPacket, kWaitReadPacket };

struct Got {
    std::string data;
    std::string from;
    Error err;
    size_t start = 0;  // where the data begins in its buffer (the waiter's front headroom)
};

// One read of the given kind with room bytes of room (the waiting kinds bring their own buffers).
Task<Got> ReadAs(ReadKind kind, const net::PacketConnPtr& pc, const net::PacketReadWaiterPtr& waiter,
                 size_t room) {
    Got got;
    switch (kind) {
        case ReadKind::kReadFrom: {
            std::vector<uint8_t> p(room);
            net::ReadFromResult r = co_await pc->ReadFrom(p);
            got = {Text({p.data(), r.n}), r.addr ? r.addr->String() : "", r.err};
            break;
        }
        case ReadKind::kWaitReadFrom: {
            // A reference cast throws if the wrapper lacks this kind, instead of letting a test go
            // on with nothing.
            net::WaitReadFromResult r = co_await dynamic_cast<net::EnhancePacketConn&>(*pc).WaitReadFrom();
            got = {Text(r.Data()), r.addr ? r.addr->String() : "", r.err, r.buffer.Start()};
            break;
        }
        case ReadKind::kReadPacket: {
            std::vector<uint8_t> storage(room);
            buf::Buffer b = buf::Buffer::With(storage);
            Result<AddrPtr> r = co_await dynamic_cast<net::BufferPacketConn&>(*pc).ReadPacket(b);
            got = {Text(b.Bytes()), r ? (*r)->String() : "", r.Err()};
            break;
        }
        case ReadKind::kWaitReadPacket: {
            net::WaitReadPacketResult r = co_await waiter->WaitReadPacket();
            got = {r.buffer.IsNull() ? "" : Text(r.buffer.Bytes()),
                   r.destination ? r.destination->String() : "", r.err, r.buffer.Start()};
            break;
        }
    }
    co_return got;
}

// Kinds that copy into the caller's memory and so can cut a datagram; the others pass on the
// buffer itself.
bool Copies(ReadKind kind) { return kind == ReadKind::kReadFrom || kind == ReadKind::kReadPacket; }

class PendingDatagram : public ::testing::TestWithParam<ReadKind> {};

TEST_P(PendingDatagram, IsDeliveredWholeToItsKind) {
    ReadKind kind = GetParam();
    auto inner = std::make_shared<FullPacket>();
    net::PacketConnPtr pc = NewNetPacketConn(inner);
    net::PacketReadWaiterPtr waiter = dynamic_cast<net::PacketReadWaitCreator&>(*pc).CreateReadWaiter();
    ASSERT_TRUE(waiter);
    // Front headroom of eight: the data should begin at offset 8 in the waiter's buffers.
    EXPECT_FALSE(waiter->InitializeReadWaiter({8, 0, 0}));
    RunSync([&]() -> Task<void> {
        // A passed deadline fails at once; the background read it started keeps its datagram.
        EXPECT_FALSE(pc->SetReadDeadline(In(-1ms)));
        // The fake would answer at once, yet the passed deadline decides; its datagram of 'a's
        // goes to the pending slot.
        Got timedOut = co_await ReadAs(kind, pc, waiter, 4);
        EXPECT_EQ(timedOut.err, net::ErrDeadlineExceeded);
        EXPECT_EQ(timedOut.data, "");
        EXPECT_FALSE(pc->ReaderReplaceable());
        EXPECT_FALSE(pc->SetReadDeadline(Deadline{}));
        // If the background read is still running, this call waits for it; if it is done, it takes
        // the result.
        Got pending = co_await ReadAs(kind, pc, waiter, 4);
        EXPECT_FALSE(pending.err);
        EXPECT_EQ(pending.from, "10.0.0.1:53");
        // Copying reads take what fits and drop the rest; waiting reads get the buffer unchanged.
        EXPECT_EQ(pending.data, Copies(kind) ? "aaaa" : "aaaaaaaaaa");
        if (kind == ReadKind::kWaitReadPacket) {
            // The offset survives, so the buffer came through as the inner waiter made it.
            EXPECT_EQ(pending.start, 8u);
        }
        // Two calls, one inner read: the datagram was kept and not fetched again.
        EXPECT_EQ(inner->reads.load(), 1);
        EXPECT_TRUE(pc->ReaderReplaceable());
        // Without a deadline the next read goes to the inner connection: a new datagram.
        Got direct = co_await ReadAs(kind, pc, waiter, 4);
        EXPECT_EQ(direct.data, Copies(kind) ? "bbbb" : "bbbbbbbbbb");
        EXPECT_EQ(inner->reads.load(), 2);
    });
}

// The names follow the order of ReadKind and become the last part of each test's name, where
// googletest accepts letters, digits and underscores.
std::string KindName(const ::testing::TestParamInfo<ReadKind>& info) {
    const char* names[] = {"ReadFrom", "WaitReadFrom", "ReadPacket", "WaitReadPacket"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, PendingDatagram,
                         ::testing::Values(ReadKind::kReadFrom, ReadKind::kWaitReadFrom,
                                           ReadKind::kReadPacket, ReadKind::kWaitReadPacket),
                         KindName);

TEST(DeadlinePacketConn, PendingDatagramWaitsForItsOwnKind) {
    auto inner = std::make_shared<FullPacket>();
    net::PacketConnPtr pc = NewNetPacketConn(inner);
    net::PacketReadWaiterPtr waiter = dynamic_cast<net::PacketReadWaitCreator&>(*pc).CreateReadWaiter();
    RunSync([&]() -> Task<void> {
        EXPECT_FALSE(pc->SetReadDeadline(In(-1ms)));
        EXPECT_EQ((co_await ReadAs(ReadKind::kReadFrom, pc, waiter, 16)).err, net::ErrDeadlineExceeded);
        // Reads of the other kinds leave the ReadFrom datagram where it is until their deadline.
        EXPECT_FALSE(pc->SetReadDeadline(In(100ms)));
        // The three reads share one deadline: the first waits out the 100 ms, the other two find
        // the signal ended and fail at once.
        for (ReadKind other : {ReadKind::kWaitReadFrom, ReadKind::kReadPacket, ReadKind::kWaitReadPacket}) {
            Got got = co_await ReadAs(other, pc, waiter, 16);
            EXPECT_EQ(got.err, net::ErrDeadlineExceeded) << static_cast<int>(other);
            EXPECT_EQ(got.data, "");
        }
        EXPECT_FALSE(pc->SetReadDeadline(Deadline{}));
        Got mine = co_await ReadAs(ReadKind::kReadFrom, pc, waiter, 16);
        EXPECT_EQ(mine.data, "aaaaaaaaaa");
        // The other kinds did not read the inner connection while a foreign datagram was pending.
        EXPECT_EQ(inner->reads.load(), 1);
    });
}

TEST(DeadlinePacketConn, ReadWaiterComesFromTheInnerConnection) {
    // None when the inner connection makes none.
    net::PacketConnPtr without = NewNetPacketConn(std::make_shared<BufferOnlyPacket>(false));
    EXPECT_EQ(dynamic_cast<net::PacketReadWaitCreator&>(*without).CreateReadWaiter(), nullptr);

    auto inner = std::make_shared<BufferOnlyPacket>();
    net::PacketConnPtr pc = NewNetPacketConn(inner);
    net::PacketReadWaiterPtr waiter = dynamic_cast<net::PacketReadWaitCreator&>(*pc).CreateReadWaiter();
    ASSERT_TRUE(waiter);
    auto* under = dynamic_cast<BufferPacketReadWaiter*>(waiter.get());
    ASSERT_NE(under, nullptr);
    EXPECT_EQ(under->Upstream(), inner->waiter);
    EXPECT_FALSE(waiter->InitializeReadWaiter({4, 2, 10}));
    // The options pass through to the inner waiter, which is the one that builds the buffers.
    EXPECT_EQ(inner->waiter->options_.frontHeadroom, 4u);
    EXPECT_EQ(inner->waiter->options_.mtu, 10u);
    RunSync([&]() -> Task<void> {
        // Room is not used by this kind. With no deadline the inner waiter is read directly, and
        // its headroom of four shows in start.
        Got direct = co_await ReadAs(ReadKind::kWaitReadPacket, pc, waiter, 0);
        EXPECT_EQ(direct.data, "aaaaaaaaaa");
        EXPECT_EQ(direct.start, 4u);
        EXPECT_EQ(direct.from, "10.0.0.1:53");
        EXPECT_FALSE(direct.err);
    });
}

TEST(Pipe, WriteCompletesAcrossSmallReads) {
    auto [a, b] = Pipe();
    RunSync([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto result = std::make_shared<IoResult>();
        auto done = std::make_shared<runtime::Event>();
        auto writer = [](net::ConnPtr w, std::shared_ptr<IoResult> out,
                         std::shared_ptr<runtime::Event> done) -> Task<void> {
            *out = co_await w->Write(Bytes("0123456789"));
            done->Fire();
        };
        runtime::Spawn(ex, writer(a, result, done));
        std::vector<size_t> sizes;
        uint8_t buf[4];
        for (int i = 0; i < 3; ++i) sizes.push_back((co_await b->Read(buf)).n);
        co_await done->Wait();
        EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
        EXPECT_EQ(result->n, 10u);
        EXPECT_FALSE(result->err);
        // An empty write ends one read with nothing.
        runtime::Spawn(ex, writer(a, result, done));
        // A separate event, since done has already fired for the first write.
        auto d2 = std::make_shared<runtime::Event>();
        auto empty = [](net::ConnPtr w, std::shared_ptr<runtime::Event> done) -> Task<void> {
            co_await w->Write({});
            done->Fire();
        };
        (void)co_await b->Read(buf);
        (void)co_await b->Read(buf);
        (void)co_await b->Read(buf);
        // The three reads above used up the second ten-byte write, so the next read meets the
        // empty one.
        runtime::Spawn(ex, empty(a, d2));
        IoResult zero = co_await b->Read(buf);
        EXPECT_EQ(zero.n, 0u);
        EXPECT_FALSE(zero.err);
        co_await d2->Wait();
    });
}

TEST(Pipe, CloseAndDeadlines) {
    auto [a, b] = Pipe();
    RunSync([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto result = std::make_shared<IoResult>();
        auto done = std::make_shared<runtime::Event>();
        auto writer = [](net::ConnPtr w, std::shared_ptr<IoResult> out,
                         std::shared_ptr<runtime::Event> done) -> Task<void> {
            *out = co_await w->Write(Bytes("0123456789"));
            done->Fire();
        };
        runtime::Spawn(ex, writer(a, result, done));
        uint8_t buf[4];
        (void)co_await b->Read(buf);
        (void)b->Close();
        co_await done->Wait();
        // The count covers the four bytes taken before the close; the error tells that the other
        // six were not.
        EXPECT_EQ(result->n, 4u);
        EXPECT_EQ(result->err, errors::ErrClosedPipe);
        // The end whose peer closed sees an end of stream; the end that closed itself gets
        // ErrClosedPipe.
        EXPECT_TRUE(errors::Is((co_await a->Read(buf)).err, errors::ErrEOF));
        EXPECT_EQ((co_await b->Read(buf)).err, errors::ErrClosedPipe);
        // One closed end is enough for either side to refuse a new deadline.
        EXPECT_EQ(a->SetReadDeadline(In(1s)), errors::ErrClosedPipe);
        EXPECT_EQ(b->SetDeadline(In(1s)), errors::ErrClosedPipe);
    });
    auto [c, d] = Pipe();
    RunSync([&]() -> Task<void> {
        EXPECT_FALSE(c->SetReadDeadline(In(10ms)));
        uint8_t buf[4];
        IoResult r = co_await c->Read(buf);
        EXPECT_TRUE(errors::IsTimeout(r.err));
        EXPECT_EQ(r.err.Message(), "read pipe: i/o timeout");
        EXPECT_FALSE(d->SetWriteDeadline(In(10ms)));
        // Nobody reads from c, so the write stays blocked until its own deadline.
        IoResult w = co_await d->Write(Bytes("x"));
        EXPECT_EQ(w.err.Message(), "write pipe: i/o timeout");
        EXPECT_EQ(c->LocalAddr()->Network(), "pipe");
        EXPECT_EQ(c->RemoteAddr()->String(), "pipe");
    });
}

TEST(Pipe, WaitReadableThenTryReadTakesTheOfferWithoutABuffer) {
    auto [a, b] = Pipe();
    RunSync([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        uint8_t buf[4];
        EXPECT_EQ(b->TryRead(buf).err, net::ErrWouldBlock);
        auto result = std::make_shared<IoResult>();
        auto done = std::make_shared<runtime::Event>();
        auto writer = [](net::ConnPtr w, std::shared_ptr<IoResult> out,
                         std::shared_ptr<runtime::Event> done) -> Task<void> {
            *out = co_await w->Write(Bytes("012345"));
            done->Fire();
        };
        runtime::Spawn(ex, writer(a, result, done));
        std::string got;
        // Six bytes through a four-byte buffer take two successful reads, 4 and 2.
        while (got.size() < 6) {
            EXPECT_FALSE(co_await b->WaitReadable());
            IoResult r = b->TryRead(buf);
            // Being woken does not promise data, so an empty attempt goes back to waiting.
            if (errors::Is(r.err, net::ErrWouldBlock)) continue;
            EXPECT_FALSE(r.err);
            got.append(reinterpret_cast<const char*>(buf), r.n);
        }
        co_await done->Wait();
        EXPECT_EQ(got, "012345");
        EXPECT_EQ(result->n, 6u);
        EXPECT_EQ(b->TryRead(buf).err, net::ErrWouldBlock);
        // A passed deadline and the far end's close end the wait, and TryRead says which.
        EXPECT_FALSE(b->SetReadDeadline(In(10ms)));
        // The wait returns without an error of its own even though the deadline ended it.
        EXPECT_FALSE(co_await b->WaitReadable());
        EXPECT_EQ(b->TryRead(buf).err.Message(), "read pipe: i/o timeout");
        // Cleared so that the close, not the old deadline, ends the next wait.
        EXPECT_FALSE(b->SetReadDeadline({}));
        (void)a->Close();
        EXPECT_FALSE(co_await b->WaitReadable());
        EXPECT_TRUE(errors::Is(b->TryRead(buf).err, errors::ErrEOF));
    });
}

}  // namespace
}  // namespace core::deadline
