// Standard output as a pipe that nobody reads, in a child process of its own.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"
#include "tests/support/loopback.h"

namespace core::log {
namespace {

using namespace std::chrono_literals;

constexpr int kBurst = 20000;  // more lines than the log queue holds

struct Probe {
    std::atomic<bool> stop = false;
    std::atomic<int> ticks = 0, pings = 0, logged = 0, stopped = 0;
    std::atomic<bool> burstDone = false;
};

// Logs a line on every tick of a 1 ms timer.
runtime::Task<void> Ticker(Probe* p) {
    while (!p->stop) {
        co_await runtime::Sleep(1ms);
        Infoln("tick %d", p->ticks.load());
        p->logged++;
        p->ticks++;
    }
    p->stopped++;
}

// Sends four bytes into one end of the relay and reads them at the other, again and again.
runtime::Task<void> Pinger(Probe* p, net::ConnPtr in, net::ConnPtr out) {
    static const uint8_t kPing[4] = {'p', 'i', 'n', 'g'};
    uint8_t got[4];
    while (!p->stop) {
        net::IoResult w = co_await in->Write(kPing);
        net::IoResult r = co_await net::ReadFull(*out, got);
        if (w.err || r.err) break;
        p->pings++;
    }
    p->stopped++;
}

runtime::Task<void> Burst(Probe* p) {
    for (int i = 0; i < kBurst; ++i) {
        Infoln("burst %d", i);
        p->logged++;
    }
    p->burstDone = true;
    co_return;
}

runtime::Task<void> RelayBody(net::ConnPtr left, net::ConnPtr right) { co_await net::Relay(left, right); }

template <class F>
void WaitUntil(F cond) {
    while (!cond()) std::this_thread::sleep_for(1ms);
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::_Exit(2);
}

// Fills the pipe to the last byte, so that the log writer's next line blocks.
void FillPipe(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    char junk[4096];
    std::fill(std::begin(junk), std::end(junk), '\n');
    for (size_t chunk : {sizeof junk, size_t{1}}) {
        while (::write(fd, junk, chunk) > 0 || errno == EINTR) {
        }
        if (errno != EAGAIN) Fail("filling the pipe failed");
    }
    ::fcntl(fd, F_SETFL, 0);
}

// The child: every check ends the process, with status 0 once all held.
[[noreturn]] void UnreadStdoutChild() {
    int fds[2];
    if (::pipe(fds) != 0) Fail("pipe failed");
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    FillPipe(fds[1]);
    std::fflush(stdout);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) Fail("dup2 failed");
    ::close(fds[1]);
    ::unsetenv("CLICOLOR_FORCE");
    ResetForTest();  // lines go to standard output again

    Probe p;
    auto a = tests::support::LoopbackPairSync();
    auto b = tests::support::LoopbackPairSync();
    runtime::Spawn(RelayBody(a.server, b.client));
    runtime::Spawn(Pinger(&p, a.client, b.server));
    runtime::Spawn(Ticker(&p));
    runtime::Spawn(Burst(&p));

    // The burst overflows the queue while the writer is stuck in write(2); the loops go on.
    WaitUntil([&] { return p.burstDone.load(); });
    const int ticks = p.ticks, pings = p.pings;
    WaitUntil([&] { return p.ticks >= ticks + 20 && p.pings >= pings + 20; });
    p.stop = true;
    WaitUntil([&] { return p.stopped == 2; });
    const int logged = p.logged;

    // Reading the pipe lets the writer catch up; the count of dropped lines follows the last line.
    std::string text, line;
    int seen = 0;
    long dropped = -1;
    char buf[4096];
    while (dropped < 0) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) Fail("standard output ended before the count of dropped lines");
        text.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = text.find('\n')) != std::string::npos) {
            line = text.substr(0, end);
            text.erase(0, end + 1);
            if (line.find("msg=\"tick ") != std::string::npos ||
                line.find("msg=\"burst ") != std::string::npos) {
                seen++;
            } else if (auto at = line.find("msg=\"[Log] "); at != std::string::npos) {
                if (line.find("level=warning") == std::string::npos) Fail("not a warning: " + line);
                dropped = std::strtol(line.c_str() + at + 11, nullptr, 10);
                if (line.find(" lines dropped: the log queue was full\"") == std::string::npos) Fail(line);
            }
        }
    }
    if (dropped <= 0) Fail("no line was dropped");
    if (seen + dropped != logged) {
        Fail("printed " + std::to_string(seen) + " and dropped " + std::to_string(dropped) + " of " +
             std::to_string(logged));
    }
    std::fprintf(stderr, "ticks and relay ran while full; %ld of %d lines dropped\n", dropped, logged);
    std::_Exit(0);
}

// The writer blocks in write(2), yet tasks on the runtime keep logging, their timers keep firing and
// a relay keeps moving bytes; once the pipe is read, the lines that did not fit are one count.
TEST(LogStdoutDeathTest, UnreadPipeHoldsUpNoTask) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(UnreadStdoutChild(), ::testing::ExitedWithCode(0), "ticks and relay ran while full");
}

}  // namespace
}  // namespace core::log
