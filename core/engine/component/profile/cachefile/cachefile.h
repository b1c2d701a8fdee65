#pragma once

// The core's cache file, "cache.db" in the home directory: small pieces of state kept across
// restarts in six buckets ("selected", "fakeip", "fakeip6", "etag", "subscriptioninfo",
// "storage"). The file is opened once, on first use, and held under an exclusive lock while the
// process runs; a second process waits a second for it and then runs without persistence. When the
// file cannot be opened every write does nothing and every read gives its empty result.
//
// Any thread may call any operation. The operations wait for the disk (opening, a commit's flush),
// so a task on a loop hands them to the blocking pool (CacheAsync opens the file there).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/utils/hash.h"

namespace core::cachefile {

using TimePoint = std::chrono::system_clock::time_point;

// The download validator of one URL.
struct EtagWithHash {
    utils::HashType Hash;
    std::string ETag;
    TimePoint Time{};
    friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

// One record of the general storage.
struct StorageData {
    std::vector<uint8_t> Data;
    TimePoint Time{};
    friend bool operator==(const StorageData&, const StorageData&) = default;
};

// The records' stored form: a msgpack map keyed by the field names, in field order ("Hash", "ETag",
// "Time"; "Data", "Time"), with the time as a timestamp extension. Decoding skips keys that are no
// field names and refuses a hash that is not 16 bytes long ("invalid hash length").
std::vector<uint8_t> EncodeEtagWithHash(const EtagWithHash& r);
Result<EtagWithHash> DecodeEtagWithHash(std::span<const uint8_t> b);
std::vector<uint8_t> EncodeStorageData(const StorageData& r);
Result<StorageData> DecodeStorageData(std::span<const uint8_t> b);

// The limits of the "storage" bucket.
inline constexpr size_t kStorageMaxKeySize = 64;
inline constexpr size_t kStorageMaxPayload = 1048576;
inline constexpr size_t kStorageMaxTotal = 1048576;
inline constexpr size_t kStorageMaxRecords = 16384;

class Store;
class CacheFile;

// The fake-IP mappings of one address family, both directions in one bucket.
class FakeIpStore {
  public:
    FakeIpStore(cachefile::CacheFile* cache, std::string bucketName)
        : cache_(cache), bucketName_(std::move(bucketName)) {}
    cachefile::CacheFile& CacheFile() const { return *cache_; }
    const std::string& BucketName() const { return bucketName_; }

    std::optional<netip::Addr> GetByHost(std::string_view host) const;
    void PutByHost(std::string_view host, const netip::Addr& ip) const;
    // Found when the address key exists, also with an empty host.
    std::optional<std::string> GetByIP(const netip::Addr& ip) const;
    void PutByIP(const netip::Addr& ip, std::string_view host) const;
    // Deletes the address key and, when it names a host, that host's key, in one write.
    void DelByIP(const netip::Addr& ip) const;
    // Empties the bucket in one write; success when no file is open.
    Error FlushFakeIP() const;

  private:
    cachefile::CacheFile* cache_;  // shared, not owned
    std::string bucketName_;
};

class CacheFile {
  public:
    // db may be null: the file could not be opened.
    explicit CacheFile(std::unique_ptr<Store> db);
    ~CacheFile();
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    bool IsOpen() const { return DB != nullptr; }

    // Both only while the store-selected switch is on; the map is absent when it is off or no file is
    // open.
    void SetSelected(std::string_view group, std::string_view selected);
    std::optional<std::map<std::string, std::string>> SelectedMap();

    void SetETagWithHash(std::string_view url, const EtagWithHash& etagWithHash);
    // The zero record when none is stored (or the stored one does not decode).
    EtagWithHash GetETagWithHash(std::string_view url);

    void SetSubscriptionInfo(std::string_view name, std::string_view userInfo);
    std::string GetSubscriptionInfo(std::string_view name);

    // Keys of at most 64 bytes and payloads of at most 1 MiB; the oldest records are evicted to keep
    // the bucket within 1 MiB of payloads and 16384 records.
    void SetStorage(std::string_view key, std::span<const uint8_t> data);
    std::optional<std::vector<uint8_t>> GetStorage(std::string_view key);
    void DeleteStorage(std::string_view key);

    cachefile::FakeIpStore FakeIpStore() { return {this, "fakeip"}; }
    cachefile::FakeIpStore FakeIpStore6() { return {this, "fakeip6"}; }

    Error Close();

    std::unique_ptr<Store> DB;
};

// Opens the file at path as the first use of the process-wide cache does: a one-second wait for the
// lock, a damaged file reported and replaced (keeping what of it can still be read), and a failure
// logged, giving a CacheFile without a store.
std::unique_ptr<CacheFile> initCache(const std::string& path);

// The process's cache file (home directory / "cache.db"), opened by the first call; later calls
// give the same one, whether opening succeeded or not.
CacheFile& Cache();
// The same, with the first opening on the blocking pool, for tasks on a loop.
runtime::Task<CacheFile*> CacheAsync();

// Lets a profile's parse open the cache file beside it (the core program's choice: tests and tools
// that only parse leave the file alone).
void EnableOpenAhead();
// Once enabled and while the file is not open: opens it on a thread of its own, which the caller
// joins. Otherwise a thread that is not joinable.
std::thread StartOpenAhead();

}  // namespace core::cachefile
