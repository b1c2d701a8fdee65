#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/time.h"

#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/component/resource/file.h"
#include "core/engine/component/resource/resource.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/component/updater/utils.h"
#include "core/engine/constant/path.h"
#include "core/engine/log/log.h"

namespace core::updater {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::atomic<bool> autoUpdateOn{false};
std::atomic<int> updateInterval{24};
std::atomic<int64_t> hourNanos{std::chrono::nanoseconds(std::chrono::hours(1)).count()};

std::mutex hookMu;  // guards hook
GeoUpdateHookFn hook;

std::atomic<bool> updating{false};

std::mutex registrationMu;  // guards registration
runtime::CancelFunc registration;

void CallHook(const std::string& kind, bool isUpdating, bool skipped, const Error& err) {
    GeoUpdateHookFn h;
    {
        std::lock_guard lock(hookMu);
        h = hook;
    }
    if (h) h(kind, isUpdating, skipped, err);
}

// One row of the table of databases.
struct Database {
    const char* kind;  // the hook's kind text
    const char* name;  // in messages
    std::string (*url)();
    std::string (*path)();
    // The check of the downloaded bytes; a message on failure.
    Error (*check)(const std::string& bytes, const std::string& path);
    void (*beforeWrite)();
    void (*afterWrite)();
    runtime::AsyncMutex* mutex;
};

// A MaxMind file opens from a path: the bytes are checked in a temporary file beside the target,
// which is removed again.
template <class Open>
Error CheckMaxMind(const std::string& bytes, const std::string& path, Open open) {
    std::string tmp = path + ".check";
    if (Error err = resource::safeWrite(tmp, bytes)) return err;
    Error err = open(tmp).Err();
    ::unlink(tmp.c_str());
    return err;
}

Error CheckMMDB(const std::string& bytes, const std::string& path) {
    return CheckMaxMind(bytes, path, [](const std::string& p) { return mmdb::OpenIP(p); });
}
Error CheckASN(const std::string& bytes, const std::string& path) {
    return CheckMaxMind(bytes, path, [](const std::string& p) { return mmdb::OpenASN(p); });
}
std::span<const uint8_t> Span(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
Error CheckGeoIP(const std::string& bytes, const std::string&) {
    auto loader = geodata::GetGeoDataLoader("standard");
    if (!loader) return loader.Err();
    return (*loader)->LoadIPByBytes(Span(bytes), "cn").Err();
}
Error CheckGeoSite(const std::string& bytes, const std::string&) {
    auto loader = geodata::GetGeoDataLoader("standard");
    if (!loader) return loader.Err();
    return (*loader)->LoadSiteByBytes(Span(bytes), "cn").Err();
}

// One run of each database at a time.
runtime::AsyncMutex& DatabaseMutex(size_t i) {
    static runtime::AsyncMutex mutexes[4];
    return mutexes[i];
}

const Database& MMDB() {
    static const Database d{"MMDB",
                            "MMDB",
                            [] { return geodata::GeoXUrls().Mmdb; },
                            [] { return constant::Path().MMDB(); },
                            CheckMMDB,
                            mmdb::ReloadIP,
                            mmdb::ReloadIP,
                            &DatabaseMutex(0)};
    return d;
}
const Database& ASN() {
    static const Database d{"ASN",
                            "ASN",
                            [] { return geodata::GeoXUrls().ASN; },
                            [] { return constant::Path().ASN(); },
                            CheckASN,
                            mmdb::ReloadASN,
                            mmdb::ReloadASN,
                            &DatabaseMutex(1)};
    return d;
}
const Database& GeoIP() {
    static const Database d{"GEOIP",
                            "GeoIP",
                            [] { return geodata::GeoXUrls().GeoIp; },
                            [] { return constant::Path().GeoIP(); },
                            CheckGeoIP,
                            [] {},
                            geodata::ClearGeoIPCache,
                            &DatabaseMutex(2)};
    return d;
}
const Database& GeoSite() {
    static const Database d{"GEOSITE",
                            "GeoSite",
                            [] { return geodata::GeoXUrls().GeoSite; },
                            [] { return constant::Path().GeoSite(); },
                            CheckGeoSite,
                            [] {},
                            geodata::ClearGeoSiteCache,
                            &DatabaseMutex(3)};
    return d;
}

Task<Error> updateOne(const Database& db) {
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(*db.mutex);
    const std::string kind = db.kind;
    CallHook(kind, true, false, {});
    bool skipped = false;
    Error err;
    const std::string path = db.path();
    resource::HTTPVehicle vehicle(db.url(), path, "", {}, std::chrono::seconds(90), 0);

    auto hashFile = [path] {
        auto f = resource::readFile(path);
        return f ? f->hash : utils::HashType();
    };
    utils::HashType oldHash = co_await runtime::Blocking(std::move(hashFile));
    auto read = co_await vehicle.Read(runtime::Context::Background(), oldHash);
    if (!read) {
        err = gofmt::Errorf("can't download %s database file: %w", db.name, read.Err());
    } else if (read->hash == oldHash) {
        // Unchanged: the file's times say it was checked now, so the next start does not see it as
        // stale.
        auto touch = [path] { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); };
        co_await runtime::Blocking(std::move(touch));
        skipped = true;
    } else if (read->content.empty()) {
        err = gofmt::Errorf("can't download %s database file: no data", db.name);
    } else {
        auto install = [&db, &path, bytes = std::move(read->content)]() -> Error {
            if (Error bad = db.check(bytes, path))
                return gofmt::Errorf("invalid %s database file: %s", db.name, bad);
            db.beforeWrite();
            Error saved = resource::safeWrite(path, bytes);
            db.afterWrite();
            if (saved) return gofmt::Errorf("can't save %s database file: %w", db.name, saved);
            return {};
        };
        err = co_await runtime::Blocking(std::move(install));
    }
    CallHook(kind, false, skipped, err);
    co_return err;
}

std::chrono::nanoseconds Hour() { return std::chrono::nanoseconds(hourNanos.load()); }

// Go's default text of a time: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string TimeText(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ns / 1000000000);
    long frac = static_cast<long>(ns % 1000000000);
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    struct tm tm {};
    localtime_r(&secs, &tm);
    char date[32], zone[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    strftime(zone, sizeof zone, "%z %Z", &tm);
    std::string out = date;
    if (frac != 0) {
        std::string f = gofmt::Sprintf("%09d", static_cast<int64_t>(frac));
        while (f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + " " + zone;
}

Result<std::chrono::system_clock::time_point> getUpdateTime() {
    const std::string paths[] = {constant::Path().GeoIP(), constant::Path().MMDB(), constant::Path().ASN(),
                                 constant::Path().GeoSite()};
    // MMDB and GeoIP share one remembered name, which the GeoIP list loader opens: looking the
    // country database up last must not leave the loader on it.
    if (geodata::GeodataMode()) constant::Path().GeoIP();
    Error last;
    for (const std::string& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            return std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        }
        last = PathError("stat", p, errno);
    }
    return last;
}

Task<void> autoUpdate(runtime::ContextPtr ctx) {
    const int interval = GeoUpdateInterval();
    if (interval <= 0) {
        log::Infoln("[GEO] Invalid update interval: %d", interval);
        co_return;
    }
    // A century at most: more hours than that would overflow the clock's nanoseconds.
    const auto period = Hour() * std::min(interval, 100 * 365 * 24);
    const auto start = std::chrono::steady_clock::now();
    auto getTime = [] { return getUpdateTime(); };
    auto last = co_await runtime::Blocking(std::move(getTime));
    if (!last) {
        log::Infoln("[GEO] Get GEO database update time error: %s", last.Err());
        co_return;
    }
    log::Infoln("[GEO] last update time %s", TimeText(*last));
    if (*last + std::chrono::duration_cast<std::chrono::system_clock::duration>(period) <
        std::chrono::system_clock::now()) {
        log::Infoln("[GEO] Database has not been updated for %v, update now",
                    std::chrono::nanoseconds(std::chrono::hours(interval)));
        if (Error err = co_await UpdateGeoDatabases()) {
            log::Infoln("[GEO] Failed to update GEO database: %s", err);
            co_return;
        }
    }
    // Ticks at start + k * period; ticks missed while an update ran are dropped, as a ticker does.
    auto next = start + period;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        while (next <= now) next += period;
        if (co_await runtime::Sleep(ctx, next - now)) {
            log::Infoln("[GEO] Geo updater stopped");
            co_return;
        }
        log::Infoln("[GEO] updating database every %d hours", interval);
        if (Error err = co_await UpdateGeoDatabases())
            log::Infoln("[GEO] Failed to update GEO database: %s", err);
    }
}

void cancelRegistration() {
    if (registration) registration();
    registration = nullptr;
}

}  // namespace

