/*
 * Holds the geodata settings, brings the database files into the home directory and turns codes
 * such as "cn@ads" or "!cn" into matchers. The Init functions each take their database's lock and
 * run initOne, which downloads, checks and replaces the file. Checking a .dat file means loading
 * its CN list through LoadGeoSiteMatcher or LoadGeoIPMatcher, so it uses the same caches as normal
 * lookups. The Cached functions only look into those caches and leave a missing matcher to the
 * blocking pool, returning null meanwhile. After a file changes, the caches must be cleared before
 * lookups see it.
 */
#include "core/engine/component/geodata/init.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/geodata/load_cache.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path.h"
#include "core/engine/log/log.h"

namespace core::geodata {

namespace {

// The accessors copy values in and out under mu, so no caller keeps a reference into this struct
// or holds the lock while loading.
struct settings {
    std::mutex mu;  // guards every field
    bool geodataMode = false;
    std::string loaderName = "memconservative";
    std::string siteMatcher = "succinct";
    GeoXUrl urls;
};
// The package's state is never destroyed: a refill on the blocking pool may still run at exit.
settings& state() {
    static settings& s = *new settings;
    return s;
}

// The verified marks, each written under its database's initialisation lock.
bool geoSiteVerified = false;
int geoIpVerifiedState = 0;  // 0 nothing, 1 GeoIP.dat, 2 the MaxMind country file
bool asnVerified = false;

// Set when an Init function is entered and not taken back when it fails. They are atomic so that
// they can be read without waiting for a download under the lock.
std::atomic<bool> geoSiteEnable{false};
std::atomic<bool> geoIpEnable{false};
std::atomic<bool> asnEnable{false};

// One lock per database lets different files download side by side, while a second caller for the
// same file waits and then finds the work done.
std::mutex geoSiteMu, geoIpMu, asnMu;

// Keyed by the bare list name, so cn, cn@cn and cn@!cn are all filtered from one decoded list.
detail::loadCache<DomainList>& domainLists() {
    static detail::loadCache<DomainList>& c = *new detail::loadCache<DomainList>;
    return c;
}
// Keyed by matcherName, which leaves out the negation: "cn" and "!cn" share an entry.
detail::loadCache<DomainMatcherPtr>& siteMatchers() {
    static detail::loadCache<DomainMatcherPtr>& c = *new detail::loadCache<DomainMatcherPtr>;
    return c;
}
detail::loadCache<IPMatcherPtr>& ipMatchers() {
    static detail::loadCache<IPMatcherPtr>& c = *new detail::loadCache<IPMatcherPtr>;
    return c;
}

constexpr std::chrono::seconds kDownloadTimeout{90};

// The strings are taken by value so that the coroutine frame owns them while it is suspended. Each
// way out calls cancel, and closes the body first once there is one.
runtime::Task<Result<void>> download(std::string url, std::string path) {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kDownloadTimeout);
    auto resp = co_await http::HttpRequest(ctx, url, "GET", {}, std::nullopt);
    if (!resp) {
        cancel();
        co_return resp.Err();
    }
    auto body = (*resp)->Body;
    // An error page is never the database.
    if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) {
        body->Close();
        cancel();
        co_return errors::New((*resp)->Status);
    }
    // O_TRUNC drops what an interrupted download may have left under this name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // errno is read first, since closing the body could change it.
        Error err = errors::FromErrno(errno);
        body->Close();
        cancel();
        co_return errors::Wrap("open " + path + ": " + err.Message(), err);
    }
    std::vector<uint8_t> buf(64 * 1024);
    Error failed;
    for (;;) {
        // The bytes are handled before the error because a read may return both, and the last
        // block would be lost if the end of file were tested first.
        net::IoResult r = co_await body->Read(buf);
        if (r.n > 0) {
            // Named, not a temporary inside co_await (GCC 12).
            auto writeAll = [fd, p = buf.data(), n = r.n]() -> Error {
                // A write may take only part of the data: of 100 bytes the first call may store
                // 60, and the loop then goes on with the other 40.
                size_t done = 0;
                while (done < n) {
                    ssize_t w = ::write(fd, p + done, n - done);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return errors::FromErrno(errno);
                    }
                    done += static_cast<size_t>(w);
                }
                return {};
            };
            // The lambda points into buf, so the write has to be awaited before the next Read
            // fills the buffer again.
            failed = co_await runtime::Blocking(writeAll);
            if (failed) break;
        }
        if (errors::Is(r.err, errors::ErrEOF)) break;
        if (r.err) {
            failed = r.err;
            break;
        }
    }
    ::close(fd);
    body->Close();
    cancel();
    co_return failed;
}

