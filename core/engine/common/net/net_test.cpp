/*
 * Exercises sockets over loopback with real kernel connections: TCP and UDP transfers, deadlines,
 * closing, dialling, accepting, serving, and address texts. The test thread hands a coroutine to
 * RunSync and blocks until it ends, so such a body may capture the test's locals by reference.
 * Work that must go on beside it is spawned as a task or run on a plain thread, and then a Signal,
 * Event, promise or join tells the test when its results may be read. Checks inside coroutines use
 * EXPECT, because the plain return in an ASSERT macro does not compile there.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/socket.h"
#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "tests/support/ports.h"
#include "tests/support/rlimit.h"

namespace core::net {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;
using testing::Bytes;

// With port 0 the kernel picks a free port, so tests that run side by side don't collide; callers
// read the real one back from the bound address.
netip::AddrPort Loopback(uint16_t port = 0) { return netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port); }

// The two ends of one TCP connection: what client writes, server reads, and the other way round.
struct Pair {
    ConnPtr client, server;
};

// One coroutine can dial first and accept afterwards because the kernel completes the handshake
// into the listen queue without an accept call. The listener goes away when the coroutine ends;
// the accepted connection has its own descriptor and carries on.
Pair Connect() {
    return RunSync([]() -> Task<Pair> {
        auto ln = ListenTCP(Loopback());
        EXPECT_TRUE(ln.Ok());
        auto port = (*ln)->Addr()->AddrPort()->Port();
        auto client = co_await DialTCP(runtime::Context::Background(), Loopback(port));
        EXPECT_TRUE(client.Ok()) << client.Err().Message();
        auto server = co_await (*ln)->Accept();
        EXPECT_TRUE(server.Ok());
        co_return Pair{*client, *server};
    });
}

TEST(Net, TcpRoundTripAndHalfClose) {
    auto [c, s] = Connect();
    // The two ends must agree on the address: the one the client dialled is the one the accepted
    // socket reports as its own.
    EXPECT_EQ(c->RemoteAddr()->String(), s->LocalAddr()->String());
    RunSync([&]() -> Task<void> {
        auto w = co_await c->Write(Bytes("hello"));
        EXPECT_EQ(w.n, 5u);
        // The half-close sends the end of the stream after the five bytes, which is what lets the
        // read loop below finish while the connection stays open.
        EXPECT_TRUE(c->CloseWrite().IsNil());
        std::string got;
        // Smaller than the message on purpose: "hello" needs at least two reads, for example "hel"
        // and "lo", before the end of the stream shows.
        uint8_t buf[3];
        for (;;) {
            auto r = co_await s->Read(buf);
            // Appended before the error is looked at, so that bytes arriving together with an
            // error would still count.
            got.append(reinterpret_cast<char*>(buf), r.n);
            if (r.err) {
                EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF));
                break;
            }
        }
        EXPECT_EQ(got, "hello");
        // The other direction still works after the half-close.
        auto w2 = co_await s->Write(Bytes("back"));
        EXPECT_TRUE(w2.err.IsNil());
        uint8_t four[4];
        // TCP keeps no message boundaries, so the four bytes could come in pieces; ReadFull
        // gathers them.
        auto r = co_await ReadFull(*c, four);
        EXPECT_TRUE(r.err.IsNil());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "back");
    });
}

TEST(Net, ReadDeadlineTimesOutWithoutLosingBytes) {
    auto [c, s] = Connect();
    RunSync([&]() -> Task<void> {
        // Deadlines are points on the steady clock, not durations. Nothing has been sent yet, so
        // the deadline is what ends this read.
        EXPECT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() + 30ms).IsNil());
        uint8_t buf[8];
        auto r = co_await s->Read(buf);
        // Callers may test for the exact error, for timeouts in general, or read the text, so all
        // three have to hold for the same failure.
        EXPECT_TRUE(errors::Is(r.err, ErrDeadlineExceeded));
        EXPECT_TRUE(errors::IsTimeout(r.err));
        EXPECT_NE(r.err.Message().find("i/o timeout"), std::string::npos);
        // Later reads fail at once until the deadline is moved.
        EXPECT_TRUE(errors::IsTimeout((co_await s->Read(buf)).err));
        // A default time point takes the deadline away; without this the next read would fail like
        // the one before.
        EXPECT_TRUE(s->SetReadDeadline({}).IsNil());
        co_await c->Write(Bytes("abc"));
        r = co_await s->Read(buf);
        EXPECT_TRUE(r.err.IsNil());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "abc");
    });
}

TEST(Net, WriteDeadlineDoesNotDisturbPendingRead) {
    auto [c, s] = Connect();
    RunSync([&]() -> Task<void> {
        // A write deadline that passes cancels the socket's operations; the pending read on the
        // same connection must carry on and still get its bytes.
        auto ex = co_await boost::asio::this_coro::executor;
        std::promise<std::string> got;
        // The lambda captures nothing and takes parameters instead: they are kept in the
        // coroutine's frame, while captures would die with the temporary lambda as the task runs
        // on. got can be a reference because the body waits for its value before it ends.
        runtime::Spawn(ex, [](ConnPtr s, std::promise<std::string>& got) -> Task<void> {
            uint8_t buf[8];
            auto r = co_await s->Read(buf);
            got.set_value(r.err ? "error: " + r.err.Message()
                                : std::string(reinterpret_cast<char*>(buf), r.n));
        }(s, got));
        // Gives the reader time to be waiting. The write deadline then passes at about 15 ms and
        // the bytes go out at about 40 ms, well after it.
        co_await runtime::Sleep(10ms);
        EXPECT_TRUE(s->SetWriteDeadline(std::chrono::steady_clock::now() + 5ms).IsNil());
        co_await runtime::Sleep(30ms);
        co_await c->Write(Bytes("xy"));
        // get() blocks its thread. On the loop it would hold up the very reader that has to set
        // the value, so it runs on the blocking pool. A failed read arrives as "error: ..." and
        // shows its cause in the comparison.
        co_await runtime::Blocking([&] { EXPECT_EQ(got.get_future().get(), "xy"); });
    });
}

TEST(Net, CloseEndsPendingRead) {
    auto [c, s] = Connect();
    // Closes from a thread that is no loop, after a pause that lets the read begin to wait.
    std::thread closer([s = s] {
        std::this_thread::sleep_for(30ms);
        s->Close();
    });
    auto r = RunSync([&]() -> Task<IoResult> {
        uint8_t buf[8];
        co_return co_await s->Read(buf);
    });
    // Joined before the checks so that the thread's Close has surely come first; the Close at the
    // end is then the second one, which must answer ErrClosed.
    closer.join();
    EXPECT_TRUE(errors::Is(r.err, ErrClosed));
    EXPECT_NE(r.err.Message().find("read tcp 127.0.0.1:"), std::string::npos) << r.err.Message();
    EXPECT_TRUE(errors::Is(s->Close(), ErrClosed));
}

TEST(Net, DialRefusedAndCancelled) {
    tests::support::RefusedPort closed;
    ASSERT_NE(closed.Port(), 0);
    const uint16_t port = closed.Port();
    auto r = RunSync([&]() -> Task<Result<ConnPtr>> {
        co_return co_await DialTCP(runtime::Context::Background(), Loopback(port));
    });
    ASSERT_FALSE(r.Ok());
    // Usually "connection refused"; a reused port can also answer with a reset.
    EXPECT_EQ(
        r.Err().Message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection re", 0),
        0u)
        << r.Err().Message();
    // The system's error has to stay reachable beneath the text that the dial wraps around it.
    EXPECT_NE(errors::As<errors::SysError>(r.Err()), nullptr);
    // Cancelled before the dial starts, so DialTCP returns at its first check and opens no socket.
    // The port is the refused one from above, so ErrCanceled shows that no connection was tried.
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    cancel();
    r = RunSync([&]() -> Task<Result<ConnPtr>> { co_return co_await DialTCP(ctx, Loopback(port)); });
    EXPECT_TRUE(errors::Is(r.Err(), runtime::ErrCanceled));
}

TEST(Net, UdpRoundTrip) {
    RunSync([]() -> Task<void> {
        auto a = ListenUDP(Loopback());
        auto b = ListenUDP(Loopback());
        EXPECT_TRUE(a.Ok() && b.Ok());
        // Both sockets are bound already, so the datagram waits in the kernel's queue until b
        // reads it.
        auto w = co_await (*a)->WriteTo(Bytes("ping"), (*b)->LocalAddr());
        EXPECT_TRUE(w.err.IsNil());
        uint8_t buf[16];
        auto r = co_await (*b)->ReadFrom(buf);
        EXPECT_TRUE(r.err.IsNil());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ping");
        // The source address comes with each datagram; it must be a's bound address, as a reply
        // would be sent there.
        EXPECT_EQ(r.addr->String(), (*a)->LocalAddr()->String());
        (*b)->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
        EXPECT_TRUE(errors::IsTimeout((co_await (*b)->ReadFrom(buf)).err));
        // A domain name is no socket address, so the write has to report an error instead of
        // passing for sent.
        auto bad = co_await (*a)->WriteTo(Bytes("x"), std::make_shared<SocksAddr>("example.com", 53));
        EXPECT_FALSE(bad.err.IsNil());
    });
}

TEST(Net, MovedDeadlinesRearmTheTimer) {
    auto [c, s] = Connect();
    RunSync([&]() -> Task<void> {
        uint8_t buf[8];
        // Moved later while the read waits: the first arming passes without ending it.
        auto ex = co_await boost::asio::this_coro::executor;
        runtime::Signal moved;
        // Timeline: the read starts with a deadline at 20 ms, this task moves it to an hour at 5
        // ms, and fires moved at about 65 ms. The old deadline has long passed by then, so a timer
        // still armed for it would have ended the read.
        runtime::Spawn(ex, [](ConnPtr s, runtime::Signal moved) -> Task<void> {
            co_await runtime::Sleep(5ms);
            // An Error converts to true when it holds a failure, so EXPECT_FALSE asks for success
            // here.
            EXPECT_FALSE(s->SetReadDeadline(std::chrono::steady_clock::now() + 1h));
            co_await runtime::Sleep(60ms);
            moved.Fire();
        }(s, moved));
        EXPECT_FALSE(s->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
        runtime::Spawn(ex, [](ConnPtr c, runtime::Signal moved) -> Task<void> {
            co_await moved.Wait();
            co_await c->Write(Bytes("late"));
        }(c, moved));
        IoResult r = co_await s->Read(buf);
        EXPECT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "late");
        // Moved earlier while the read waits: it ends at the earlier time, also from another thread.
        EXPECT_FALSE(s->SetReadDeadline(std::chrono::steady_clock::now() + 1h));
        // The hour set above is cut to about 15 ms from now while the read waits. If the timer
        // weren't armed again for the earlier time, the test would hang for that hour.
        std::thread mover([s = s] {
            std::this_thread::sleep_for(10ms);
            (void)s->SetReadDeadline(std::chrono::steady_clock::now() + 5ms);
        });
        r = co_await s->Read(buf);
        // Blocks the loop, but hardly for long: the timeout that ended the read was set by the
        // mover's last call.
        mover.join();
        EXPECT_TRUE(errors::IsTimeout(r.err)) << r.err.Message();
    });
}

TEST(Net, OperationsFromAnotherLoopHopToTheHome) {
    if (runtime::LoopCount() < 2) GTEST_SKIP() << "one loop only";
    auto [c, s] = Connect();  // made on the first loop
    auto got = std::make_shared<std::string>();
    // Bound to the loop that fires it, while the wait below happens elsewhere. The string is read
    // after that wait, so the write on the other loop comes first.
    runtime::Signal done(runtime::LoopAt(1));
    runtime::SpawnOn(
        runtime::LoopAt(1),
        [](ConnPtr c, ConnPtr s, std::shared_ptr<std::string> got, runtime::Signal done) -> Task<void> {
            // Both connections live on loop 0, so this write and the read after it start away from
            // home and have to hop there.
            co_await c->Write(Bytes("hop"));
            uint8_t buf[8];
            IoResult r = co_await s->Read(buf);
            *got = std::string(reinterpret_cast<char*>(buf), r.n);
            // The hop must also bring the coroutine back: code after an await goes on running on
            // the loop that called.
            EXPECT_EQ(runtime::CurrentLoop(), &runtime::LoopAt(1));
            done.Fire();
        }(c, s, got, done));
    RunSync([done]() -> Task<void> { co_await done.Wait(); });
    EXPECT_EQ(*got, "hop");
    // Use from another loop must not move the connection; its home stays where it was first used.
    EXPECT_EQ(c->Home(), &runtime::LoopAt(0));
}

TEST(Net, ServeSpreadsConnectionsOverTheLoops) {
    const size_t loops = runtime::LoopCount();
    // Serve hands connections out in turn, so two rounds reach each loop twice. With 4 loops that
    // is 8 connections and the set holds the indexes 0 to 3.
    const size_t conns = 2 * loops;
    auto ln = ListenTCP(Loopback());
    ASSERT_TRUE(ln.Ok());
    auto port = (*ln)->Addr()->AddrPort()->Port();
    // Handlers on several loops write here at the same time, hence the mutex.
    struct Seen {
        std::mutex mu;
        std::set<size_t> loops;
        size_t handled = 0;
        size_t homeMismatch = 0;
    };
    auto seen = std::make_shared<Seen>();
    auto served = std::make_shared<runtime::Event>();
    runtime::Spawn(
        [](ListenerPtr l, std::shared_ptr<Seen> seen, std::shared_ptr<runtime::Event> served) -> Task<void> {
            // The capture lives in the handler object, not in the coroutine's frame. Serve keeps
            // that object until it returns, which here is after the last client has its answer.
            ConnHandler handle = [seen](ConnPtr c) -> Task<void> {
                uint8_t b;
                co_await c->Read({&b, 1});
                {
                    // Counted before the answer: the client's read ending must mean this one is seen.
                    std::lock_guard lock(seen->mu);
                    seen->loops.insert(runtime::LoopIndex(*runtime::CurrentLoop()));
                    // Checked after the first read, since it is the first operation that binds a
                    // connection to a loop.
                    if (c->Home() != runtime::CurrentLoop()) seen->homeMismatch++;
                    seen->handled++;
                }
                co_await c->Write({&b, 1});
            };
            Error err = co_await Serve(l, std::move(handle));
            EXPECT_TRUE(errors::Is(err, ErrClosed)) << err.Message();
            served->Fire();
        }(*ln, seen, served));
    RunSync([port, conns]() -> Task<void> {
        for (size_t i = 0; i < conns; ++i) {
            auto c = co_await DialTCP(runtime::Context::Background(), Loopback(port));
            EXPECT_TRUE(c.Ok());
            uint8_t b = 7;
            co_await (*c)->Write({&b, 1});
            IoResult r = co_await ReadFull(**c, {&b, 1});
            EXPECT_FALSE(r.err);
        }
    });
    (void)(*ln)->Close();
    // Serve returns once it notices the close, so the task has checked its error before the counts
    // are compared.
    served->WaitBlocking();
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->handled, conns);
    EXPECT_EQ(seen->loops.size(), loops);
    EXPECT_EQ(seen->homeMismatch, 0u);
}

// Stays -1 if the connection gives no raw access or the option can't be read, so a comparison with
// 1 fails then too, not just when the option is off.
int NoDelay(Conn& c) {
    int v = -1;
    auto* raw = dynamic_cast<RawConn*>(&c);
    if (!raw) return v;
    (void)raw->Control([&v](RawSocket fd) {
        socklen_t len = sizeof(v);
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    });
    return v;
}

// An accepted connection has TCP_NODELAY (from its listener, or its own) and both addresses, however
// the listener is bound, also when the client reset it before it was taken, and when Serve hands the
// bare socket to the loop that makes the connection.
TEST(Net, AcceptedConnectionsKeepTheirAddressesAndNoDelay) {
    struct Case {
        const char* listen;
        bool reset;
    };
    const Case cases[] = {{"127.0.0.1", false}, {"127.0.0.1", true}, {"0.0.0.0", false},
                          {"0.0.0.0", true},    {"::", false},       {"::", true}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.listen) + (tc.reset ? " reset" : ""));
        auto ln = ListenTCP(netip::AddrPort(*netip::ParseAddr(tc.listen), 0));
        // The "::" cases come last, so on a host without IPv6 the skip leaves the loop after the
        // four IPv4 cases have run.
        if (!ln && std::string(tc.listen) == "::") GTEST_SKIP() << "no IPv6: " << ln.Err().Message();
        ASSERT_TRUE(ln.Ok()) << ln.Err().Message();
        const uint16_t port = (*ln)->Addr()->AddrPort()->Port();
        const std::string server = Loopback(port).String();
        RunSync([&]() -> Task<void> {
            auto c = co_await DialTCP(runtime::Context::Background(), Loopback(port));
            EXPECT_TRUE(c.Ok());
            if (!c) co_return;
            // Kept as text now, because in the reset cases the client is closed before the
            // accepted side is compared with it.
            const std::string client = (*c)->LocalAddr()->String();
            if (tc.reset) {
                (void)dynamic_cast<RawConn&>(**c).Control([](RawSocket fd) {
                    // Linger switched on with zero seconds makes close send a reset instead of an
                    // orderly end.
                    linger l{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                });
                (void)(*c)->Close();  // over loopback the reset has reached the queued socket now
            }
            auto a = co_await (*ln)->Accept();
            EXPECT_TRUE(a.Ok());
            if (!a) co_return;
            EXPECT_EQ((*a)->LocalAddr()->String(), server);
            // The kernel no longer names the peer of a socket that was reset, so this address has
            // to be the one accept4 delivered.
            EXPECT_EQ((*a)->RemoteAddr()->String(), client);
            EXPECT_EQ(NoDelay(**a), 1);
            (void)(*a)->Close();
            if (!tc.reset) (void)(*c)->Close();
        });
        if (tc.reset) continue;
        // Through Serve: the handler's loop makes the connection.
        struct Seen {
            // Fired after the other fields are written and awaited before they are read, which
            // orders the two threads without a mutex.
            runtime::Event done;
            std::string local, remote;
            int noDelay = -1;
        };
        auto seen = std::make_shared<Seen>();
        runtime::Spawn([](ListenerPtr l, std::shared_ptr<Seen> seen) -> Task<void> {
            ConnHandler handle = [seen](ConnPtr c) -> Task<void> {
                seen->local = c->LocalAddr()->String();
                seen->remote = c->RemoteAddr()->String();
                seen->noDelay = NoDelay(*c);
                seen->done.Fire();
                co_return;
            };
            (void)co_await Serve(l, std::move(handle));
        }(*ln, seen));
        std::string client = RunSync([&]() -> Task<std::string> {
            auto c = co_await DialTCP(runtime::Context::Background(), Loopback(port));
            EXPECT_TRUE(c.Ok());
            co_return c ? (*c)->LocalAddr()->String() : std::string();
        });
        // Waits for the handler before closing the listener; closed earlier, it could drop the
        // connection while still queued.
        seen->done.WaitBlocking();
        (void)(*ln)->Close();
        EXPECT_EQ(seen->local, server);
        EXPECT_EQ(seen->remote, client);
        EXPECT_EQ(seen->noDelay, 1);
    }
}

// A closed listener's address is free at once, though its loop (which closes the descriptor) is
// busy, and the accept that waited on it ends as closed.
TEST(Net, ClosedListenersAddressIsFreeWhileItsLoopIsBusy) {
    auto ln = ListenTCP(Loopback());
    ASSERT_TRUE(ln.Ok());
    auto port = (*ln)->Addr()->AddrPort()->Port();
    auto accepting = std::make_shared<runtime::Event>();
    auto served = std::make_shared<runtime::Event>();
    auto err = std::make_shared<Error>();
    runtime::Spawn([](ListenerPtr l, std::shared_ptr<runtime::Event> accepting, std::shared_ptr<runtime::Event> served,
                      std::shared_ptr<Error> err) -> Task<void> {
        accepting->Fire();
        *err = co_await Serve(l, [](ConnPtr) -> Task<void> { co_return; });
        served->Fire();
    }(*ln, accepting, served, err));
    accepting->WaitBlocking();
    std::promise<void> release;
    // Shared so that each parked loop waits on its own copy and one set_value lets them all go.
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::shared_ptr<runtime::Event>> parked;
    // Parks every loop in a function that blocks its thread. From the moment all have reported
    // until release is set, no loop can run anything, including the closing of the listener's
    // descriptor.
    for (size_t i = 0; i < runtime::LoopCount(); ++i) {
        auto here = parked.emplace_back(std::make_shared<runtime::Event>());
        boost::asio::post(runtime::LoopContext(runtime::LoopAt(i)), [here, released] {
            here->Fire();
            released.wait();
        });
    }
    for (auto& p : parked) p->WaitBlocking();
    EXPECT_TRUE((*ln)->Close().IsNil());
    // On Linux SO_REUSEADDR does not let a port be bound while another socket listens on it, so
    // success shows that Close itself ended the listening.
    auto again = ListenTCP(Loopback(port));
    // A failure here must not end the test early: the loops still have to be released and Serve
    // awaited.
    EXPECT_TRUE(again.Ok()) << again.Err().Message();
    release.set_value();
    served->WaitBlocking();
    EXPECT_TRUE(errors::Is(*err, ErrClosed)) << err->Message();
    if (again.Ok()) (void)(*again)->Close();
}

TEST(Net, UdpBatchesAndSegments) {
    RunSync([]() -> Task<void> {
        auto a = ListenUDP(Loopback());
        auto b = ListenUDP(Loopback());
        EXPECT_TRUE(a.Ok() && b.Ok());
        auto* ab = dynamic_cast<BatchPacketConn*>(a->get());
        auto* bb = dynamic_cast<BatchPacketConn*>(b->get());
        EXPECT_TRUE(ab && bb);
        netip::AddrPort to = *(*b)->LocalAddr()->AddrPort();
        netip::AddrPort from = *(*a)->LocalAddr()->AddrPort();
        constexpr size_t kCount = 100;  // more than one call's worth of records
        std::vector<std::vector<uint8_t>> sent(kCount);
        std::vector<Datagram> out(kCount);
        for (size_t i = 0; i < kCount; ++i) {
            // Lengths run from 1 to at most 1400: i = 37 gives 1370 and i = 38 wraps round to 7.
            // Neighbours differ in length and fill byte, so a lost, swapped or merged datagram
            // shows up.
            sent[i].assign(1 + (i * 37) % 1400, static_cast<uint8_t>(i));
            out[i].buffer = sent[i];
            out[i].addr = to;
        }
        IoResult w = co_await ab->WriteBatch(out);
        EXPECT_FALSE(w.err);
        // The count is in datagrams, not bytes.
        EXPECT_EQ(w.n, kCount);
        // Each buffer exceeds the longest datagram, so nothing is cut off. There are 64 of them
        // for 100 datagrams, so reading takes at least two calls.
        std::vector<std::vector<uint8_t>> room(64, std::vector<uint8_t>(2048));
        std::vector<Datagram> in(64);
        for (size_t i = 0; i < in.size(); ++i) in[i].buffer = room[i];
        size_t got = 0;
        while (got < kCount) {
            IoResult r = co_await bb->ReadBatch(in);
            EXPECT_FALSE(r.err);
            EXPECT_GT(r.n, 0u);
            // got runs on across batches while i starts over, which ties each arrival to its place
            // in the sending order.
            for (size_t i = 0; i < r.n && got < kCount; ++i, ++got) {
                EXPECT_EQ(in[i].addr, from);
                EXPECT_EQ(in[i].segment, 0);
                EXPECT_TRUE(std::equal(sent[got].begin(), sent[got].end(), in[i].buffer.begin(),
                                       in[i].buffer.begin() + in[i].n) &&
                            in[i].n == sent[got].size())
                    << got;
            }
            // After a failed read got may not advance, and the loop would never end.
            if (r.err) break;
        }
        // One entry cut into ten datagrams of 1000 bytes.
        std::vector<uint8_t> big(10000);
        // Bytes 0 to 999 hold 0, 1000 to 1999 hold 1, and so on up to 9, so a piece's first byte
        // tells its position.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i / 1000);
        Datagram seg{big, 0, to, 1000};
        w = co_await ab->WriteBatch({&seg, 1});
        EXPECT_FALSE(w.err);
        // One entry counts once, however many datagrams it is cut into.
        EXPECT_EQ(w.n, 1u);
        size_t pieces = 0;
        while (pieces < 10) {
            IoResult r = co_await bb->ReadBatch(in);
            EXPECT_FALSE(r.err);
            if (r.err) break;
            for (size_t i = 0; i < r.n; ++i, ++pieces) {
                EXPECT_EQ(in[i].n, 1000u);
                // Receives the pieces as separate entries; pieces counts across calls, so equality
                // also proves that they arrive in order.
                EXPECT_EQ(in[i].buffer[0], pieces);
            }
        }
        EXPECT_EQ(pieces, 10u);
    });
}

TEST(Net, AddressTexts) {
    EXPECT_EQ(TCPAddr(netip::AddrPort(*netip::ParseAddr("::1"), 80))->String(), "[::1]:80");
    EXPECT_EQ(UDPAddr(*netip::ParseAddrPort("192.168.100.200:65535"))->String(), "192.168.100.200:65535");
    // A mapped address keeps its IPv6 form in text; formatting does not unmap it.
    EXPECT_EQ(UDPAddr(netip::AddrPort(*netip::ParseAddr("::ffff:1.2.3.4"), 9))->String(), "[::ffff:1.2.3.4]:9");
    // An address that was never set prints as an empty host, still followed by the port.
    EXPECT_EQ(UDPAddr(netip::AddrPort())->String(), ":0");
    EXPECT_EQ(SocksAddr("example.com", 443).String(), "example.com:443");
    EXPECT_EQ(SocksAddr(*netip::ParseAddr("fe80::1%eth0"), 1).String(), "[fe80::1%eth0]:1");
    // AddrString gives the host when it is a name; for an IP address it holds nothing, as the next
    // check shows.
    EXPECT_EQ(*SocksAddr("h", 1).AddrString(), "h");
    EXPECT_FALSE(SocksAddr(*netip::ParseAddr("1.1.1.1"), 1).AddrString().has_value());
}

// A loop's first wait, made while no descriptor is free, fails like the syscall would and leaves
// the loop able to wait once descriptors are back. Run in a process of its own, whose loops have
// never waited on a socket yet; what went wrong, or "".
std::string FirstWaitAtTheDescriptorLimit() {
    auto ln = ListenTCP(Loopback());
    // A plain blocking socket, because DialTCP could make a loop wait and so use up the first wait
    // this test is about.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!ln.Ok() || client < 0) return "no sockets";
    auto [sa, len] = ToSockaddr(*(*ln)->Addr()->AddrPort(), AF_INET);
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), len) != 0) return "connect failed";
    // Taken without a wait: the connection is already queued.
    auto server = RunSync([&]() -> Task<Result<ConnPtr>> { co_return co_await (*ln)->Accept(); });
    if (!server.Ok()) return server.Err().Message();
    auto read = [&] {
        return RunSync([&]() -> Task<IoResult> {
            uint8_t buf[8];
            co_return co_await (*server)->Read(buf);
        });
    };
    // Everything that needs a descriptor is open by now. Nothing has been sent, so the read has to
    // wait, and setting up that first wait is what must fail.
    tests::support::DescriptorsUsedUp full;
    if (!full.Full()) return "descriptors not used up";
    IoResult failed = read();
    if (!failed.err) return "read without a wait at the limit";
    // Part of the system's text for EMFILE, "Too many open files"; another error would mean that
    // the read failed for a different reason.
    if (failed.err.Message().find("open files") == std::string::npos) return failed.err.Message();
    full.GiveBack();
    if (::write(client, "x", 1) != 1) return "write failed";
    // Same connection and same loop as the failed read: neither may be left broken by it.
    IoResult got = read();
    return got.n == 1 ? "" : "nothing read after the limit: " + got.err.Message();
}

TEST(NetDeathTest, AFirstWaitAtTheDescriptorLimitFailsAndALaterOneWorks) {
    // This style starts the test binary afresh for the child, so its loops are new. A bare fork
    // would copy just the calling thread and leave the loops' threads behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints what went wrong and turns it into its exit code. _Exit ends it at once,
    // without running static destructors while loop threads are alive.
    EXPECT_EXIT(
        {
            std::string failure = FirstWaitAtTheDescriptorLimit();
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace core::net
