#pragma once

// The core's runtime: one io_context run by a pool of threads (one per hardware thread), and a
// separate bounded pool for blocking work (large file reads, YAML parsing, decompression, database
// opens). Both are process-wide and live in one state object that tests may reset.

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace core::runtime {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// The process's io_context; its pool starts on first use.
asio::io_context& IoContext();
Executor GetExecutor();
// The pool for blocking work.
asio::thread_pool& BlockingPool();

// Stops both pools and joins their threads; the next use starts fresh ones. For process exit and
// for tests that need an isolated runtime.
void Shutdown();

// What happens to an exception that escapes a spawned task (the task boundary). The default
// handler writes the text to standard error.
void SetPanicHandler(std::function<void(const std::string&)> handler);
void ReportPanic(const std::string& what);

}  // namespace core::runtime
