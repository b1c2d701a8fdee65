// The runtime's costs against raw single-threaded Asio, in one run, printed as a table:
//   ping-pong   1-byte round trips over a loopback TCP pair (two tasks on one loop)
//   udp-echo    1-byte datagram round trips between two UDP sockets
//   deadlines   100,000 moves of a pending read's deadline (allocations; run it under
//               `strace -f -c` through scripts/bench/runtime for the system calls)
//   signals     Signal / Event / WithTimeout made, waited on and ended
// Each row gives time, allocations and context switches per operation, and the ratio to Asio.
//
//   runtime_bench [all|ping-pong|udp-echo|deadlines|signals] [ROUNDS]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"

namespace {

// Counts heap allocations by replacing the global operator new, and measures each workload between
// Meter's Start and Stop. Ping-pong and UDP echo exist twice, on raw Asio and on the core:
// Alternate interleaves the two, Median condenses the turns, and Row prints the core's figures
// with their ratio to Asio's. Deadlines and Signals run once, without a baseline. Sockets are
// opened and connected before the meter starts, so set-up stays out of the figures.
std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(size_t n) {
    // Relaxed order is enough, because the counter publishes no other data; any thread may add to
    // it.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array is counted once, there.
void* operator new[](size_t n) { return operator new(n); }
// Memory from the replaced operator new comes from malloc, so each form of delete below has to
// hand it to free. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using namespace core;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using asio::ip::udp;

// Per operation: wall time, CPU time of the whole process (every loop thread included), heap
// allocations and context switches. CPU time is the figure to compare on a busy machine.
struct Sample {
    double nsPerOp = 0;
    double cpuNsPerOp = 0;
    double allocsPerOp = 0;
    double switchesPerOp = 0;
};

struct Usage {
    long switches;
    double cpuNs;
};

// RUSAGE_SELF sums over all threads of the process since it began, so only the difference of two
// calls means anything. A timeval of 2 s and 500 us becomes 2,000,500,000 ns.
Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
    return {ru.ru_nvcsw + ru.ru_nivcsw, ns(ru.ru_utime) + ns(ru.ru_stime)};
}

// Measures what happens between Start and Stop.
struct Meter {
    uint64_t a0 = 0;
    Usage u0{};
    Clock::time_point t0;
    // The clock is read last here and first in Stop, which keeps the getrusage calls out of the
    // wall time.
    void Start() {
        a0 = allocations.load();
        u0 = Now();
        t0 = Clock::now();
    }
    // ops divides every figure and has to be above zero. Stop changes nothing in the meter.
    Sample Stop(int ops) const {
        auto t1 = Clock::now();
        Usage u1 = Now();
        Sample s;
        s.nsPerOp = std::chrono::duration<double, std::nano>(t1 - t0).count() / ops;
        s.cpuNsPerOp = (u1.cpuNs - u0.cpuNs) / ops;
        s.allocsPerOp = double(allocations.load() - a0) / ops;
        s.switchesPerOp = double(u1.switches - u0.switches) / ops;
        return s;
    }
};

// Serves workloads that run to their end inside a plain call. The core's versions use Meter
// directly, because they co_await between Start and Stop.
template <class F>
Sample Measure(int ops, F&& run) {
    Meter m;
    m.Start();
    run();
    return m.Stop(ops);
}

// With a base, a row of 12 us against 8 us ends in "1.50x wall": above 1 means slower than the
// base. A null base leaves the ratios out.
void Row(const char* name, const Sample& s, const Sample* base) {
    std::printf("%-34s %9.2f us %9.2f us cpu %7.2f allocs %6.2f cs", name, s.nsPerOp / 1000, s.cpuNsPerOp / 1000,
                s.allocsPerOp, s.switchesPerOp);
    if (base) std::printf("   %.2fx wall %.2fx cpu", s.nsPerOp / base->nsPerOp, s.cpuNsPerOp / base->cpuNsPerOp);
    std::printf("\n");
}

// Each field is sorted on its own, so the result can combine figures from different turns. Nine
// samples give index 4, the true middle; an even number would give the upper of the two middle
// values. The vector must not be empty.
Sample Median(std::vector<Sample> v) {
    auto pick = [&](auto field) {
        std::vector<double> xs;
        for (auto& s : v) xs.push_back(s.*field);
        std::sort(xs.begin(), xs.end());
        return xs[xs.size() / 2];
    };
    return Sample{pick(&Sample::nsPerOp), pick(&Sample::cpuNsPerOp), pick(&Sample::allocsPerOp),
                  pick(&Sample::switchesPerOp)};
}

// Runs a and b in turn, rounds times each, so that a busy machine slows both alike; medians.
template <class A, class B>
std::pair<Sample, Sample> Alternate(int rounds, A&& a, B&& b) {
    std::vector<Sample> sa, sb;
    for (int i = 0; i < rounds; ++i) {
        sa.push_back(a());
        sb.push_back(b());
    }
    return {Median(sa), Median(sb)};
}

// Raw Asio: both ends on one io_context run by this thread.
Sample AsioPingPong(int rounds) {
    asio::io_context io(1);
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io), server(io);
    // Connecting before accepting works on one thread: the acceptor is already listening, and the
    // kernel completes the handshake into its backlog.
    client.connect(acc.local_endpoint());
    acc.accept(server);
    // Turns off Nagle's algorithm, so that one-byte writes go out at once; CorePingPong asks for
    // the same on its side to keep the comparison even.
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    // The coroutine reaches its captures through this closure, so the closure has to outlive
    // io.run(); as a local of the function it does.
    auto echo = [&]() -> asio::awaitable<void> {
        uint8_t b = 0;
        for (int i = 0; i < rounds; ++i) {
            co_await asio::async_read(server, asio::buffer(&b, 1), asio::use_awaitable);
            co_await asio::async_write(server, asio::buffer(&b, 1), asio::use_awaitable);
        }
    };
    auto ping = [&]() -> asio::awaitable<void> {
        uint8_t b = 1;
        for (int i = 0; i < rounds; ++i) {
            co_await asio::async_write(client, asio::buffer(&b, 1), asio::use_awaitable);
            co_await asio::async_read(client, asio::buffer(&b, 1), asio::use_awaitable);
        }
    };
    return Measure(rounds, [&] {
        asio::co_spawn(io, echo(), asio::detached);
        asio::co_spawn(io, ping(), asio::detached);
        // run() returns once both coroutines have finished and no work is left, so the measurement
        // covers every round trip.
        io.run();
    });
}

