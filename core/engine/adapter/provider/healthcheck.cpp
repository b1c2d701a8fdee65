#include "core/engine/adapter/provider/healthcheck.h"

#include <algorithm>

#include "core/engine/adapter/provider/regexp.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/singledo/singledo.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/log/log.h"

namespace core::adapter::provider {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Nanos(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Far enough for any configuration, near enough that a deadline on the clock cannot overflow.
constexpr uint32_t kMaxIntervalSeconds = 100u * 365 * 24 * 3600;

}  // namespace

struct HealthCheck::testItem {
    constant::ProxyPtr proxy;
    std::string url;
    utils::IntRanges<uint16_t> expected;
};

// One run's tests, taken in order by at most kMaxConcurrentTests workers.
struct HealthCheck::runState {
    std::string uid;
    std::vector<testItem> items;
    std::atomic<size_t> next{0};
    std::atomic<size_t> running{0};
    runtime::Event done;  // fired by the last worker to end
};

HealthCheck::HealthCheck(ProxyList proxies, std::string url, Duration timeout, Duration interval, bool lazy,
                         utils::IntRanges<uint16_t> expectedStatus)
    : url_(std::move(url)),
      proxies_(std::move(proxies)),
      interval_(interval),
      lazy_(lazy),
      expectedStatus_(std::move(expectedStatus)),
      singleDo_(std::make_unique<singledo::Single<std::monostate>>(std::chrono::seconds(1))),
      timeout_(timeout) {
    std::tie(ctx_, ctxCancel_) = runtime::WithCancel(runtime::Context::Background());
}

HealthCheck::~HealthCheck() { ctxCancel_(); }

HealthCheckPtr NewHealthCheck(HealthCheck::ProxyList proxies, std::string url, uint32_t timeout,
                              uint32_t interval, bool lazy, utils::IntRanges<uint16_t> expectedStatus) {
    HealthCheck::Duration timeoutSpan =
        timeout == 0 ? HealthCheck::Duration(kDefaultTestTimeout) : std::chrono::milliseconds(timeout);
    HealthCheck::Duration intervalSpan = std::chrono::seconds(std::min(interval, kMaxIntervalSeconds));
    if (url.empty()) {
        intervalSpan = HealthCheck::Duration::zero();
        expectedStatus = {};
    }
    return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeoutSpan, intervalSpan, lazy,
                                         std::move(expectedStatus));
}

void splitAndAddFiltersToExtra(const std::string& filter, std::set<std::string>& filters) {
    std::string_view rest = utils::TrimSpace(filter);
    if (rest.empty()) return;
    for (;;) {
        size_t cut = rest.find('`');
        std::string_view piece = utils::TrimSpace(rest.substr(0, cut));
        if (!piece.empty()) filters.emplace(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
}

HealthCheck::Duration HealthCheck::interval() const {
    std::lock_guard lock(mu_);
    return interval_;
}

std::map<std::string, extraOption> HealthCheck::extra() const {
    std::lock_guard lock(mu_);
    return extra_;
}

void HealthCheck::setProxies(ProxyList proxies) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(proxies);
}

HealthCheck::ProxyList HealthCheck::proxies() const {
    std::lock_guard lock(mu_);
    return proxies_;
}

void HealthCheck::registerHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                          const std::string& filter, unsigned interval) {
    url = std::string(utils::TrimSpace(url));
    if (url.empty() || url == url_) {
        log::Debugln("ignore invalid health check url: %s", url);
        return;
    }
    std::lock_guard lock(mu_);
    if (interval_ == Duration::zero()) {
        interval_ = std::chrono::seconds(std::min<uint32_t>(interval, kMaxIntervalSeconds));
    }
    auto it = extra_.find(url);
    if (it != extra_.end()) {
        splitAndAddFiltersToExtra(filter, it->second.filters);
        log::Debugln("health check url: %s exists", url);
        return;
    }
    extraOption option{std::move(expectedStatus), {}};
    splitAndAddFiltersToExtra(filter, option.filters);
    extra_.emplace(std::move(url), std::move(option));
}

void HealthCheck::touch() { lastTouch_.store(std::max<int64_t>(Nanos(Clock::now()), 1)); }

void HealthCheck::close() { ctxCancel_(); }

namespace {

Task<void> processTask(HealthCheckPtr self) { co_await self->process(); }
Task<void> checkTask(HealthCheckPtr self) { co_await self->check(); }

}  // namespace

void HealthCheck::startProcess() { runtime::Spawn(processTask(shared_from_this())); }

namespace {

std::mutex holdMu;  // guards holds and held
int holds = 0;
std::vector<std::weak_ptr<HealthCheck>> held;

}  // namespace

