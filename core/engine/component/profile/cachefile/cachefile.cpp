/*
 * Keeps state across runs in a bucketed key-value store: group selections, ETag records,
 * subscription info, stored payloads and fake-IP mappings. Most setters log a failed write instead
 * of returning it, and getters turn a failed read into an absent value. openStore checks the file
 * under a lock, replaces it if it is damaged and hands the lock to the store. Cache opens one
 * instance for the process, which StartOpenAhead and CacheAsync share. If opening fails, that
 * instance has a null store, so every method must cope with one.
 */
#include "core/engine/component/profile/cachefile/cachefile.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/profile/cachefile/store.h"
#include "core/engine/component/profile/profile.h"
#include "core/engine/constant/path.h"
#include "core/engine/log/log.h"

namespace core::cachefile {

namespace {

// Given to each lock attempt. An opening makes one attempt, or two when the file has to be
// replaced.
constexpr auto kLockWait = std::chrono::seconds(1);

std::string_view text(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The key is the raw address bytes, not text, and an invalid address gives an empty key. The view
// points into ip, which must outlive it.
std::string_view ipKey(const netip::Addr& ip) {
    return {reinterpret_cast<const char*>(ip.Data()), ip.IsValid() ? ip.Size() : 0};
}

// Any name other than "fakeip6" selects the kFakeIP bucket.
Bucket fakeIPBucket(const std::string& name) { return name == "fakeip6" ? kFakeIP6 : kFakeIP; }

}  // namespace

CacheFile::CacheFile(std::unique_ptr<Store> db) : DB(std::move(db)) {}
CacheFile::~CacheFile() = default;

namespace {

// Runs one write and logs its failure.
void write(Store* db, std::function<Error(Txn&)> fn) {
    if (!db) return;
    if (Error err = db->Batch(std::move(fn))) {
        log::Warnln("[CacheFile] write cache to %s failed: %s", db->Path(), err.Message());
    }
}

// The value under key, or nothing (also when the read fails).
std::optional<std::string> read(Store* db, Bucket b, std::string_view key) {
    if (!db) return std::nullopt;
    std::optional<std::string> out;
    (void)db->View([&](Txn& t) -> Error {
        // Two levels: the Result fails when the read fails, while an empty optional inside it
        // means the key is absent.
        Result<std::optional<std::string>> v = t.Get(b, key);
        if (!v) return v.Err();
        out = std::move(*v);
        return {};
    });
    return out;
}

}  // namespace

// Does nothing while storing selections is switched off; what was saved earlier stays in the file.
void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
    if (!profile::StoreSelected.load()) return;
    write(DB.get(), [&](Txn& t) { return t.Put(kSelected, group, selected); });
}

// No value means that storing is off or no store is open. An open store without selections gives
// an empty map, and a walk that fails midway gives what was gathered until then.
std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
    if (!profile::StoreSelected.load() || !DB) return std::nullopt;
    std::map<std::string, std::string> out;
    (void)DB->View([&](Txn& t) {
        return t.ForEach(kSelected, [&](std::string_view k, std::string_view v) {
            out.emplace(k, v);
            return true;
        });
    });
    return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& etagWithHash) {
    // Held in a local because text() only makes a view, which must stay valid until the write is
    // done.
    std::vector<uint8_t> value = EncodeEtagWithHash(etagWithHash);
    write(DB.get(), [&](Txn& t) { return t.Put(kETag, url, text(value)); });
}

// A missing, unreadable or undecodable record gives an empty EtagWithHash, so callers can't tell
// these cases apart.
EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
    std::optional<std::string> v = read(DB.get(), kETag, url);
    if (!v) return {};
    Result<EtagWithHash> rec = DecodeEtagWithHash(bytes(*v));
    return rec ? *rec : EtagWithHash{};
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view userInfo) {
    write(DB.get(), [&](Txn& t) { return t.Put(kSubscriptionInfo, name, userInfo); });
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
    return read(DB.get(), kSubscriptionInfo, name).value_or("");
}

