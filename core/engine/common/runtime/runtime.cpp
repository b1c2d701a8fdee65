#include "core/engine/common/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace core::runtime {

// An io_context whose services can be shut down before any loop's is destroyed: tasks left at the
// end hold objects of other loops (channels, timers), which must outlive every task's destruction.
class LoopIo : public asio::io_context {
  public:
    using asio::io_context::io_context;
    void ShutdownServices() { shutdown(); }
};

struct Loop {
    // The reactor and its timer queue exist from the start: made at a loop's first timer, they would
    // need descriptors just when a loop pausing at the descriptor limit has none.
    explicit Loop(size_t i) : index(i) { asio::steady_timer warm(io); }
    size_t index;
    // One thread runs it: the concurrency hint lets the scheduler skip its cross-thread wake-ups
    // where it can; other threads still post to it safely.
    LoopIo io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    std::atomic<int> busy{0};
};

namespace {

thread_local Loop* currentLoop = nullptr;

// The processors this process may run on: its affinity mask, which taskset and cpusets narrow.
size_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Process-wide runtime state, made on first use and torn down by Shutdown.
struct State {
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<size_t> next{0};
    asio::thread_pool blocking{static_cast<size_t>(std::max(2u, std::thread::hardware_concurrency()))};

    State() {
        // A loop per processor the process may use: more would take turns on the same processors,
        // a switch of threads for each wake-up.
        size_t n = usableProcessors();
        for (size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(i));
        for (auto& l : loops) {
            Loop* loop = l.get();
            loop->thread = std::thread([loop] {
                // A write or splice to a socket whose peer has gone raises SIGPIPE in the writing
                // thread; blocked here, it stays pending and the call fails with EPIPE instead of
                // ending the process.
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                currentLoop = loop;
                loop->io.run();
                currentLoop = nullptr;
            });
        }
    }
    ~State() {
        for (auto& l : loops) {
            l->guard.reset();
            l->io.stop();
        }
        for (auto& l : loops) l->thread.join();
        blocking.stop();
        blocking.join();
        // The tasks still queued on any loop are destroyed while every loop's services exist.
        for (auto& l : loops) l->io.ShutdownServices();
    }
};

std::mutex stateMu;            // guards state's replacement; the state itself is read without it
std::unique_ptr<State> state;  // the live runtime, or null before first use and after Shutdown
std::atomic<State*> live{nullptr};
std::mutex panicMu;  // guards panicHandler
std::function<void(const std::string&)> panicHandler;

State& Get() {
    if (State* s = live.load(std::memory_order_acquire)) return *s;
    std::lock_guard lock(stateMu);
    if (!state) {
        state = std::make_unique<State>();
        live.store(state.get(), std::memory_order_release);
    }
    return *state;
}

}  // namespace

size_t LoopCount() { return Get().loops.size(); }
Loop& LoopAt(size_t index) { return *Get().loops.at(index); }
Loop* CurrentLoop() { return currentLoop; }

Loop& NextLoop() {
    State& s = Get();
    const size_t n = s.loops.size();
    for (size_t tries = 1; tries < n; ++tries) {
        Loop& l = *s.loops[s.next.fetch_add(1, std::memory_order_relaxed) % n];
        if (l.busy.load(std::memory_order_relaxed) == 0) return l;
    }
    return *s.loops[s.next.fetch_add(1, std::memory_order_relaxed) % n];
}

void MarkBusy(Loop& loop, bool busy) { loop.busy.fetch_add(busy ? 1 : -1, std::memory_order_relaxed); }

Loop& HomeLoop() { return currentLoop ? *currentLoop : NextLoop(); }
size_t LoopIndex(const Loop& loop) { return loop.index; }
asio::io_context& LoopContext(Loop& loop) { return loop.io; }
Executor LoopExecutor(Loop& loop) { return loop.io.get_executor(); }
bool OnLoop(const Loop& loop) { return currentLoop == &loop; }

asio::io_context& IoContext() { return HomeLoop().io; }
Executor GetExecutor() { return HomeLoop().io.get_executor(); }
asio::thread_pool& BlockingPool() { return Get().blocking; }

void Shutdown() {
    std::unique_ptr<State> old;
    {
        std::lock_guard lock(stateMu);
        old = std::move(state);
        live.store(nullptr, std::memory_order_release);
    }
    old.reset();
}

void SetPanicHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(panicMu);
    panicHandler = std::move(handler);
}

void ReportPanic(const std::string& what) {
    std::function<void(const std::string&)> h;
    {
        std::lock_guard lock(panicMu);
        h = panicHandler;
    }
    if (h) {
        h(what);
    } else {
        std::fprintf(stderr, "panic: %s\n", what.c_str());
    }
}

}  // namespace core::runtime