// Checks a downloaded file before it takes the database's place; null takes it as it is.
using fileCheck = std::function<Error(const std::string& path)>;

// GETs url into a file beside path and moves it there once the status and the check passed, so a
// failed or bad download leaves no file behind. The request is a task of the loops and this thread
// waits for it, so it is never called from a loop.
Error downloadToPath(const std::string& url, const std::string& path, const fileCheck& check) {
    if (runtime::CurrentLoop() != nullptr) return errors::New("geodata download cannot wait on a loop");
    const std::string part = path + ".download";
    Error err = runtime::RunSync(download(url, part)).Err();
    if (!err && check) err = check(part);
    // The temporary file lies in the same directory, so the rename stays within it and replaces
    // the target in one step: a reader opens the old file or the complete new one.
    if (!err && ::rename(part.c_str(), path.c_str()) != 0) {
        Error e = errors::FromErrno(errno);
        err = errors::Wrap("rename " + part + " " + path + ": " + e.Message(), e);
    }
    if (err) ::unlink(part.c_str());
    return err;
}

Error checkMaxMind(const std::string& path) {
    if (auto r = mmdb::OpenIP(path); !r) return r.Err();
    return {};
}

std::string trimSpace(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool exists(const std::string& path) {
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined counts as missing and
    // leads to a download.
    return std::filesystem::exists(path, ec);
}

Error removeFile(const std::string& path) {
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        Error err = errors::FromErrno(errno);
        return errors::Wrap("remove " + path + ": " + err.Message(), err);
    }
    return {};
}

// The family's model: download when missing, check when not yet verified, replace once when
// invalid. texts: the kind's messages.
struct initTexts {
    // The three error texts are formats with one %s for the cause. invalid is such a format only
    // when invalidHasError is set; missing and finished are logged as they stand.
    const char* missing;
    const char* downloadError;
    const char* finished;  // may be null
    const char* invalid;
    bool invalidHasError;
    const char* removeError;
    const char* secondDownloadError;
};

// The caller holds the database's lock, which guards the mark that the callbacks read and write.
// checkNeeded is asked after afterDownload, so a callback that resets the mark gets a fresh file
// checked in the same call.
Error initOne(const initTexts& t, const std::string& path, const std::string& url,
              const std::function<bool()>& checkNeeded, const std::function<void()>& afterDownload,
              const std::function<Error()>& check, const std::function<void()>& verified,
              const fileCheck& checkDownload = nullptr) {
    if (!exists(path)) {
        log::Infoln("%s", t.missing);
        if (Error err = downloadToPath(url, path, checkDownload))
            return gofmt::Errorf(t.downloadError, err.Message());
        if (t.finished) log::Infoln("%s", t.finished);
        afterDownload();
    }
    if (checkNeeded()) {
        if (Error err = check()) {
            if (t.invalidHasError) {
                log::Warnln(t.invalid, err.Message());
            } else {
                log::Warnln("%s", t.invalid);
            }
            // The invalid file goes before its replacement is fetched. If that download fails, no
            // file is left, and the next call begins with the missing-file branch.
            if (Error rm = removeFile(path)) return gofmt::Errorf(t.removeError, rm.Message());
            if (Error e2 = downloadToPath(url, path, checkDownload))
                return gofmt::Errorf(t.secondDownloadError, e2.Message());
        }
        // Every failure returns before this point, so the mark stays unset and a later call tries
        // again.
        verified();
    }
    return {};
}

