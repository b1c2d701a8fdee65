#include "core/engine/component/profile/cachefile/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace core::cachefile {

const Error ErrTimeout = errors::Sentinel("timeout");
const Error ErrInvalid = errors::Sentinel("invalid database");
const Error ErrDamaged = errors::Sentinel("damaged database");

namespace {

constexpr const char* kBucketNames[kBucketCount] = {"selected", "fakeip",           "fakeip6",
                                                    "etag",     "subscriptioninfo", "storage"};
constexpr unsigned kMaxDbs = 16;
// Only address space: LMDB grows the file as pages are used, not to the map's size.
constexpr size_t kMapSize = size_t{1} << 30;
constexpr auto kLockPoll = std::chrono::milliseconds(50);
// Less room than this on the file system after a failed write means it ran full.
constexpr uint64_t kFullDiskSlack = 64 * 1024;
// The exit codes of a checking child; any other end (a signal, a sanitizer's report) means damage.
constexpr int kFileOk = 0, kFileInvalid = 101, kFileDamaged = 102;

// LMDB's own codes are negative; a positive one is the system's, told as the system's errors are
// ("no space left on device").
Error lmdbError(int rc) { return rc > 0 ? errors::FromErrno(rc) : errors::New(mdb_strerror(rc)); }

MDB_val view(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// The mapped file's bytes: a damaged file can point a record anywhere, and only what lies inside
// the file may be read.
struct Bounds {
    const char* base = nullptr;
    size_t size = 0;
    bool Inside(const MDB_val& v) const {
        const char* p = static_cast<const char*>(v.mv_data);
        return p >= base && p <= base + size && v.mv_size <= static_cast<size_t>(base + size - p);
    }
};

// With skipped given, a record reaching past the file's end is counted and passed over rather than
// ending the walk, so that a salvage keeps the records after it.
int walk(MDB_txn* txn, MDB_dbi dbi, const Bounds* bounds,
         const std::function<bool(std::string_view, std::string_view)>& fn, int64_t* skipped = nullptr) {
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc) return rc;
    MDB_val k, v;
    for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        if (bounds && (!bounds->Inside(k) || !bounds->Inside(v))) {
            if (skipped) {
                ++*skipped;
                continue;
            }
            rc = MDB_CORRUPTED;
            break;
        }
        if (!fn(view(k), view(v))) {
            rc = MDB_NOTFOUND;
            break;
        }
    }
    mdb_cursor_close(cur);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// Where this process maps the file (LMDB does not say): from the process's table of mappings.
const char* mappedAt(dev_t dev, ino_t ino) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char perms[8];
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &major,
                        &minor, &inode) == 7 &&
            inode == ino && offset == 0 && makedev(major, minor) == dev) {
            return reinterpret_cast<const char*>(start);
        }
    }
    return nullptr;
}

// A damaged file opened read-only, for the child processes that check or copy it.
struct ReadOnly {
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    Bounds bounds;
    size_t lastPage = 0;
    ~ReadOnly() {
        if (txn) mdb_txn_abort(txn);
        if (env) mdb_env_close(env);
    }
    // kFileOk, kFileInvalid for a file that is no store at all or kFileDamaged, with the reason.
    // For a salvage, a file cut short is opened all the same: past its end the map reads as zeros
    // (a zeroed page is no valid tree page, so LMDB stops there), and Bounds keeps every record
    // that reaches past the end out.
    int Open(const std::string& path, std::string& why, bool salvage = false) {
        auto fail = [&](int code, std::string text) {
            why = std::move(text);
            return code;
        };
        if (int rc = mdb_env_create(&env); rc) return fail(kFileDamaged, mdb_strerror(rc));
        mdb_env_set_maxdbs(env, kMaxDbs);
        int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0);
        if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH) return fail(kFileInvalid, mdb_strerror(rc));
        if (rc) return fail(kFileDamaged, mdb_strerror(rc));
        MDB_envinfo info;
        MDB_stat st;
        struct stat fs;
        mdb_env_info(env, &info);
        mdb_env_stat(env, &st);
        if (::stat(path.c_str(), &fs) != 0) return fail(kFileDamaged, std::strerror(errno));
        bounds = {mappedAt(fs.st_dev, fs.st_ino), static_cast<size_t>(fs.st_size)};
        if (!bounds.base) return fail(kFileDamaged, "the file is not mapped");
        lastPage = info.me_last_pgno;
        uint64_t reach = (uint64_t{info.me_last_pgno} + 1) * st.ms_psize;
        if (reach > bounds.size) {
            if (!salvage) {
                return fail(kFileDamaged,
                            fmt::format("the file is cut short: {} bytes of {}", bounds.size, reach));
            }
            const size_t os = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
            const size_t from = (bounds.size + os - 1) / os * os;
            if (info.me_mapsize > from &&
                ::mmap(const_cast<char*>(bounds.base) + from, info.me_mapsize - from, PROT_READ,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
                return fail(kFileDamaged, std::strerror(errno));
            }
        }
        if (rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn); rc)
            return fail(kFileDamaged, mdb_strerror(rc));
        return kFileOk;
    }
};