// The core: both ends' tasks on one loop, through Conn.
Sample CorePingPong(int rounds) {
    return runtime::RunSync([rounds]() -> runtime::Task<Sample> {
        auto ln = net::ListenTCP(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
        // Port 0 lets the kernel choose a free port, which is read back from the listener for the
        // dial.
        auto port = (*ln)->Addr()->AddrPort()->Port();
        auto client = *co_await net::DialTCP(runtime::Context::Background(),
                                             netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), port));
        auto server = *co_await (*ln)->Accept();
        for (auto& c : {client, server}) {
            // The loop goes over copies of the pointers, but they refer to the same connections.
            // One that offers no RawConn is left as it is.
            if (auto* raw = dynamic_cast<net::RawConn*>(c.get())) {
                (void)raw->Control([](net::RawSocket fd) { (void)net::SetsockoptInt(fd, IPPROTO_TCP, TCP_NODELAY, 1); });
            }
        }
        runtime::Signal done;
        // Without captures, and with its arguments taken by value, the coroutine keeps all it
        // needs in its own frame and does not depend on this closure.
        auto echo = [](net::ConnPtr s, int n, runtime::Signal d) -> runtime::Task<void> {
            uint8_t b = 0;
            for (int i = 0; i < n; ++i) {
                co_await s->Read({&b, 1});
                co_await s->Write({&b, 1});
            }
            d.Fire();
        };
        Meter meter;
        meter.Start();
        auto task = echo(server, rounds, done);
        runtime::Spawn(std::move(task));
        uint8_t b = 1;
        for (int i = 0; i < rounds; ++i) {
            co_await client->Write({&b, 1});
            co_await client->Read({&b, 1});
        }
        // Holds the meter until the echo task has left its loop too; its copy of the signal fires
        // the one awaited here.
        co_await done.Wait();
        co_return meter.Stop(rounds);
    });
}