std::string loaderName() {
    std::lock_guard lock(state().mu);
    return state().loaderName;
}

}  // namespace

bool GeodataMode() {
    std::lock_guard lock(state().mu);
    return state().geodataMode;
}
void SetGeodataMode(bool on) {
    std::lock_guard lock(state().mu);
    state().geodataMode = on;
}
std::string LoaderName() { return loaderName(); }
// An unknown name is accepted here and fails at the next load, in GetGeoDataLoader.
void SetLoader(std::string_view name) {
    std::lock_guard lock(state().mu);
    state().loaderName = name == "memc" ? "memconservative" : std::string(name);
}
std::string SiteMatcherName() {
    std::lock_guard lock(state().mu);
    return state().siteMatcher;
}
// Any name other than "mph" and "hybrid" selects succinct. Matchers already cached keep the kind
// they were built with until ClearGeoSiteCache.
void SetSiteMatcher(std::string_view name) {
    std::lock_guard lock(state().mu);
    state().siteMatcher = name == "mph" || name == "hybrid" ? "mph" : "succinct";
}
GeoXUrl GeoXUrls() {
    std::lock_guard lock(state().mu);
    return state().urls;
}
void SetGeoXUrls(GeoXUrl urls) {
    std::lock_guard lock(state().mu);
    state().urls = std::move(urls);
}

bool GeoSiteEnable() { return geoSiteEnable.load(); }
bool GeoIpEnable() { return geoIpEnable.load(); }
bool ASNEnable() { return asnEnable.load(); }

Error InitGeoSite() {
    geoSiteEnable.store(true);
    std::lock_guard lock(geoSiteMu);
    static const initTexts t{"Can't find GeoSite.dat, start download",
                             "can't download GeoSite.dat: %s",
                             "Download GeoSite.dat finish",
                             "GeoSite.dat invalid, remove and download: %s",
                             true,
                             "can't remove invalid GeoSite.dat: %s",
                             "can't download GeoSite.dat: %s"};
    return initOne(
        t, constant::Path().GeoSite(), GeoXUrls().GeoSite, [] { return !geoSiteVerified; },
        [] { geoSiteVerified = false; }, [] { return Verify(constant::Path().GeoSiteName()); },
        [] { geoSiteVerified = true; });
}

Error InitGeoIP() {
    geoIpEnable.store(true);
    std::lock_guard lock(geoIpMu);
    if (GeodataMode()) {
        static const initTexts t{"Can't find GeoIP.dat, start download",
                                 "can't download GeoIP.dat: %s",
                                 "Download GeoIP.dat finish",
                                 "GeoIP.dat invalid, remove and download: %s",
                                 true,
                                 "can't remove invalid GeoIP.dat: %s",
                                 "can't download GeoIP.dat: %s"};
        return initOne(
            t, constant::Path().GeoIP(), GeoXUrls().GeoIp, [] { return geoIpVerifiedState != 1; },
            [] { geoIpVerifiedState = 0; }, [] { return Verify(constant::Path().GeoIPName()); },
            [] { geoIpVerifiedState = 1; });
    }
    static const initTexts t{"Can't find MMDB, start download",
                             "can't download MMDB: %s",
                             nullptr,
                             "MMDB invalid, remove and download",
                             false,
                             "can't remove invalid MMDB: %s",
                             "can't download MMDB: %s"};
    const std::string path = constant::Path().MMDB();
    // An existing file is tested with mmdb::Verify, a downloaded one with checkMaxMind before it
    // reaches path. The empty callback leaves the state alone, so with state 2 a file fetched
    // again is not verified a second time.
    return initOne(
        t, path, GeoXUrls().Mmdb, [] { return geoIpVerifiedState != 2; }, [] {},
        [path] { return mmdb::Verify(path) ? Error() : errors::New("invalid"); },
        [] { geoIpVerifiedState = 2; }, checkMaxMind);
}