void SetGeoAutoUpdate(bool on) { autoUpdateOn.store(on); }
bool GeoAutoUpdate() { return autoUpdateOn.load(); }
void SetGeoUpdateInterval(int hours) { updateInterval.store(hours); }
int GeoUpdateInterval() { return updateInterval.load(); }
void SetGeoHourForTest(std::chrono::nanoseconds hour) { hourNanos.store(hour.count()); }

void SetGeoUpdateHook(GeoUpdateHookFn h) {
    std::lock_guard lock(hookMu);
    hook = std::move(h);
}

Task<Error> UpdateMMDB() { co_return co_await updateOne(MMDB()); }
Task<Error> UpdateASN() { co_return co_await updateOne(ASN()); }
Task<Error> UpdateGeoIp() { co_return co_await updateOne(GeoIP()); }
Task<Error> UpdateGeoSite() { co_return co_await updateOne(GeoSite()); }

Task<Error> UpdateGeoDatabases() {
    log::Infoln("[GEO] Start updating GEO database");
    if (updating.exchange(true)) co_return errors::New("GEO database is updating, skip");
    struct Clear {
        ~Clear() { updating.store(false); }
    } clear;
    log::Infoln("[GEO] Updating GEO database");

    std::vector<const Database*> dbs;
    if (geodata::GeoIpEnable()) dbs.push_back(geodata::GeodataMode() ? &GeoIP() : &MMDB());
    if (geodata::ASNEnable()) dbs.push_back(&ASN());
    if (geodata::GeoSiteEnable()) dbs.push_back(&GeoSite());
    if (dbs.empty()) co_return Error();

    runtime::Executor ex = co_await asio::this_coro::executor;
    auto results = std::make_shared<runtime::Chan<Error>>(ex, dbs.size());
    for (const Database* db : dbs) {
        auto one = [](const Database* d, std::shared_ptr<runtime::Chan<Error>> out) -> Task<void> {
            Error err = co_await updateOne(*d);
            out->try_send(boost::system::error_code(), std::move(err));
        };
        runtime::Spawn(ex, one(db, results));
    }
    Error first;
    for (size_t i = 0; i < dbs.size(); ++i) {
        auto [ec, err] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
        if (err && !first) first = err;
    }
    auto reclaim = [] { ::malloc_trim(0); };
    co_await runtime::Blocking(std::move(reclaim));
    if (first) {
        log::Infoln("[GEO] update GEO database error: %s", first);
        co_return first;
    }
    co_return Error();
}

void RegisterGeoUpdaterWithCancel() {
    std::lock_guard lock(registrationMu);
    cancelRegistration();
    const int interval = GeoUpdateInterval();
    if (interval <= 0) {
        log::Infoln("[GEO] Invalid update interval: %d", interval);
        return;
    }
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    registration = cancel;
    runtime::Spawn(autoUpdate(ctx));
}

void StopGeoUpdater() {
    std::lock_guard lock(registrationMu);
    cancelRegistration();
}

}  // namespace core::updater