Sample AsioUdpEcho(int rounds) {
    asio::io_context io(1);
    udp::socket a(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket b(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto echo = [&]() -> asio::awaitable<void> {
        uint8_t buf[64];
        udp::endpoint from;
        for (int i = 0; i < rounds; ++i) {
            // The sender's address is stored in from, which the reply below uses as its
            // destination.
            size_t n = co_await b.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            co_await b.async_send_to(asio::buffer(buf, n), from, asio::use_awaitable);
        }
    };
    auto ping = [&]() -> asio::awaitable<void> {
        uint8_t buf[64] = {1};
        // The port was chosen by the kernel, so the destination is taken from the bound socket.
        udp::endpoint to = b.local_endpoint(), from;
        for (int i = 0; i < rounds; ++i) {
            co_await a.async_send_to(asio::buffer(buf, 1), to, asio::use_awaitable);
            co_await a.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        }
    };
    return Measure(rounds, [&] {
        asio::co_spawn(io, echo(), asio::detached);
        asio::co_spawn(io, ping(), asio::detached);
        io.run();
    });
}

Sample CoreUdpEcho(int rounds) {
    return runtime::RunSync([rounds]() -> runtime::Task<Sample> {
        auto lo = netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0);
        auto a = *net::ListenUDP(lo);
        auto b = *net::ListenUDP(lo);
        runtime::Signal done;
        auto echo = [](net::PacketConnPtr pc, int n, runtime::Signal d) -> runtime::Task<void> {
            uint8_t buf[64];
            for (int i = 0; i < n; ++i) {
                net::ReadFromResult r = co_await pc->ReadFrom(buf);
                co_await pc->WriteTo({buf, r.n}, r.addr);
            }
            d.Fire();
        };
        net::AddrPtr to = b->LocalAddr();
        Meter meter;
        meter.Start();
        auto task = echo(b, rounds, done);
        runtime::Spawn(std::move(task));
        uint8_t buf[64] = {1};
        // Each send waits for the reply to the one before, so a single datagram is under way at a
        // time and the socket buffers cannot fill up.
        for (int i = 0; i < rounds; ++i) {
            co_await a->WriteTo({buf, 1}, to);
            co_await a->ReadFrom(buf);
        }
        co_await done.Wait();
        co_return meter.Stop(rounds);
    });
}

// Moves the deadline of a read that waits on an idle connection, as an idle time-out does with
// every chunk of a busy one.
Sample Deadlines(int moves) {
    return runtime::RunSync([moves]() -> runtime::Task<Sample> {
        auto ln = net::ListenTCP(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
        auto port = (*ln)->Addr()->AddrPort()->Port();
        auto client = *co_await net::DialTCP(runtime::Context::Background(),
                                             netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), port));
        auto server = *co_await (*ln)->Accept();
        runtime::Signal done;
        auto reader = [](net::ConnPtr s, runtime::Signal d) -> runtime::Task<void> {
            uint8_t b;
            co_await s->Read({&b, 1});
            d.Fire();
        };
        auto task = reader(server, done);
        runtime::Spawn(std::move(task));
        // Lets the spawned reader run as far as its Read, so that the moves below act on a pending
        // read.
        co_await runtime::Yield();
        // Each move adds 1 us: the last of 100,000 puts the deadline about 30.1 s ahead, too far
        // off to expire during the loop.
        auto base = Clock::now() + std::chrono::seconds(30);
        Meter meter;
        meter.Start();
        for (int i = 0; i < moves; ++i) (void)server->SetReadDeadline(base + std::chrono::microseconds(i));
        // Taken before the byte is sent, so that waking the reader stays out of the sample.
        Sample s = meter.Stop(moves);
        // One byte completes the pending read, and the wait lets the reader finish before the
        // connections are released.
        uint8_t b = 1;
        co_await client->Write({&b, 1});
        co_await done.Wait();
        co_return s;
    });
}

