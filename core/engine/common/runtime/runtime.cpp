#include "core/engine/common/runtime/runtime.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace core::runtime {

namespace {

// Process-wide runtime state, made on first use and torn down by Shutdown.
struct State {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    asio::thread_pool blocking{static_cast<size_t>(std::max(2u, std::thread::hardware_concurrency()))};

    State() {
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~State() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
        blocking.stop();
        blocking.join();
    }
};

std::mutex stateMu;            // guards state
std::unique_ptr<State> state;  // the live runtime, or null before first use and after Shutdown
std::mutex panicMu;            // guards panicHandler
std::function<void(const std::string&)> panicHandler;

State& Get() {
    std::lock_guard lock(stateMu);
    if (!state) state = std::make_unique<State>();
    return *state;
}

}  // namespace

asio::io_context& IoContext() { return Get().io; }
Executor GetExecutor() { return Get().io.get_executor(); }
asio::thread_pool& BlockingPool() { return Get().blocking; }

void Shutdown() {
    std::unique_ptr<State> old;
    {
        std::lock_guard lock(stateMu);
        old = std::move(state);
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