CheckHold HoldChecks() {
    {
        std::lock_guard lock(holdMu);
        ++holds;
    }
    return CheckHold(nullptr, [](void*) {
        std::vector<std::weak_ptr<HealthCheck>> start;
        {
            std::lock_guard lock(holdMu);
            if (--holds == 0) start.swap(held);
        }
        for (const auto& weak : start)
            if (auto self = weak.lock(); self && !self->closed())
                runtime::SpawnOn(runtime::NextLoop(), checkTask(std::move(self)));
    });
}

void HealthCheck::startCheck() {
    {
        std::lock_guard lock(holdMu);
        if (holds > 0) {
            held.push_back(weak_from_this());
            return;
        }
    }
    runtime::Spawn(checkTask(shared_from_this()));
}

Task<void> HealthCheck::process() {
    const Duration period = interval();
    if (period <= Duration::zero()) co_return;
    startCheck();
    auto next = Clock::now() + period;
    for (;;) {
        Error err = co_await runtime::Sleep(ctx_, next - Clock::now());
        if (err || ctx_->Done()) co_return;
        const int64_t touched = lastTouch_.load();
        if (lazy_ &&
            (touched == 0 || Clock::now() - Clock::time_point(std::chrono::nanoseconds(touched)) >= period)) {
            log::Debugln("Skip once health check because we are lazy");
        } else {
            co_await check();
        }
        // Like a ticker: ticks missed during a long check collapse into one that comes at once.
        next += period;
        if (auto now = Clock::now(); next < now) next = now;
    }
}

Task<void> HealthCheck::check() {
    if (proxies().empty()) co_return;
    auto self = shared_from_this();
    singledo::Single<std::monostate>::AsyncFn fn = [self]() { return self->run(); };
    auto outcome = co_await singleDo_->DoAsync(std::move(fn));
    (void)outcome;
}

void HealthCheck::execute(const std::string& rawURL, const std::string& uid, const extraOption& option,
                          const ProxyList& proxies, std::vector<testItem>& items) const {
    std::string url(utils::TrimSpace(rawURL));
    if (url.empty()) {
        log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", uid);
        return;
    }
    Regexp filter;
    if (!option.filters.empty()) {
        std::string joined;
        for (const std::string& piece : option.filters) {
            if (!joined.empty()) joined += '|';
            joined += piece;
        }
        auto compiled = Regexp::Compile(joined);
        if (!compiled) {
            // The pieces were trimmed after the group compiled them, so they can fail here.
            log::Warnln("[Provider] health check url %s: filter %q: %v", url, joined, compiled.Err());
            return;
        }
        filter = std::move(*compiled);
    }
    for (const constant::ProxyPtr& proxy : proxies) {
        if (filter.Valid() && !filter.MatchString(proxy->Name())) continue;
        items.push_back({proxy, url, option.expectedStatus});
    }
}

Task<void> HealthCheck::testWorker(std::shared_ptr<HealthCheck> self, std::shared_ptr<runState> state) {
    for (;;) {
        const size_t i = state->next.fetch_add(1);
        if (i >= state->items.size() || self->ctx_->Done()) break;
        const testItem& item = state->items[i];
        auto [ctx, cancel] = runtime::WithTimeout(self->ctx_, self->timeout_);
        const std::string name = item.proxy->Name();
        log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", name, item.url, state->uid);
        auto result = co_await item.proxy->URLTest(ctx, item.url, item.expected);
        (void)result;  // the proxy records it
        log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", name, item.url,
                     item.proxy->AliveForTestUrl(item.url), item.proxy->LastDelayForTestUrl(item.url),
                     state->uid);
        cancel();
    }
    if (state->running.fetch_sub(1) == 1) state->done.Fire();
}

Task<Result<std::monostate>> HealthCheck::run() {
    auto state = std::make_shared<runState>();
    state->uid = utils::NewUUIDV4().String();
    log::Debugln("Start New Health Checking {%s}", state->uid);
    const ProxyList proxies = this->proxies();
    execute(url_, state->uid, extraOption{expectedStatus_, {}}, proxies, state->items);
    for (const auto& [url, option] : extra()) execute(url, state->uid, option, proxies, state->items);
    const size_t workers = std::min(kMaxConcurrentTests, state->items.size());
    if (workers > 0) {
        state->running.store(workers);
        auto ex = co_await boost::asio::this_coro::executor;
        for (size_t i = 0; i < workers; ++i) runtime::Spawn(ex, testWorker(shared_from_this(), state));
        Error ignored = co_await state->done.Wait();
        (void)ignored;
    }
    log::Debugln("Finish A Health Checking {%s}", state->uid);
    co_return std::monostate{};
}

}  // namespace core::adapter::provider