// Stores data under key and evicts the oldest other records until it fits. Oversized keys and
// payloads are refused before the transaction, so they evict nothing. The scan, the deletions and
// the final Put share one Batch call.
void CacheFile::SetStorage(std::string_view key, std::span<const uint8_t> data) {
    if (!DB) return;
    if (key.size() > kStorageMaxKeySize) {
        log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", key, kStorageMaxKeySize);
        return;
    }
    if (data.size() > kStorageMaxPayload) {
        log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key, kStorageMaxPayload);
        return;
    }
    // The encoded record carries the time of writing, by which later calls choose what to evict.
    std::vector<uint8_t> value =
        EncodeStorageData({{data.begin(), data.end()}, std::chrono::system_clock::now()});
    write(DB.get(), [&](Txn& t) -> Error {
        struct entry {
            std::string key;
            TimePoint time;
            size_t size;
        };
        // Keys are gathered during the walk and deleted after it, so the bucket isn't changed
        // while it is being iterated.
        std::vector<std::string> corrupted;
        std::vector<entry> entries;
        size_t total = 0;
        Error err = t.ForEach(kStorage, [&](std::string_view k, std::string_view v) {
            Result<StorageData> rec = DecodeStorageData(bytes(v));
            if (!rec) {
                log::Warnln("[CacheFile] drop corrupted storage entry %s: %s", k, rec.Err().Message());
                corrupted.emplace_back(k);
            } else if (k != key) {
                // The record being replaced is left out of the totals, so rewriting a key doesn't
                // count its old payload against the limits. Sizes are those of the payload,
                // without key or encoding.
                total += rec->Data.size();
                entries.push_back({std::string(k), rec->Time, rec->Data.size()});
            }
            return true;
        });
        if (err) return err;
        for (const std::string& k : corrupted) {
            if (Error e = t.Delete(kStorage, k)) return e;
        }
        // Oldest first; equal times fall back to the key, which keeps the order of eviction fixed.
        std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
            return a.time != b.time ? a.time < b.time : a.key < b.key;
        });
        size_t count = entries.size();
        // Suppose the byte limit were 100, the others held 50, 30 and 15 from oldest to newest,
        // and 20 came in: 20 + 95 is too much, so the 50 goes, and 20 + 45 fits. The record test
        // uses >= to keep one place free for the new record.
        for (auto it = entries.begin();
             it != entries.end() && (data.size() + total > kStorageMaxTotal || count >= kStorageMaxRecords);
             ++it) {
            if (Error e = t.Delete(kStorage, it->key)) return e;
            log::Infoln("[CacheFile] evict storage entry %s to make room for %s", it->key, key);
            --count;
            total -= it->size;
        }
        return t.Put(kStorage, key, text(value));
    });
}

// Unlike the shared read helper, this logs a failed read. A missing key returns no value without a
// log line.
std::optional<std::vector<uint8_t>> CacheFile::GetStorage(std::string_view key) {
    if (!DB) return std::nullopt;
    std::optional<std::string> v;
    Error err = DB->View([&](Txn& t) -> Error {
        Result<std::optional<std::string>> r = t.Get(kStorage, key);
        if (!r) return r.Err();
        v = std::move(*r);
        return {};
    });
    if (err) {
        log::Warnln("[CacheFile] read cache for key %s failed: %s", key, err.Message());
        return std::nullopt;
    }
    if (!v) return std::nullopt;
    Result<StorageData> rec = DecodeStorageData(bytes(*v));
    // An undecodable record is deleted, so the next call finds it absent. The read transaction has
    // ended by now, so the deletion doesn't run inside it.
    if (!rec) {
        log::Warnln("[CacheFile] read cache for key %s failed: %s", key, rec.Err().Message());
        DeleteStorage(key);
        return std::nullopt;
    }
    return std::move(rec->Data);
}

void CacheFile::DeleteStorage(std::string_view key) {
    if (!DB) return;
    if (Error err = DB->Batch([&](Txn& t) { return t.Delete(kStorage, key); })) {
        log::Warnln("[CacheFile] delete cache from %s failed: %s", DB->Path(), err.Message());
    }
}

