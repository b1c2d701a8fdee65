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

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Counts the reads and read-deadline calls that reach the connection below.
class Recorder final : public net::Conn {
  public:
    explicit Recorder(net::ConnPtr c) : c_(std::move(c)) {}
    Task<IoResult> Read(std::span<uint8_t> p) override {
        ++reads;
        return c_->Read(p);
    }
    Task<IoResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
    Error Close() override { return c_->Close(); }
    AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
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

Task<void> WriteLater(net::ConnPtr c, std::string data, std::chrono::milliseconds after) {
    co_await runtime::Sleep(after);
    co_await c->Write(Bytes(data));
}

TEST(PipeDeadline, SignalFollowsTheDeadline) {
    PipeDeadline d;
    auto open = d.Wait();
    EXPECT_FALSE(open->Done());
    d.Set(In(-1ms));
    EXPECT_TRUE(open->Done());
    d.Set(In(1h));
    auto reopened = d.Wait();
    EXPECT_NE(reopened, open);
    EXPECT_FALSE(reopened->Done());
    // Moving an open deadline keeps the signal; it ends at the new time.
    d.Set(In(20ms));
    EXPECT_EQ(d.Wait(), reopened);
    EXPECT_FALSE(RunSync(runtime::WaitDone(reopened)).IsNil());
    d.Set(Deadline{});
    EXPECT_FALSE(d.Wait()->Done());
}

TEST(DeadlineConn, LateResultWaitsForTheNextRead) {
    auto [a, b] = Pipe();
    auto rec = std::make_shared<Recorder>(a);
    auto c = NewConn(rec);
    RunSync([&]() -> Task<void> {
        runtime::Spawn(co_await boost::asio::this_coro::executor, WriteLater(b, "late bytes", 100ms));
        EXPECT_FALSE(c->SetReadDeadline(In(50ms)));
        uint8_t buf[64];
        auto start = std::chrono::steady_clock::now();
        IoResult r = co_await c->Read(buf);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(r.err, net::ErrDeadlineExceeded);
        EXPECT_TRUE(errors::IsTimeout(r.err));
        EXPECT_EQ(r.err.Message(), "i/o timeout");
        EXPECT_GE(took, 40ms);
        EXPECT_LT(took, 95ms);
        EXPECT_FALSE(c->ReaderReplaceable());
        co_await runtime::Sleep(100ms);
        EXPECT_FALSE(c->SetReadDeadline(Deadline{}));
        IoResult late = co_await c->Read(buf);
        EXPECT_EQ(Text({buf, late.n}), "late bytes");
        EXPECT_EQ(rec->reads.load(), 1);
        EXPECT_TRUE(c->ReaderReplaceable());
    });
}

TEST(DeadlineConn, PassedDeadlineFailsAtOnceAndLosesNothing) {
    auto [a, b] = Pipe();
    auto c = NewConn(a);
    RunSync([&]() -> Task<void> {
        EXPECT_FALSE(c->SetReadDeadline(In(-1ms)));
        uint8_t buf[4];
        IoResult r = co_await c->Read(buf);
        EXPECT_EQ(r.err, net::ErrDeadlineExceeded);
        // The background read started by that call keeps its bytes for later readers.
        auto ex = co_await boost::asio::this_coro::executor;
        runtime::Spawn(ex, WriteLater(b, "0123456789", 0ms));
        co_await runtime::Sleep(20ms);
        EXPECT_FALSE(c->SetReadDeadline(Deadline{}));
        std::string got;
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
    EXPECT_FALSE(c->SetReadDeadline(In(1h)));
    RunSync([&]() -> Task<void> {
        std::vector<uint8_t> room(10);
        uint8_t small[4];
        // The first read starts a 10-byte background read; the pieces come in 4, 4, 2.
        IoResult first = co_await c->Read(room);
        EXPECT_EQ(first.n, 10u);
        EXPECT_TRUE(errors::Is(first.err, errors::ErrEOF));
        (void)small;
    });
    auto c2 = NewConn(std::make_shared<DataWithEOF>(
        std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{"0123456789"})));
    EXPECT_FALSE(c2->SetReadDeadline(In(-1ms)));
    RunSync([&]() -> Task<void> {
        std::vector<uint8_t> room(10);
        IoResult timedOut = co_await c2->Read(room);
        EXPECT_EQ(timedOut.err, net::ErrDeadlineExceeded);
        co_await runtime::Sleep(20ms);
        EXPECT_FALSE(c2->SetReadDeadline(Deadline{}));
        uint8_t small[4];
        std::vector<size_t> sizes;
        for (int i = 0; i < 3; ++i) {
            IoResult r = co_await c2->Read(small);
            sizes.push_back(r.n);
            EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF));
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
    });
}

TEST(DeadlineConn, DeadlineWhileDirectReadPassesThrough) {
    auto pair = tests::support::LoopbackPairSync();
    auto rec = std::make_shared<Recorder>(pair.server);
    auto c = NewConn(rec);
    RunSync([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto setLater = [](std::shared_ptr<Conn> c) -> Task<void> {
            co_await runtime::Sleep(30ms);
            EXPECT_FALSE(c->SetReadDeadline(std::chrono::steady_clock::now() + 30ms));
        };
        runtime::Spawn(ex, setLater(c));
        uint8_t buf[8];
        IoResult r = co_await c->Read(buf);
        // The socket's own deadline ended the read.
        EXPECT_TRUE(errors::IsTimeout(r.err));
        EXPECT_EQ(rec->readDeadlines.load(), 1);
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
            EXPECT_FALSE(c->SetReadDeadline(std::chrono::steady_clock::now() + 500us));
            uint8_t buf[333];
            IoResult r = co_await c->Read(buf);
            got += Text({buf, r.n});
            if (r.err) {
                if (errors::IsTimeout(r.err)) {
                    ++timeouts;
                    continue;
                }
                break;
            }
        }
        EXPECT_EQ(got, sent);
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
    auto buffered = net::NewBufferedConn(wrapped);
    EXPECT_EQ(net::NewDeadlineConn(buffered), buffered);
    auto overPipe = net::NewBufferedConn(a);
    EXPECT_EQ(net::NewDeadlineConn(overPipe), overPipe);
}

// A packet connection that answers each read with the next datagram after a delay.
class SlowPacket final : public net::PacketConn {
  public:
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        co_await runtime::Sleep(30ms);
        std::string d = "0123456789";
        size_t n = std::min(p.size(), d.size());
        std::copy_n(d.begin(), n, p.begin());
        co_return net::ReadFromResult{
            n, net::UDPAddr(netip::AddrPort(*netip::ParseAddr("10.0.0.1"), 53)), {}};
    }
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr&) override {
        co_return IoResult{p.size(), {}};
    }
    Error Close() override { return {}; }
    AddrPtr LocalAddr() const override { return nullptr; }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }
};