// A check of a possibly damaged file runs in a fresh copy of this program: reading it may crash,
// and a forked copy of this multi-threaded process may call nothing that takes a lock (the
// allocator's among them) until it execs, since another thread may have held that lock at the
// fork. The copy is started with kCheckName as its name and the work in its arguments; the
// start-up hook below does the work before anything else and writes the result to descriptor
// kResultFd.
constexpr const char* kCheckName = "zelk-varnel-cache-check";
constexpr int kResultFd = 3;

// Its exit code (-1 with the signal when it was killed) and what it wrote.
struct ChildResult {
    int code = -1;
    int signal = 0;
    std::string out;
};

ChildResult inChild(std::vector<std::string> args) {
    ChildResult r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.out = std::strerror(errno);
        return r;
    }
    // Above the standard descriptors and kResultFd, so that the copy onto kResultFd clears the
    // close-on-exec flag.
    int writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kResultFd + 1);
    ::close(fds[1]);
    if (writeEnd < 0) {
        r.out = std::strerror(errno);
        ::close(fds[0]);
        return r;
    }
    args.insert(args.begin(), kCheckName);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, kResultFd);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(writeEnd);
    if (rc != 0) {
        ::close(fds[0]);
        r.out = std::strerror(rc);
        return r;
    }
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

// How a child that did not finish its work ended.
std::string childEnd(const ChildResult& r) {
    if (r.signal) return fmt::format("reading the file ended with signal {}", r.signal);
    if (r.code >= 0) return fmt::format("reading the file ended with exit status {}", r.code);
    return r.out.empty() ? "the check did not run" : r.out;
}

// In the checking copy: walks every record of the file.
int verifyHere(const std::string& path, std::string& why) {
    ReadOnly db;
    if (int code = db.Open(path, why)) return code;
    for (int b = 0; b < kBucketCount; ++b) {
        MDB_dbi dbi;
        int rc = mdb_dbi_open(db.txn, kBucketNames[b], 0, &dbi);
        if (rc == MDB_NOTFOUND) continue;
        if (rc == 0)
            rc = walk(db.txn, dbi, &db.bounds, [](std::string_view, std::string_view) { return true; });
        if (rc) {
            why = fmt::format("bucket {}: {}", kBucketNames[b], mdb_strerror(rc));
            return kFileDamaged;
        }
    }
    // The writer's list of free pages: a page number in it that lies past the file's end would
    // have the next commit write where nothing is mapped.
    constexpr MDB_dbi kFreeDbi = 0, kMainDbi = 1;
    bool freeOk = true;
    int rc = walk(db.txn, kFreeDbi, &db.bounds, [&](std::string_view, std::string_view v) {
        const size_t n = v.size() / sizeof(size_t);
        if (v.size() % sizeof(size_t) != 0 || n == 0) return freeOk = false;
        std::vector<size_t> ids(n);
        std::memcpy(ids.data(), v.data(), v.size());
        if (ids[0] != n - 1) return freeOk = false;
        for (size_t i = 1; i < n; ++i) {
            if (ids[i] < 2 || ids[i] > db.lastPage) return freeOk = false;
        }
        return true;
    });
    if (rc == 0 && !freeOk) rc = MDB_CORRUPTED;
    if (rc == 0)
        rc = walk(db.txn, kMainDbi, &db.bounds, [](std::string_view, std::string_view) { return true; });
    if (rc) {
        why = fmt::format("the store's own records: {}", mdb_strerror(rc));
        return kFileDamaged;
    }
    return kFileOk;
}

