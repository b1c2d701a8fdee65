#pragma once

// Background tasks and the small schedulers that pace the app's work. Results are QFutures; the
// schedulers keep their state on the thread that made them (the UI thread) and continue there.

#include <QCoreApplication>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/common/paths.h"
#include "app/common/timeout.h"

namespace app::common {

namespace detail {

template <class T>
struct IsFuture : std::false_type {};
template <class T>
struct IsFuture<QFuture<T>> : std::true_type {};

// Completes `promise` with what `done` ended with, its value or its error.
template <class T>
void Forward(QFuture<T>& done, QPromise<T>& promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            done.waitForFinished();
        } else {
            promise.addResult(done.result());
        }
    } catch (...) {
        promise.setException(std::current_exception());
    }
    promise.finish();
}

template <class T>
std::shared_ptr<QPromise<T>> StartedPromise() {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    return promise;
}

// Starts `task`; when it throws at once, `promise` fails with that error and nothing is returned.
template <class T>
std::optional<QFuture<T>> Start(const std::function<QFuture<T>()>& task, QPromise<T>& promise) {
    try {
        return task();
    } catch (...) {
        promise.setException(std::current_exception());
        promise.finish();
        return std::nullopt;
    }
}

// Where continuations of free functions run: the application's thread.
QObject* UiContext();

// Runs at most `limit` asynchronous tasks at once; a task that ends hands its slot to the first
// caller waiting, in order.
class Limiter {
  public:
    explicit Limiter(int limit) : limit_(limit) {}
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    template <class T>
    QFuture<T> run(std::function<QFuture<T>()> task) {
        auto promise = StartedPromise<T>();
        QFuture<T> result = promise->future();
        std::function<void()> start = [this, task = std::move(task), promise] {
            std::optional<QFuture<T>> running = Start(task, *promise);
            if (!running) {
                release();
                return;
            }
            running->then(&context_, [this, promise](QFuture<T> done) {
                release();
                Forward(done, *promise);
            });
        };
        if (running_ < limit_ && waiting_.empty()) {
            ++running_;
            start();
        } else {
            waiting_.push_back(std::move(start));
        }
        return result;
    }

    int running() const { return running_; }
    std::size_t waiting() const { return waiting_.size(); }

  private:
    void release();

    const int limit_;
    QObject context_;  // continuations come back to the thread that made the limiter
    // Touched only on that thread.
    int running_ = 0;
    std::deque<std::function<void()>> waiting_;
};

void ReportScheduledFailure(const std::string& tag, std::exception_ptr error);

// The function as the schedulers run it: an error it throws, or a future it returns that fails, is
// logged and goes no further.
template <class F>
std::function<void()> Reporting(const std::string& tag, F function) {
    return [tag, function = std::move(function)]() mutable {
        try {
            if constexpr (IsFuture<std::invoke_result_t<F&>>::value) {
                auto pending = function();
                pending.then(UiContext(), [tag](decltype(pending) done) {
                    try {
                        done.waitForFinished();
                    } catch (...) {
                        ReportScheduledFailure(tag, std::current_exception());
                    }
                });
            } else {
                function();
            }
        } catch (...) {
            ReportScheduledFailure(tag, std::current_exception());
        }
    };
}

}  // namespace detail

