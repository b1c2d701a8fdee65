#pragma once

// The key-value store under the cache file: an LMDB environment in one file (no lock file beside
// it) with one named database per bucket, held under an exclusive lock on the file for as long as
// it is open. Readers share an in-process lock and writers take it alone, which is what LMDB asks
// of its callers when it keeps no reader table of its own. Writes from several threads are
// committed together, each in a nested transaction of its own, so that one failing write undoes
// only its own changes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

struct MDB_env;
struct MDB_txn;

namespace core::cachefile {

enum Bucket : int { kSelected, kFakeIP, kFakeIP6, kETag, kSubscriptionInfo, kStorage, kBucketCount };
const char* BucketName(Bucket b);

// The lock could not be had within the wait.
extern const Error ErrTimeout;  // "timeout"
// The file is no store file, or one of another format version: nothing in it can be read.
extern const Error ErrInvalid;  // "invalid database"
// The file is a store file whose content cannot all be read.
extern const Error ErrDamaged;  // "damaged database"

// An exclusive lock on a file (created with mode 0666 when missing), for as long as the value lives.
class FileLock {
  public:
    static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds wait);
    FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileLock& operator=(FileLock&& o) noexcept;
    ~FileLock();
    void Release();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// One transaction; the views it hands out stay valid until the callback returns.
class Txn {
  public:
    Txn(MDB_txn* txn, const unsigned* dbis) : txn_(txn), dbis_(dbis) {}
    // The value under key, copied; nothing when absent.
    Result<std::optional<std::string>> Get(Bucket b, std::string_view key);
    Error Put(Bucket b, std::string_view key, std::string_view value);
    // Deleting a key that is absent succeeds.
    Error Delete(Bucket b, std::string_view key);
    // Removes every key of the bucket.
    Error Clear(Bucket b);
    // Every record in key order until fn returns false.
    Error ForEach(Bucket b, const std::function<bool(std::string_view key, std::string_view value)>& fn);

  private:
    MDB_txn* txn_;
    const unsigned* dbis_;
};

// Passes a successful verification, or a reason (ErrInvalid or ErrDamaged wrapped round the text).
// The walk runs in a child process: the store trusts its file, and a damaged one may bring down the
// process that reads it.
Error Verify(const std::string& path);

// What a salvage kept and lost of one bucket.
struct Salvaged {
    Bucket bucket;
    int64_t kept = 0;
    Error lost;  // why the rest of the bucket could not be read; nil when all was read
};
// Copies every record of the six buckets that can still be read from the damaged file at path into a
// fresh file at to, one child process per bucket.
std::vector<Salvaged> Salvage(const std::string& path, const std::string& to);

class Store {
  public:
    // Opens a verified file (or an empty or absent one) under lock.
    static Result<std::unique_ptr<Store>> Open(const std::string& path, FileLock lock);
    ~Store();

    const std::string& Path() const { return path_; }
    Error View(const std::function<Error(Txn&)>& fn);
    Error Batch(std::function<Error(Txn&)> fn);
    Error Close();

  private:
    struct Call {
        std::function<Error(Txn&)> fn;
        Error err;
        bool done = false;
    };

    Store(std::string path, FileLock lock, MDB_env* env);
    void RunBatch(std::vector<Call*>& calls);

    const std::string path_;
    FileLock lock_;
    MDB_env* env_;
    unsigned dbis_[kBucketCount] = {};

    std::shared_mutex rw_;  // readers share it, a committing writer holds it alone; guards env_
    std::mutex batchMu_;    // guards pending_, leading_ and every Call's err and done
    std::condition_variable batchCv_;
    std::vector<Call*> pending_;
    bool leading_ = false;
};

}  // namespace core::cachefile