// In the checking copy: copies what can be read of bucket b into the store at to; writes the
// count kept and, on the next line, what was lost.
int salvageHere(const std::string& path, const std::string& to, int b, std::string& report) {
    int64_t kept = 0;
    std::string lost;
    ReadOnly src;
    MDB_env* dst = nullptr;
    MDB_txn* txn = nullptr;
    MDB_dbi from, into;
    int rc = 0;
    if (src.Open(path, lost, true) != 0) {
        // nothing of it can be read
    } else if ((rc = mdb_dbi_open(src.txn, kBucketNames[b], 0, &from)) != 0) {
        if (rc != MDB_NOTFOUND) lost = mdb_strerror(rc);
    } else if ((rc = mdb_env_create(&dst)) != 0 || (rc = mdb_env_set_maxdbs(dst, kMaxDbs)) != 0 ||
               (rc = mdb_env_set_mapsize(dst, kMapSize)) != 0 ||
               (rc = mdb_env_open(dst, to.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0666)) != 0 ||
               (rc = mdb_txn_begin(dst, nullptr, 0, &txn)) != 0 ||
               (rc = mdb_dbi_open(txn, kBucketNames[b], MDB_CREATE, &into)) != 0) {
        lost = mdb_strerror(rc);
    } else {
        int put = 0;
        int64_t skipped = 0;
        rc = walk(
            src.txn, from, &src.bounds,
            [&](std::string_view k, std::string_view v) {
                MDB_val key = view(k), value = view(v);
                put = mdb_put(txn, into, &key, &value, 0);
                if (put == 0) ++kept;
                return put == 0;
            },
            &skipped);
        if (put) rc = put;
        if (rc) {
            lost = mdb_strerror(rc);
        } else if (skipped) {
            lost = fmt::format("{} records reach past the end of the file", skipped);
        }
        if ((rc = mdb_txn_commit(txn)) != 0) {
            kept = 0;
            lost = mdb_strerror(rc);
        }
        txn = nullptr;
    }
    if (txn) mdb_txn_abort(txn);
    if (dst) mdb_env_close(dst);
    report = fmt::format("{}\n{}", kept, lost);
    return 0;
}

// The checking copy's work, before anything else of the program runs. glibc hands an ELF
// constructor the program's arguments.
__attribute__((constructor)) void runCheckIfAsked(int argc, char** argv, char**) {
    if (argc < 1 || !argv || !argv[0] || std::strcmp(argv[0], kCheckName) != 0) return;
    std::string out;
    int code = 2;
    if (argc == 3 && std::strcmp(argv[1], "verify") == 0) {
        code = verifyHere(argv[2], out);
    } else if (argc == 5 && std::strcmp(argv[1], "salvage") == 0) {
        int b = std::atoi(argv[4]);
        if (b >= 0 && b < kBucketCount) code = salvageHere(argv[2], argv[3], b, out);
    }
    for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(kResultFd, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::_exit(code);
}

}  // namespace

const char* BucketName(Bucket b) { return kBucketNames[b]; }

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return errors::FromErrno(errno);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err != EWOULDBLOCK && err != EINTR) {
                ::close(fd);
                return errors::FromErrno(err);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                return ErrTimeout;
            }
            std::this_thread::sleep_for(kLockPoll);
        }
        // The holder may have replaced the file before it let go; the lock must be on the one at path.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            return FileLock(fd);
        }
        ::close(fd);
    }
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<std::optional<std::string>> Txn::Get(Bucket b, std::string_view key) {
    MDB_val k = view(key), v;
    int rc = mdb_get(txn_, dbis_[b], &k, &v);
    if (rc == MDB_NOTFOUND) return std::optional<std::string>();
    if (rc) return lmdbError(rc);
    return std::optional<std::string>(std::string(view(v)));
}

Error Txn::Put(Bucket b, std::string_view key, std::string_view value) {
    MDB_val k = view(key), v = view(value);
    int rc = mdb_put(txn_, dbis_[b], &k, &v, 0);
    return rc ? lmdbError(rc) : Error();
}

Error Txn::Delete(Bucket b, std::string_view key) {
    MDB_val k = view(key);
    int rc = mdb_del(txn_, dbis_[b], &k, nullptr);
    return rc && rc != MDB_NOTFOUND ? lmdbError(rc) : Error();
}

Error Txn::Clear(Bucket b) {
    int rc = mdb_drop(txn_, dbis_[b], 0);
    return rc ? lmdbError(rc) : Error();
}

Error Txn::ForEach(Bucket b, const std::function<bool(std::string_view, std::string_view)>& fn) {
    int rc = walk(txn_, dbis_[b], nullptr, fn);
    return rc ? lmdbError(rc) : Error();
}

Error Verify(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return {};  // a new file
    ChildResult r = inChild({"verify", path});
    if (r.code == kFileOk) return {};
    if (r.code == kFileInvalid) return errors::Wrap(r.out, ErrInvalid);
    if (r.code == kFileDamaged) return errors::Wrap(r.out, ErrDamaged);
    return errors::Wrap(childEnd(r), ErrDamaged);
}