Error CacheFile::Close() {
    if (!DB) return {};
    // The store pointer is kept after closing, so the null checks elsewhere don't detect a closed
    // cache.
    return DB->Close();
}

std::optional<netip::Addr> FakeIpStore::GetByHost(std::string_view host) const {
    std::optional<std::string> v = read(cache_->DB.get(), fakeIPBucket(bucketName_), host);
    // An address takes 4 or 16 bytes; a value of any other length is treated as no mapping.
    if (!v || (v->size() != 4 && v->size() != 16)) return std::nullopt;
    return netip::Addr::FromSlice(reinterpret_cast<const uint8_t*>(v->data()), v->size());
}

void FakeIpStore::PutByHost(std::string_view host, const netip::Addr& ip) const {
    write(cache_->DB.get(), [&](Txn& t) { return t.Put(fakeIPBucket(bucketName_), host, ipKey(ip)); });
}

std::optional<std::string> FakeIpStore::GetByIP(const netip::Addr& ip) const {
    return read(cache_->DB.get(), fakeIPBucket(bucketName_), ipKey(ip));
}

// The reverse of PutByHost, in the same bucket. Each writes one direction only, so a full mapping
// takes both calls.
void FakeIpStore::PutByIP(const netip::Addr& ip, std::string_view host) const {
    write(cache_->DB.get(), [&](Txn& t) { return t.Put(fakeIPBucket(bucketName_), ipKey(ip), host); });
}

void FakeIpStore::DelByIP(const netip::Addr& ip) const {
    Bucket b = fakeIPBucket(bucketName_);
    write(cache_->DB.get(), [&](Txn& t) -> Error {
        // The host has to be read before the address record is deleted, since it is the key of the
        // opposite record.
        Result<std::optional<std::string>> host = t.Get(b, ipKey(ip));
        if (!host) return host.Err();
        Error err = t.Delete(b, ipKey(ip));
        if (*host && !(*host)->empty()) err = t.Delete(b, **host);
        return err;
    });
}

// Clears the bucket this store uses and leaves the other address family alone. Unlike the setters
// it returns the error to the caller; without a store it succeeds.
Error FakeIpStore::FlushFakeIP() const {
    Store* db = cache_->DB.get();
    if (!db) return {};
    Bucket b = fakeIPBucket(bucketName_);
    return db->Batch([b](Txn& t) { return t.Clear(b); });
}

namespace {

// The lines of a repair at opening. A repair changed the user's data and must not go unseen: when
// the level in force hides a line (a profile at "error", the app's default), it is logged as an
// error, which also reaches standard error.
template <class... A>
void repairLine(log::LogLevel level, std::string_view format, const A&... args) {
    if (log::CurrentLevel() > level) {
        log::Errorln(format, args...);
    } else if (level == log::LogLevel::kInfo) {
        log::Infoln(format, args...);
    } else {
        log::Warnln(format, args...);
    }
}

// A damaged file: what of it can still be read goes into a fresh file that then takes its place.
Result<FileLock> replaceDamaged(const std::string& path, const Error& why) {
    repairLine(log::LogLevel::kWarning, "[CacheFile] damaged cache file: %s", why.Message());
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());  // left by a replacement that did not finish
    // Locked under the temporary name before anything is written. This lock is returned and ends
    // up with the store once the file has taken its final name.
    Result<FileLock> lock = FileLock::Acquire(tmp, kLockWait);
    if (!lock) return lock.Err();
    int64_t kept = 0;
    // Loss in one bucket is logged and the walk goes on, so the other buckets' records are still
    // kept.
    for (const Salvaged& s : Salvage(path, tmp)) {
        kept += s.kept;
        if (s.lost) {
            repairLine(log::LogLevel::kWarning, "[CacheFile] lost records of bucket %s: %s",
                       BucketName(s.bucket), s.lost.Message());
        }
    }
    // Renaming within a directory replaces the old file in one step, so path never names a
    // half-written file. If it fails, the copy is removed, the damaged file stays, and the
    // original damage is returned as the error.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error err = errors::FromErrno(errno);
        ::unlink(tmp.c_str());
        repairLine(log::LogLevel::kWarning, "[CacheFile] remove invalid cache file error: %s", err.Message());
        return why;
    }
    repairLine(log::LogLevel::kInfo, "[CacheFile] replace damaged cache file, kept %d readable records",
               kept);
    return lock;
}

