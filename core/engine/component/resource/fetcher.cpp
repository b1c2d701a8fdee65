#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/engine/common/fswatch/fswatch.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/resource/file.h"
#include "core/engine/component/resource/resource.h"
#include "core/engine/log/log.h"

namespace core::resource {

namespace {

constexpr auto kQuietDelay = std::chrono::milliseconds(100);

Duration BackoffMin(Duration interval) { return std::min<Duration>(interval, std::chrono::seconds(10)); }

int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// now - t; the zero time counts as unboundedly old, a time in the future as new.
Duration AgeOf(TimePoint t, TimePoint now) {
    if (t == TimePoint{}) return Duration::max();
    return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(now - t));
}

// A failed read of a content file gives no buffer; a read one (even empty) gives a buffer. Only the
// 304 to a conditional request gives the old hash without bytes.
bool HasBuffer(const ReadResult& r) {
    return !r.content.empty() || r.hash == utils::MakeHash(std::string_view());
}

}  // namespace

Fetcher::Fetcher(std::string name, Duration interval, VehiclePtr vehicle,
                 rules::bundle::BundleFile bundleFile, AnyParser parser, AnyUpdate onUpdate)
    : name_(std::move(name)),
      vehicle_(std::move(vehicle)),
      bundleFile_(std::move(bundleFile)),
      parser_(std::move(parser)),
      interval_(interval),
      onUpdate_(std::move(onUpdate)),
      backoff_(2.0, false, BackoffMin(interval), interval) {
    auto scope = runtime::WithCancel(runtime::Context::Background());
    ctx_ = std::move(scope.first);
    ctxCancel_ = std::move(scope.second);
}

Fetcher::~Fetcher() { Close(); }

TimePoint Fetcher::UpdatedAt() const {
    std::lock_guard lock(mu_);
    return updatedAt_;
}

void Fetcher::setUpdatedAt(TimePoint t) {
    std::lock_guard lock(mu_);
    updatedAt_ = t;
}

void Fetcher::Close() {
    ctxCancel_();
    std::unique_ptr<fswatch::Watcher> watcher;
    {
        std::lock_guard lock(mu_);
        watcher = std::move(watcher_);
    }
    // Joins the watcher's thread, which only ever posts to the loop, so this returns promptly.
    watcher.reset();
}

Task<Result<Loaded>> Fetcher::loadBuf(std::optional<std::string> buf, utils::HashType hash, bool updateFile,
                                      uint64_t ticket) {
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(loadBufMutex_);
    const TimePoint now = std::chrono::system_clock::now();
    bool same, stale;
    {
        std::lock_guard lock(mu_);
        if (ticket == 0) ticket = ++tickets_;
        // Two updates can fetch at once: one that began before the content now loaded brings
        // older bytes, which must not replace the newer ones.
        stale = ticket < loadedTicket_;
        same = hash == hash_;
        if (same && !stale) loadedTicket_ = ticket;
    }
    if (stale) co_return Loaded{{}, true};
    if (same) {
        if (updateFile) {
            // Marks the cache file as confirmed now; a failure only costs an early refresh later.
            auto touch = [path = vehicle_->Path()] { (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); };
            co_await runtime::Blocking(std::move(touch));
        }
        setUpdatedAt(now);
        backoff_.Reset();
        co_return Loaded{{}, true};
    }
    if (!buf) co_return Loaded{{}, true};

    auto parse = [this, &buf] { return parser_(*buf); };
    Result<std::any> parsed = co_await runtime::Blocking(std::move(parse));
    if (!parsed) {
        backoff_.AddAttempt();
        co_return parsed.Err();
    }
    backoff_.Reset();
    if (updateFile) {
        Error err = co_await vehicle_->Write(std::move(*buf));
        if (err) co_return err;
    }
    {
        std::lock_guard lock(mu_);
        updatedAt_ = now;
        hash_ = hash;
        loadedTicket_ = ticket;
    }
    if (onUpdate_) onUpdate_(*parsed);
    co_return Loaded{std::move(*parsed), false};
}

Task<Result<Loaded>> Fetcher::Update() {
    utils::HashType old;
    uint64_t ticket;
    {
        runtime::AsyncLockGuard guard = co_await runtime::Acquire(loadBufMutex_);
        std::lock_guard lock(mu_);
        old = hash_;
        ticket = ++tickets_;
    }
    Result<ReadResult> read = co_await vehicle_->Read(ctx_, old);
    if (!read) {
        backoff_.AddAttempt();
        co_return read.Err();
    }
    std::optional<std::string> buf;
    if (HasBuffer(*read)) buf = std::move(read->content);
    // Downloads go to the cache file; a file is never written back.
    co_return co_await loadBuf(std::move(buf), read->hash, vehicle_->Type() != resource::VehicleType::File, ticket);
}

Task<Result<Loaded>> Fetcher::SideUpdate(std::string buf) {
    auto hashIt = [&buf] { return utils::MakeHash(buf); };
    utils::HashType hash = co_await runtime::Blocking(std::move(hashIt));
    co_return co_await loadBuf(std::move(buf), hash, true);
}