template <class Make>
Sample Signals(int rounds, Make make) {
    // Capturing make by reference is fine because RunSync hands back the result of the finished
    // task, so the parameter is still alive throughout.
    return runtime::RunSync([rounds, &make]() -> runtime::Task<Sample> {
        Meter meter;
        meter.Start();
        // Every round also calls and awaits a coroutine, a cost that all rows made here share.
        for (int i = 0; i < rounds; ++i) co_await make();
        co_return meter.Stop(rounds);
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "all";
    int rounds = argc > 2 ? std::atoi(argv[2]) : 100000;
    (void)runtime::LoopCount();
    constexpr int kTurns = 9;
    // The default 100,000 rounds give 9 turns of 11,111 for each side. The lower bound of 1 covers
    // counts below 9, which would otherwise divide to an empty batch.
    const int batch = std::max(1, rounds / kTurns);
    std::printf("%-34s %12s %15s %14s %9s   %s\n", "", "wall/op", "cpu/op", "", "", "vs Asio");
    if (what == "all" || what == "ping-pong") {
        auto [base, core] = Alternate(kTurns, [&] { return AsioPingPong(batch); }, [&] { return CorePingPong(batch); });
        Row("ping-pong, raw Asio (one thread)", base, nullptr);
        Row("ping-pong, core Conn", core, &base);
    }
    if (what == "all" || what == "udp-echo") {
        auto [base, core] = Alternate(kTurns, [&] { return AsioUdpEcho(batch); }, [&] { return CoreUdpEcho(batch); });
        Row("udp echo, raw Asio (one thread)", base, nullptr);
        Row("udp echo, core PacketConn", core, &base);
    }
    if (what == "all" || what == "deadlines") {
        Row("deadline move of a pending read", Deadlines(rounds), nullptr);
    }
    if (what == "all" || what == "signals") {
        // Fire comes before Wait, so this row involves no wake-up by another task; the row "Signal
        // fired by another task" adds that.
        Row("Signal make+fire+wait", Signals(rounds, []() -> runtime::Task<void> {
                runtime::Signal s;
                s.Fire();
                co_await s.Wait();
            }),
            nullptr);
        Row("Event make+fire+wait", Signals(rounds, []() -> runtime::Task<void> {
                runtime::Event e;
                e.Fire();
                Error ignored = co_await e.Wait();
            }),
            nullptr);
        Row("Signal fired by another task", Signals(rounds, []() -> runtime::Task<void> {
                runtime::Signal s;
                auto fire = [](runtime::Signal s) -> runtime::Task<void> {
                    s.Fire();
                    co_return;
                };
                // The task gets its own copy of the signal, and firing that copy releases the wait
                // below.
                runtime::Spawn(fire(s));
                co_await s.Wait();
            }),
            nullptr);
        // The cancel comes long before the 5 s are up, so the row shows the cost of setting up a
        // time-out and dropping it, not of one that expires.
        Row("WithTimeout + cancel", Signals(rounds, []() -> runtime::Task<void> {
                auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(5));
                cancel();
                co_return;
            }),
            nullptr);
    }
    // Comes after the last row, when no RunSync call is still using the loops.
    runtime::Shutdown();
    return 0;
}