Error InitASN() {
    asnEnable.store(true);
    std::lock_guard lock(asnMu);
    static const initTexts t{"Can't find ASN.mmdb, start download",
                             "can't download ASN.mmdb: %s",
                             "Download ASN.mmdb finish",
                             "ASN invalid, remove and download",
                             false,
                             "can't remove invalid ASN: %s",
                             "can't download ASN: %s"};
    const std::string path = constant::Path().ASN();
    return initOne(
        t, path, GeoXUrls().ASN, [] { return !asnVerified; }, [] { asnVerified = false; },
        [path] { return mmdb::Verify(path) ? Error() : errors::New("invalid"); }, [] { asnVerified = true; },
        checkMaxMind);
}

// A .dat file passes when a matcher can be built from its CN list, so a readable file that holds
// only "us" is refused.
Error Verify(std::string_view name) {
    if (name == constant::Path().GeoSiteName()) return LoadGeoSiteMatcher("CN").Err();
    if (name == constant::Path().GeoIPName()) return LoadGeoIPMatcher("CN").Err();
    return errors::New("not support name");
}

namespace {

// The parts of a GeoSite code.
struct siteCode {
    // For "!cn@ads" these are true, "cn", the attribute ads and "cn@ads". The last is the cache
    // key and does not show the negation.
    bool negate = false;
    std::string listName;
    router::AttributeList attrs;
    std::string matcherName;
};

// Splits a code into its parts: "!CN@Ads@ !cn" gives negate, the list "cn" and the attributes
// "ads" and "!cn", with the matcher name "cn@ads,!cn". Attribute order and repeats are kept, so
// "cn@a@b" and "cn@b@a" are cached apart.
Result<siteCode> parseSiteCode(std::string_view code) {
    siteCode c;
    if (code.empty() || code == "!") return errors::New("country code could not be empty");
    if (code.front() == '!') {
        c.negate = true;
        code.remove_prefix(1);
    }
    const std::string lower = textcase::ToLower(code);
    // rest is a view into lower, which must stay unchanged while the loop runs.
    std::string_view rest = lower;
    size_t at = rest.find('@');
    c.listName = trimSpace(rest.substr(0, at));
    while (at != std::string_view::npos) {
        rest = rest.substr(at + 1);
        at = rest.find('@');
        std::string attr = textcase::ToLower(trimSpace(rest.substr(0, at)));
        if (!attr.empty()) c.attrs.matcher.push_back({std::move(attr)});
    }
    if (c.listName.empty()) return gofmt::Errorf("empty listname in rule: %s", lower);
    c.matcherName = c.listName;
    if (!c.attrs.IsEmpty()) c.matcherName += "@" + c.attrs.String();
    return c;
}

Result<DomainMatcherPtr> buildSiteMatcher(const siteCode& c, bool hasAt, std::string_view lower) {
    log::Infoln("Load GeoSite rule: %s", c.matcherName);
    auto list = domainLists().Do(c.listName, [&]() -> Result<DomainList> {
        auto loader = GetGeoDataLoader(loaderName());
        if (!loader) return loader.Err();
        return (*loader)->LoadGeoSite(c.listName);
    });
    if (!list.res) return list.res.Err();
    // Points at the shared list or at filtered, so the unfiltered case copies nothing. filtered is
    // declared outside the branch because it must live until the group is built.
    const std::vector<router::Domain>* domains = list.res->get();
    std::vector<router::Domain> filtered;
    if (!c.attrs.IsEmpty()) {
        for (const auto& d : *domains) {
            if (c.attrs.Match(d)) filtered.push_back(d);
        }
        if (filtered.empty()) log::Warnln("attribute match no rule: geosite: %s", lower);
        domains = &filtered;
    } else if (hasAt) {
        log::Warnln("empty attribute list: %s", lower);
    }
    if (SiteMatcherName() == "mph") return router::NewMphMatcherGroup(*domains);
    return router::NewSuccinctMatcherGroup(*domains);
}

std::string withoutBang(std::string_view code) {
    if (!code.empty() && code.front() == '!') code.remove_prefix(1);
    return textcase::ToLower(code);
}

}  // namespace