std::vector<Salvaged> Salvage(const std::string& path, const std::string& to) {
    std::vector<Salvaged> out;
    for (int b = 0; b < kBucketCount; ++b) {
        ChildResult r = inChild({"salvage", path, to, std::to_string(b)});
        Salvaged s{static_cast<Bucket>(b), 0, {}};
        size_t nl = r.out.find('\n');
        if (r.code == 0 && nl != std::string::npos) {
            s.kept = std::strtoll(r.out.c_str(), nullptr, 10);
            if (nl + 1 < r.out.size()) s.lost = errors::New(r.out.substr(nl + 1));
        } else {
            s.lost = errors::New(childEnd(r));
        }
        out.push_back(std::move(s));
    }
    return out;
}

Store::Store(std::string path, FileLock lock, MDB_env* env)
    : path_(std::move(path)), lock_(std::move(lock)), env_(env) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, FileLock lock) {
    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc) return lmdbError(rc);
    if ((rc = mdb_env_set_maxdbs(env, kMaxDbs)) == 0 && (rc = mdb_env_set_mapsize(env, kMapSize)) == 0) {
        rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0666);
    }
    if (rc) {
        mdb_env_close(env);
        if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH)
            return errors::Wrap(mdb_strerror(rc), ErrInvalid);
        return lmdbError(rc);
    }
    std::unique_ptr<Store> s(new Store(path, std::move(lock), env));
    // Every bucket exists from the start, so their handles never change while the store is open.
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(env, nullptr, 0, &txn);
    for (int b = 0; rc == 0 && b < kBucketCount; ++b)
        rc = mdb_dbi_open(txn, kBucketNames[b], MDB_CREATE, &s->dbis_[b]);
    if (rc == 0) {
        rc = mdb_txn_commit(txn);
    } else if (txn) {
        mdb_txn_abort(txn);
    }
    if (rc) return lmdbError(rc);
    return s;
}

Error Store::View(const std::function<Error(Txn&)>& fn) {
    std::shared_lock lock(rw_);
    if (!env_) return ErrInvalid;
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn); rc) return lmdbError(rc);
    Txn t(txn, dbis_);
    Error err = fn(t);
    mdb_txn_abort(txn);
    return err;
}

Error Store::Batch(std::function<Error(Txn&)> fn) {
    Call call{std::move(fn), {}, false};
    std::unique_lock lock(batchMu_);
    pending_.push_back(&call);
    while (!call.done) {
        if (leading_) {
            batchCv_.wait(lock);
            continue;
        }
        // The first writer to find no batch running commits all that wait, its own call included.
        leading_ = true;
        std::vector<Call*> calls = std::move(pending_);
        pending_.clear();
        lock.unlock();
        RunBatch(calls);
        lock.lock();
        for (Call* c : calls) c->done = true;
        leading_ = false;
        batchCv_.notify_all();
    }
    return call.err;
}

void Store::RunBatch(std::vector<Call*>& calls) {
    std::unique_lock lock(rw_);
    auto failAll = [&](Error err) {
        for (Call* c : calls) c->err = err;
    };
    if (!env_) return failAll(ErrInvalid);
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc) return failAll(lmdbError(rc));
    for (Call* c : calls) {
        MDB_txn* child = nullptr;
        if (int rc = mdb_txn_begin(env_, txn, 0, &child); rc) {
            c->err = lmdbError(rc);
            continue;
        }
        Txn t(child, dbis_);
        c->err = c->fn(t);
        if (c->err) {
            mdb_txn_abort(child);
        } else if (int rc = mdb_txn_commit(child); rc) {
            c->err = lmdbError(rc);
        }
    }
    if (int rc = mdb_txn_commit(txn); rc) {
        // LMDB reports a short write as EIO; a file system without room left is what it was.
        struct statvfs fs;
        if (rc == EIO && ::statvfs(path_.c_str(), &fs) == 0 &&
            uint64_t{fs.f_bavail} * fs.f_frsize < kFullDiskSlack) {
            rc = ENOSPC;
        }
        for (Call* c : calls) {
            if (!c->err) c->err = lmdbError(rc);
        }
    }
}

Error Store::Close() {
    std::unique_lock lock(rw_);
    if (!env_) return {};
    mdb_env_close(env_);
    env_ = nullptr;
    lock_.Release();
    return {};
}

}  // namespace core::cachefile