TEST(DeadlinePacketConn, PendingDatagramIsDeliveredWhole) {
    auto pc = NewNetPacketConn(std::make_shared<SlowPacket>());
    RunSync([&]() -> Task<void> {
        EXPECT_FALSE(pc->SetReadDeadline(In(5ms)));
        std::vector<uint8_t> room(16);
        auto r = co_await pc->ReadFrom(room);
        EXPECT_EQ(r.err, net::ErrDeadlineExceeded);
        co_await runtime::Sleep(50ms);
        EXPECT_FALSE(pc->SetReadDeadline(Deadline{}));
        uint8_t small[4];
        auto piece = co_await pc->ReadFrom(small);
        EXPECT_EQ(Text({small, piece.n}), "0123");
        EXPECT_EQ(piece.addr->String(), "10.0.0.1:53");
        // The other 6 bytes are gone: the next read is a new datagram.
        auto next = co_await pc->WaitReadFrom();
        EXPECT_EQ(Text(next.Data()), "0123456789");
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
        auto d2 = std::make_shared<runtime::Event>();
        auto empty = [](net::ConnPtr w, std::shared_ptr<runtime::Event> done) -> Task<void> {
            co_await w->Write({});
            done->Fire();
        };
        (void)co_await b->Read(buf);
        (void)co_await b->Read(buf);
        (void)co_await b->Read(buf);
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
        EXPECT_EQ(result->n, 4u);
        EXPECT_EQ(result->err, errors::ErrClosedPipe);
        EXPECT_TRUE(errors::Is((co_await a->Read(buf)).err, errors::ErrEOF));
        EXPECT_EQ((co_await b->Read(buf)).err, errors::ErrClosedPipe);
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
        IoResult w = co_await d->Write(Bytes("x"));
        EXPECT_EQ(w.err.Message(), "write pipe: i/o timeout");
        EXPECT_EQ(c->LocalAddr()->Network(), "pipe");
        EXPECT_EQ(c->RemoteAddr()->String(), "pipe");
    });
}

}  // namespace
}  // namespace core::deadline