// The cache holds the plain matcher, and the negation is wrapped around it at each call.
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code) {
    auto c = parseSiteCode(code);
    if (!c) return c.Err();
    const std::string lower = withoutBang(code);
    const bool hasAt = lower.find('@') != std::string::npos;
    auto m = siteMatchers().Do(c->matcherName, [&] { return buildSiteMatcher(*c, hasAt, lower); });
    if (!m.res) return m.res.Err();
    return c->negate ? router::NewNotDomainMatcher(*m.res) : *m.res;
}

Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
    if (code.empty()) return errors::New("country code could not be empty");
    const bool negate = code.front() == '!';
    const std::string country = withoutBang(code);
    // There is no separate list cache as for GeoSite: a country has no attributes, so one list
    // gives one matcher.
    auto m = ipMatchers().Do(country, [&]() -> Result<IPMatcherPtr> {
        log::Infoln("Load GeoIP rule: %s", country);
        auto loader = GetGeoDataLoader(loaderName());
        if (!loader) return loader.Err();
        auto cidrs = (*loader)->LoadGeoIP(country);
        if (!cidrs) return cidrs.Err();
        return router::NewGeoIPMatcher(**cidrs);
    });
    if (!m.res) {
        if (!m.shared) log::Warnln("Load GeoIP rule: %s", country);
        return m.res.Err();
    }
    return negate ? router::NewNotIPMatcher(*m.res) : *m.res;
}

namespace {

// Starts one load of the key on the blocking pool unless one is already pending, so that a burst
// of matches during a refill does not fill the pool with waiting loads.
void refill(const std::string& key, std::function<void()> load) {
    static std::mutex& mu = *new std::mutex;  // guards pending
    static std::unordered_set<std::string>& pending = *new std::unordered_set<std::string>;
    {
        std::lock_guard lock(mu);
        // insert reports false for a key already waiting. The key is erased only after load
        // returns, so requests made during the load are dropped, and one after a failed load
        // starts another.
        if (!pending.insert(key).second) return;
    }
    boost::asio::post(runtime::BlockingPool(), [key, load = std::move(load)] {
        load();
        std::lock_guard lock(mu);
        pending.erase(key);
    });
}

}  // namespace

// Null means either a malformed code or a matcher not loaded yet; in the second case the load has
// been requested and a later call can find it.
DomainMatcherPtr CachedGeoSiteMatcher(std::string_view code) {
    auto c = parseSiteCode(code);
    if (!c) return nullptr;
    if (auto m = siteMatchers().Peek(c->matcherName)) return c->negate ? router::NewNotDomainMatcher(*m) : *m;
    // The task may run after the caller's string is gone, so it keeps its own copy. The "site:"
    // prefix keeps this key apart from an "ip:" key of the same name.
    refill("site:" + c->matcherName, [code = std::string(code)] { (void)LoadGeoSiteMatcher(code); });
    return nullptr;
}

IPMatcherPtr CachedGeoIPMatcher(std::string_view code) {
    if (code.empty()) return nullptr;
    const std::string country = withoutBang(code);
    if (auto m = ipMatchers().Peek(country)) return code.front() == '!' ? router::NewNotIPMatcher(*m) : *m;
    refill("ip:" + country, [code = std::string(code)] { (void)LoadGeoIPMatcher(code); });
    return nullptr;
}

// Both have to go: kept matchers would still answer from the old file, and kept lists would be
// used to build new matchers from it.
void ClearGeoSiteCache() {
    domainLists().Reset();
    siteMatchers().Reset();
}

void ClearGeoIPCache() { ipMatchers().Reset(); }

}  // namespace core::geodata