Result<std::unique_ptr<Store>> openStore(const std::string& path) {
    // Taken before Verify, so that checking and repairing happen under the lock.
    Result<FileLock> lock = FileLock::Acquire(path, kLockWait);
    if (!lock) return lock.Err();
    Error err = Verify(path);
    if (errors::Is(err, ErrInvalid)) {
        // Nothing in it can be read: start afresh.
        if (::unlink(path.c_str()) != 0) {
            repairLine(log::LogLevel::kWarning, "[CacheFile] remove invalid cache file error: %s",
                       errors::FromErrno(errno).Message());
            return err;
        }
        repairLine(log::LogLevel::kInfo, "[CacheFile] remove invalid cache file and create new one");
        // The first lock was taken for the file just removed, so the new one needs its own.
        lock = FileLock::Acquire(path, kLockWait);
        if (!lock) return lock.Err();
    } else if (errors::Is(err, ErrDamaged)) {
        // The lock on the damaged file is held until this assignment, so it covers the whole
        // salvage.
        lock = replaceDamaged(path, err);
        if (!lock) return lock.Err();
    } else if (err) {
        // Other errors don't show that the content is bad, so the file is left untouched and the
        // opening fails.
        return err;
    }
    return Store::Open(path, std::move(*lock));
}

std::once_flag cacheOnce;
// Set once the opening has finished. Being atomic, it lets StartOpenAhead and CacheAsync see
// whether the cache is ready without entering call_once and waiting there.
std::atomic<CacheFile*> cacheInstance{nullptr};

}  // namespace

// Never returns null: on failure the object has no store, its reads find nothing and its writes
// are dropped. Cache keeps that object, so the opening is not tried again in this process.
std::unique_ptr<CacheFile> initCache(const std::string& path) {
    Result<std::unique_ptr<Store>> db = openStore(path);
    if (!db) {
        log::Warnln("[CacheFile] can't open cache file: %s", db.Err().Message());
        return std::make_unique<CacheFile>(nullptr);
    }
    return std::make_unique<CacheFile>(std::move(*db));
}

// The first call opens the file on the calling thread and may wait for the lock; calls made
// meanwhile block until it is done. The instance is released from its unique_ptr and never
// deleted, so the reference stays valid until the process ends.
CacheFile& Cache() {
    std::call_once(cacheOnce, [] { cacheInstance.store(initCache(constant::Path().Cache()).release()); });
    return *cacheInstance.load();
}

namespace {
std::atomic<bool> openAhead{false};
}  // namespace

// Has to come before StartOpenAhead, which otherwise starts nothing.
void EnableOpenAhead() { openAhead.store(true); }

// Returns an empty thread when opening ahead is off or the cache is already open. The caller must
// test joinable() and join or detach a running one, as destroying a joinable std::thread
// terminates the process.
std::thread StartOpenAhead() {
    if (!openAhead.load() || cacheInstance.load()) return {};
    // If another caller opens the cache at the same moment, call_once lets one of them do the work
    // and the other wait.
    return std::thread([] { (void)Cache(); });
}

// For coroutines, which shouldn't block their thread on the file. An open cache is returned at
// once; otherwise the opening, or the wait for one in progress, goes through runtime::Blocking.
runtime::Task<CacheFile*> CacheAsync() {
    if (CacheFile* c = cacheInstance.load()) co_return c;
    auto open = [] { return &Cache(); };
    CacheFile* c = co_await runtime::Blocking(open);
    co_return c;
}

}  // namespace core::cachefile
