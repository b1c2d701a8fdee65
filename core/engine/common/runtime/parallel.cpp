#include "core/engine/common/runtime/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

namespace {

// Cheap items are taken a few at a time (one shared counter per item would cost more than the
// item), but never so many that a few long ones (a document's pieces) end up on one thread.
constexpr std::size_t kBatch = 8;

struct Work {
    Work(std::size_t count, std::size_t perTake, const std::function<void(std::size_t)>& f)
        : n(count), batch(perTake), fn(f) {}
    const std::size_t n;
    const std::size_t batch;
    // The caller's; called only for items not yet taken, which exist only while the caller waits.
    const std::function<void(std::size_t)>& fn;
    std::atomic<std::size_t> next{0};
    std::mutex mu;  // guards done and failure
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr failure;

    void Run() {
        for (;;) {
            const std::size_t from = next.fetch_add(batch, std::memory_order_relaxed);
            if (from >= n) return;
            const std::size_t to = std::min(n, from + batch);
            std::exception_ptr err;
            for (std::size_t i = from; i < to && !err; ++i) {
                try {
                    fn(i);
                } catch (...) {
                    err = std::current_exception();
                }
            }
            std::lock_guard lock(mu);
            if (err && !failure) failure = err;
            // Let go of the exception under the lock: the caller rethrows it once it holds the
            // lock, and the thread that drops the last reference frees it.
            err = nullptr;
            done += to - from;
            if (done == n) finished.notify_all();
        }
    }
};

}  // namespace

void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    const std::size_t threads = LoopCount();
    const std::size_t batch = std::clamp<std::size_t>(n / (4 * threads), 1, kBatch);
    auto work = std::make_shared<Work>(n, batch, fn);
    const std::size_t helpers = std::min(threads, (n + batch - 1) / batch) - 1;
    for (std::size_t h = 0; h < helpers; ++h) asio::post(BlockingPool(), [work] { work->Run(); });
    work->Run();
    std::unique_lock lock(work->mu);
    work->finished.wait(lock, [&] { return work->done == n; });
    // Taken out of the work, which a helper that starts late may be the last to hold.
    std::exception_ptr failure = std::exchange(work->failure, nullptr);
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace core::runtime
