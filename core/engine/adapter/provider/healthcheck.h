#pragma once

// The health check every proxy provider owns: it tests the provider's proxies by URL (the main test
// URL and the extra URLs that groups register, each with its expected statuses and name filters),
// periodically, after the list changes and when a group asks. A test is recorded inside the proxy
// (its URLTest); groups read those records to choose members.
//
// Concurrent checks share one run, and a check within a second of the last run does nothing; a
// run tests at most 10 proxies at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/constant/proxy.h"

namespace core::singledo {
template <class T>
class Single;
}

namespace core::adapter::provider {

using runtime::Task;

// How many proxies one run tests at once.
inline constexpr size_t kMaxConcurrentTests = 10;
// The per-test time limit when none is given.
inline constexpr auto kDefaultTestTimeout = std::chrono::milliseconds(5000);

struct extraOption {
    utils::IntRanges<uint16_t> expectedStatus;
    std::set<std::string> filters;  // empty: every proxy
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using ProxyList = std::vector<constant::ProxyPtr>;

    // Use NewHealthCheck.
    HealthCheck(ProxyList proxies, std::string url, Duration timeout, Duration interval, bool lazy,
                utils::IntRanges<uint16_t> expectedStatus);
    ~HealthCheck();
    HealthCheck(const HealthCheck&) = delete;
    HealthCheck& operator=(const HealthCheck&) = delete;

    // The periodic loop, on the calling task, until close: a check at once (on a task of its own),
    // then one per interval, skipped while lazy and untouched for an interval.
    Task<void> process();
    // Adds a group's test URL, or adds the filter's pieces to one registered before. The main URL
    // and an empty one are ignored. A zero interval takes the given one.
    void registerHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                 const std::string& filter, unsigned interval);
    // Records that a group used the provider now.
    void touch();
    // Tests every proxy against every URL unless a run ended within the last second; joins a run
    // in flight. Returns when that run has ended.
    Task<void> check();
    // Ends the periodic loop and aborts the tests in flight.
    void close();
    bool closed() const { return ctx_->Done(); }

    // Replaces the proxies to test, as one value: runs in flight keep the list they started with.
    void setProxies(ProxyList proxies);
    ProxyList proxies() const;

    // Starts process, or one check, on a task of its own that keeps the health check alive.
    void startProcess();
    void startCheck();

    const std::string& url() const { return url_; }
    Duration interval() const;
    bool lazy() const { return lazy_; }
    const utils::IntRanges<uint16_t>& expectedStatus() const { return expectedStatus_; }
    Duration timeout() const { return timeout_; }
    std::map<std::string, extraOption> extra() const;

  private:
    struct testItem;
    struct runState;
    Task<Result<std::monostate>> run();
    // The tests of one URL, added to items: every proxy whose name the filters match.
    void execute(const std::string& url, const std::string& uid, const extraOption& option,
                 const ProxyList& proxies, std::vector<testItem>& items) const;
    static Task<void> testWorker(std::shared_ptr<HealthCheck> self, std::shared_ptr<runState> state);

    runtime::ContextPtr ctx_;
    runtime::CancelFunc ctxCancel_;
    const std::string url_;
    mutable std::mutex mu_;  // guards extra_, interval_ and proxies_
    std::map<std::string, extraOption> extra_;
    ProxyList proxies_;
    Duration interval_;
    const bool lazy_;
    const utils::IntRanges<uint16_t> expectedStatus_;
    std::atomic<int64_t> lastTouch_{0};  // steady-clock nanoseconds; 0 while never touched
    std::unique_ptr<singledo::Single<std::monostate>> singleDo_;  // reuse window 1 s
    const Duration timeout_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// timeout in milliseconds (0: 5000), interval in seconds (0: no periodic check). Without a URL the
// interval is 0 and every status is accepted, whatever was given.
HealthCheckPtr NewHealthCheck(HealthCheck::ProxyList proxies, std::string url, uint32_t timeout,
                              uint32_t interval, bool lazy, utils::IntRanges<uint16_t> expectedStatus);

// While a hold lives, checks started on their own (the periodic loop's first check, the check
// after a list change) wait, so that they do not slow the apply of a configuration and its answer;
// when the last hold ends they start, spread over the loops. Checks asked for run at once.
using CheckHold = std::shared_ptr<void>;
CheckHold HoldChecks();

// The filter text's pieces: trimmed, split at backticks, each piece trimmed, empty ones dropped.
void splitAndAddFiltersToExtra(const std::string& filter, std::set<std::string>& filters);

}  // namespace core::adapter::provider