// Runs `function(input)` on a background worker. The input is copied in and the result moved out;
// an error raised in the worker is raised again, as the same exception, by the future.
template <class F, class Input>
auto runInBackground(F function, Input input) -> QFuture<std::invoke_result_t<F&, Input&>> {
    using R = std::invoke_result_t<F&, Input&>;
    auto promise = detail::StartedPromise<R>();
    QFuture<R> result = promise->future();
    QThreadPool::globalInstance()->start(
        [promise, function = std::move(function), input = std::move(input)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    function(input);
                } else {
                    promise->addResult(function(input));
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
    return result;
}

// At most 16 tasks at once; the rest wait in order.
class TaskPool {
  public:
    static constexpr int kMaxTasks = 16;
    template <class T>
    QFuture<T> run(std::function<QFuture<T>()> task) {
        return limiter_.run<T>(std::move(task));
    }
    int running() const { return limiter_.running(); }

  private:
    detail::Limiter limiter_{kMaxTasks};
};

// Each task starts once every task scheduled before it has finished, whether it failed or not.
class SerialTaskScheduler {
  public:
    template <class T>
    QFuture<T> run(std::function<QFuture<T>()> task) {
        return limiter_.run<T>(std::move(task));
    }

  private:
    detail::Limiter limiter_{1};
};

// Runs `task` until `shouldRetry` of its result is false, at most `maxAttempts` times, `delay`
// apart; the last result is returned even when the test still says retry.
template <class T>
QFuture<T> retry(std::function<bool(const T&)> shouldRetry, std::function<QFuture<T>()> task,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(200), int maxAttempts = 3) {
    auto promise = detail::StartedPromise<T>();
    QFuture<T> result = promise->future();
    if (maxAttempts <= 0) {
        promise->setException(std::make_exception_ptr(
            TimeoutError("retry gave up after " + std::to_string(maxAttempts) + " attempts")));
        promise->finish();
        return result;
    }
    struct State {
        std::function<bool(const T&)> shouldRetry;
        std::function<QFuture<T>()> task;
        std::chrono::milliseconds delay;
        int maxAttempts;
        int attempt = 0;
        std::shared_ptr<QPromise<T>> promise;
        void next(std::shared_ptr<State> self) {
            ++attempt;
            std::optional<QFuture<T>> running = detail::Start(task, *promise);
            if (!running) return;
            running->then(detail::UiContext(), [self](QFuture<T> done) {
                try {
                    T value = done.result();
                    if (self->attempt < self->maxAttempts && self->shouldRetry(value)) {
                        QTimer::singleShot(self->delay, detail::UiContext(), [self] { self->next(self); });
                        return;
                    }
                    self->promise->addResult(std::move(value));
                } catch (...) {
                    self->promise->setException(std::current_exception());
                }
                self->promise->finish();
            });
        }
    };
    auto state = std::make_shared<State>(
        State{std::move(shouldRetry), std::move(task), delay, maxAttempts, 0, promise});
    state->next(state);
    return result;
}

// Tags name the work that a throttler or debouncer paces (FunctionTag names, or screen-local texts).
using Tag = std::string;
inline constexpr std::chrono::milliseconds kDefaultPacing{600};

class Throttler {
  public:
    // True when the tag is still throttled (nothing is done), false when the call was taken: with
    // `fire` the function runs now and the tag stays taken for `duration`, else it runs when
    // `duration` has passed. Errors of the function are logged, never raised.
    template <class F>
    bool call(const Tag& tag, F function, std::chrono::milliseconds duration = kDefaultPacing,
              bool fire = false) {
        return take(tag, detail::Reporting(tag, std::move(function)), duration, fire);
    }
    void cancel(const Tag& tag);
    bool isThrottled(const Tag& tag) const { return timers_.count(tag) != 0; }

  private:
    bool take(const Tag& tag, std::function<void()> run, std::chrono::milliseconds duration, bool fire);
    std::map<Tag, std::unique_ptr<QTimer>> timers_;  // UI thread only
};

class Debouncer {
  public:
    // Of a burst of calls with one tag only the last runs, `duration` after it. Bind the call's
    // arguments into the function. Errors of the function are logged, never raised.
    template <class F>
    void call(const Tag& tag, F function, std::chrono::milliseconds duration = kDefaultPacing) {
        schedule(tag, detail::Reporting(tag, std::move(function)), duration);
    }
    void cancel(const Tag& tag);
    bool isPending(const Tag& tag) const { return pending_.count(tag) != 0; }

  private:
    void schedule(const Tag& tag, std::function<void()> run, std::chrono::milliseconds duration);
    struct Pending {
        std::unique_ptr<QTimer> timer;
        std::function<void()> run;
    };
    std::map<Tag, Pending> pending_;  // UI thread only
};

// The app-wide instances.
Throttler& throttler();
Debouncer& debouncer();

// Every call into the core goes through here; it hands the result on unchanged.
template <class F>
auto handleWatch(F&& function) {
    return std::forward<F>(function)();
}

// One line per log, oldest first, each its text form ("Log(logLevel: LogLevel.info, ...)"),
// joined by line feeds with none after the last.
template <class Logs>
std::string encodeLogs(const Logs& logs) {
    std::string out;
    bool first = true;
    for (const auto& log : logs) {
        if (!first) out += '\n';
        first = false;
        out += log.toString();
    }
    return out;
}
template <class Logs>
QFuture<std::string> encodeLogsTask(Logs logs) {
    return runInBackground([](const Logs& l) { return encodeLogs(l); }, std::move(logs));
}

// The entries of the profiles, providers and scripts folders that no profile or script owns, in
// that scan order. Nothing is deleted.
std::vector<std::filesystem::path> shakeOrphanFiles(const std::filesystem::path& profilesPath,
                                                    const std::filesystem::path& providersRootPath,
                                                    const std::filesystem::path& scriptsDirPath,
                                                    const std::vector<std::int64_t>& profileIds,
                                                    const std::vector<std::int64_t>& scriptIds);
// The same on a background worker, with the folders of its own path service.
QFuture<std::vector<std::filesystem::path>> shakingProfileTask(std::vector<std::int64_t> profileIds,
                                                               std::vector<std::int64_t> scriptIds,
                                                               PlatformFolders folders = platformFolders());

}  // namespace app::common