Task<Result<Loaded>> Fetcher::Initial() {
    // A file that is missing or cannot be read is passed over like one that does not parse.
    auto readCache = [path = vehicle_->Path()]() -> std::optional<FileContent> {
        auto file = readFile(path);
        if (!file) return std::nullopt;
        return std::move(*file);
    };
    std::optional<FileContent> cached = co_await runtime::Blocking(std::move(readCache));
    if (cached) {
        Result<Loaded> loaded = co_await loadBuf(std::move(cached->bytes), cached->hash, false);
        setUpdatedAt(cached->modTime);
        if (loaded) {
            const bool force = AgeOf(cached->modTime, std::chrono::system_clock::now()) > interval_;
            if (Error err = startPullLoop(force)) co_return err;
            co_return loaded;
        }
    }

    if (bundleFile_) {
        auto open = [this]() -> Result<FileContent> {
            auto opened = bundleFile_();
            if (!opened) return opened.Err();
            rules::bundle::FilePtr file = std::move(*opened);
            FileContent out;
            // What was read is used even when reading stopped early.
            std::vector<uint8_t> chunk(64 * 1024);
            for (;;) {
                Result<size_t> n = file->Read(chunk);
                if (!n) break;
                out.bytes.append(reinterpret_cast<const char*>(chunk.data()), *n);
            }
            out.modTime = file->Stat().ModTime;
            (void)file->Close();
            out.hash = utils::MakeHash(out.bytes);
            return out;
        };
        Result<FileContent> copy = co_await runtime::Blocking(std::move(open));
        if (!copy) {
            log::Warnln("[Provider] %s read bundle file error: %s", name_, copy.Err().Message());
        } else {
            const TimePoint modTime = copy->modTime;
            Result<Loaded> loaded = co_await loadBuf(std::move(copy->bytes), copy->hash, true);
            setUpdatedAt(modTime);
            if (loaded) {
                log::Infoln("[Provider] %s extract successful from bundle file", name_);
                const bool force = AgeOf(modTime, std::chrono::system_clock::now()) > interval_;
                if (Error err = startPullLoop(force)) co_return err;
                co_return loaded;
            }
            log::Warnln("[Provider] %s read bundle file error: %s", name_, loaded.Err().Message());
        }
    }

    Result<Loaded> updated = co_await Update();
    // A first download that failed is still retried on schedule.
    if (Error err = startPullLoop(false)) co_return err;
    co_return updated;
}

Error Fetcher::startPullLoop(bool force) {
    home_ = &runtime::HomeLoop();
    if (vehicle_->Type() != resource::VehicleType::File) {
        if (interval_ > Duration::zero()) runtime::SpawnOn(*home_, pullLoop(shared_from_this(), force));
        return {};
    }
    std::weak_ptr<Fetcher> weak = weak_from_this();
    auto watcher = fswatch::Watcher::Start({vehicle_->Path()}, [weak](const std::string&) {
        if (auto self = weak.lock()) self->fileChanged();
    });
    if (!watcher) return watcher.Err();
    std::lock_guard lock(mu_);
    watcher_ = std::move(*watcher);
    return {};
}

Task<void> Fetcher::pullLoop(std::shared_ptr<Fetcher> self, bool force) {
    const Duration age = AgeOf(self->UpdatedAt(), std::chrono::system_clock::now());
    if (force) {
        log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
        co_await self->updateWithLog();
    }
    // After a forced refresh (or without any content yet) this is not positive: the first timed
    // refresh follows at once.
    Duration wait =
        age == Duration::max() ? Duration::min() : std::min(self->interval_, self->interval_ - age);
    if (self->backoff_.Attempt() > 0)
        wait = std::min(wait, self->backoff_.ForAttempt(self->backoff_.Attempt()));
    for (;;) {
        if (Error err = co_await runtime::Sleep(self->ctx_, std::max(wait, Duration::zero()))) co_return;
        co_await self->updateWithLog();
        wait = self->interval_;
        if (self->backoff_.Attempt() > 0)
            wait = std::min(wait, self->backoff_.ForAttempt(self->backoff_.Attempt()));
    }
}

Task<void> Fetcher::updateWithLog() {
    Result<Loaded> r = co_await Update();
    if (!r) {
        log::Warnln("[Provider] %s pull error: %s", name_, r.Err().Message());
    } else if (r->same) {
        log::Debugln("[Provider] %s's content doesn't change", name_);
    } else {
        log::Infoln("[Provider] %s's content update", name_);
    }
}

// On the watcher's thread: the reload runs on the fetcher's loop once the file has been quiet.
void Fetcher::fileChanged() {
    lastChange_.store(SteadyNanos());
    if (reloadPending_.exchange(true)) return;
    runtime::SpawnOn(*home_, reloadWhenQuiet(shared_from_this()));
}

Task<void> Fetcher::reloadWhenQuiet(std::shared_ptr<Fetcher> self) {
    for (;;) {
        const int64_t due = self->lastChange_.load() + std::chrono::nanoseconds(kQuietDelay).count();
        const int64_t now = SteadyNanos();
        if (now >= due) break;
        if (Error err = co_await runtime::Sleep(self->ctx_, std::chrono::nanoseconds(due - now))) {
            self->reloadPending_.store(false);
            co_return;
        }
    }
    // A change from here on schedules a reload of its own.
    self->reloadPending_.store(false);
    co_await self->updateWithLog();
}

}  // namespace core::resource
