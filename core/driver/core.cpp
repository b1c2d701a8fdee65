// The core program around the pipe: start-up order, the debug switch and error reports, the
// signal waiter, the bounded clean-up before exit, and the methods the table serves itself.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/driver/driver.h"
#include "core/driver/internal.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "core/engine/tunnel/tunnel.h"
#include "platform/pipe/pipe.h"

namespace core::driver {

namespace {

std::atomic<bool> debugSwitch{false};

// The memory policy's settings; the allocator here returns memory when asked (forceGc), and the
// buffer pool gives its idle memory back, so the two values only mark what the environment chose.
struct memoryPolicy {
    int64_t softLimit = -1;  // bytes; -1 when GOMEMLIMIT governs
    int gcPercent = -1;      // -1 when GOGC governs
};
memoryPolicy& policy() {
    static memoryPolicy p;
    return p;
}

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

void exitOnTermination(sigset_t set) {
    int sig = 0;
    sigwait(&set, &sig);
    releaseOnExit();
    log::Flush();
    std::fflush(stderr);
    _exit(0);
}

}  // namespace

bool DebugSwitch() { return debugSwitch.load(std::memory_order_relaxed); }
void SetDebugSwitch(bool on) { debugSwitch.store(on); }

void writeStderr(std::string_view text) {
    // One write per report, so that lines of several threads do not mix.
    (void)!::write(2, text.data(), text.size());
}

void logErrorText(const std::string& message) {
    log::Errorln("%s", message);
    if (DebugSwitch()) writeStderr("[ERROR] " + message + "\n");
}

// glibc grows a thread's heap a page at a time, each step an mprotect that takes the process's
// address-space lock, and the threads that build a large profile side by side queued on that lock
// for a third of the start's CPU. Until the first profile is applied, each heap a thread makes is
// writable whole at once (address space only: a page costs nothing until touched); then the default
// pad comes back, since a trim leaves the pad's worth of freed pages in place, and one trim hands
// back what the start's pad kept. Like the trim threshold, the pad also fixes the allocator's mmap
// threshold, so it is left alone where GOGC is set.
namespace {
constexpr int kStartTopPad = 64 << 20;
constexpr int kDefaultTopPad = 128 << 10;
std::atomic<bool> startPadSet{false};
}  // namespace

void applyMemoryPolicy() {
    if (!envSet("GOMEMLIMIT")) policy().softLimit = 33554432;
    if (!envSet("GOGC")) {
        policy().gcPercent = 50;
        // Give freed memory back sooner than the allocator's default.
        mallopt(M_TRIM_THRESHOLD, 1 << 20);
        mallopt(M_TOP_PAD, kStartTopPad);
        startPadSet.store(true);
    }
}

void settleMemoryPolicy() {
    if (!startPadSet.exchange(false)) return;
    mallopt(M_TOP_PAD, kDefaultTopPad);
    boost::asio::post(runtime::BlockingPool(), [] { malloc_trim(0); });
}

void releaseOnExit() {
    if (!isInitialised()) return;
    struct waiter {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto w = std::make_shared<waiter>();
    std::thread([w] {
        handleShutdown();
        std::lock_guard lock(w->mu);
        w->done = true;
        w->cv.notify_all();
    }).detach();
    std::unique_lock lock(w->mu);
    if (!w->cv.wait_for(lock, std::chrono::seconds(3), [&] { return w->done; })) {
        writeStderr("[ERROR] core cleanup did not finish before exit\n");
    }
}

void handleForceGC() {
    log::Infoln("[APP] request force GC");
    tunnel::InvalidateAllProxies();
    pool::ReleaseIdleMemory();
    malloc_trim(0);
}

void registerCoreMethods() {
    registerMethod("getIsInit", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       resp.success(isInitialised());
                       co_return;
                   }));
    registerMethod("forceGc", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       auto work1 = [] { handleForceGC(); };
                       co_await runtime::Blocking(std::move(work1));
                       resp.success(true);
                   }));
    registerMethod("getTraffic",
                   withArguments<bool>([](bool onlyProxy, const MethodResponse& resp) -> Task<void> {
                       auto [up, down] = statistic::DefaultManager().NowTraffic(onlyProxy);
                       resp.success(json{{"up", up}, {"down", down}});
                       co_return;
                   }));
    registerMethod("getTotalTraffic",
                   withArguments<bool>([](bool onlyProxy, const MethodResponse& resp) -> Task<void> {
                       auto [up, down] = statistic::DefaultManager().TotalTraffic(onlyProxy);
                       resp.success(json{{"up", up}, {"down", down}});
                       co_return;
                   }));
    registerMethod("resetTraffic", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       statistic::DefaultManager().ResetStatistic();
                       resp.success(true);
                       co_return;
                   }));
    registerMethod("getConnections", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       std::string text;
                       statistic::AppendJSON(text, statistic::DefaultManager().Snapshot());
                       resp.successJSON(std::move(text));
                       co_return;
                   }));
    registerMethod("resetConnections", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       resolver::ResetConnection();
                       resp.success(true);
                       co_return;
                   }));
    registerMethod("getMemory", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       safeGo(resp, [resp]() -> Task<void> {
                           // Reading the process's counters is a file read.
                           auto work2 = [] { return statistic::DefaultManager().Memory(); };
                           auto bytes = co_await runtime::Blocking(std::move(work2));
                           resp.success(bytes);
                       });
                       co_return;
                   }));
}

int Main(int argc, char** argv) {
    // The signals are taken by the waiter thread alone: block them before any thread starts (the
    // log's writer starts with the first use of the log).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    SetDebugSwitch(envSet("ZELKVARNEL_CORE_DEBUG"));
    initMethodTable();
    installHooks();
    applyMemoryPolicy();
    // The levelled logger prints to standard error: error lines, and debug ones with the switch.
    // The configured level (info until a profile sets it) still governs what the app is sent.
    log::PrintToStandardError(DebugSwitch() ? log::LogLevel::kDebug : log::LogLevel::kError);
    if (argc < 2) {
        std::fputs("Arguments error\n", stderr);
        return 1;
    }
    // A pipe handed over by the starter is taken before any thread starts: taking it clears the
    // environment variable that names it.
    int status = 0;
    ipcConnPtr conn;
    if (std::getenv(platform::pipe::kInheritedPipeVariable)) {
        conn = connectPipe(argv[1], &status);
        if (!conn) return status;
    }
    // The batcher and the signal waiter run before the core connects, so that a termination signal
    // during a slow connect is honoured.
    startMessageBatcher();
    std::thread(exitOnTermination, set).detach();
    // Read while the app connects and the profile parses, not on the loop that applies it.
    ca::PreloadSystemRoots();
    cachefile::EnableOpenAhead();
    if (!conn) {
        conn = connectPipe(argv[1], &status);
        if (!conn) return status;
    }
    serve(std::move(conn));
    releaseOnExit();
    return 0;
}

}  // namespace core::driver
