#pragma once

// The core's runtime: a loop per CPU, each a single-threaded io_context on its own thread, and a
// separate bounded pool for blocking work (large file reads, YAML parsing, decompression, database
// opens). A connection and everything it starts stay on the loop that accepted or created it, so the
// data path takes no lock and no cross-thread hop. Both are process-wide and live in one state
// object that tests may reset.
//
// This header declares the task and executor types without including Asio; code that awaits or
// spawns includes task.h (or the Asio headers it needs) in its .cpp files.

#include <cstddef>
#include <functional>
#include <string>

namespace boost::asio {
class any_io_executor;
class io_context;
class thread_pool;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace core::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T, Executor>;

// One loop of the runtime: its io_context and the thread that runs it.
struct Loop;

// The number of loops (one per processor the process may run on); starts the runtime on first use.
size_t LoopCount();
Loop& LoopAt(size_t index);
// The loop that runs on this thread; null on any other thread (blocking pool, plain threads).
Loop* CurrentLoop();
// The loops in turn, for spreading new connections; a loop marked busy is passed over while
// another one is not.
Loop& NextLoop();
// Marks (or unmarks; marks count) a loop that carries work of its own that new connections should
// leave it to, such as a userspace stack's packets: their relays then run beside it, not on it.
void MarkBusy(Loop& loop, bool busy);
// The current loop, or the next one in turn on a thread that is no loop.
Loop& HomeLoop();
size_t LoopIndex(const Loop& loop);
asio::io_context& LoopContext(Loop& loop);
Executor LoopExecutor(Loop& loop);
bool OnLoop(const Loop& loop);

// The io_context and executor of HomeLoop(): what a new socket or timer is made on.
asio::io_context& IoContext();
Executor GetExecutor();
// The pool for blocking work.
asio::thread_pool& BlockingPool();

// Stops the loops and the pool and joins their threads; the next use starts fresh ones. For process
// exit and for tests that need an isolated runtime.
void Shutdown();

// What happens to an exception that escapes a spawned task (the task boundary). The default
// handler writes the text to standard error.
void SetPanicHandler(std::function<void(const std::string&)> handler);
void ReportPanic(const std::string& what);

}  // namespace core::runtime
