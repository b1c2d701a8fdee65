/*
 * Loads resource content from a local file or over HTTP and stores it on disk. NewVehicle picks
 * the kind from the settings; a vehicle's Read returns the bytes with their hash, and its Write
 * goes through safeWrite, which swaps in a finished temporary file by rename. Disk access and
 * hashing are handed to runtime::Blocking while the coroutine waits. For HTTP, ETag records kept
 * by URL link one Read to the next, so an unchanged resource can be answered without a body.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/component/resource/file.h"
#include "core/engine/component/resource/resource.h"
#include "core/engine/constant/path.h"

namespace core::resource {

namespace {

// Process-wide switch. HTTPVehicle::Read samples it once per call, so a change takes effect with
// the next read.
std::atomic<bool> etagSupport{true};

// The code is passed in rather than read from errno here, since cleanup calls made before
// reporting may overwrite errno.
Error PathError(std::string_view op, const std::string& path, int code) {
    return gofmt::Errorf("%s %s: %w", op, path, errors::FromErrno(code));
}

// Writes all of buf to fd.
int WriteAll(int fd, std::string_view buf) {
    // write may take only part of the buffer, so the loop drops what was accepted and goes on with
    // the rest. An empty buffer returns 0 without any call.
    while (!buf.empty()) {
        ssize_t n = ::write(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        buf.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Reads the body whole, refusing more than limit bytes when limit > 0.
Task<Result<std::string>> ReadBody(http::Body& body, int64_t contentLength, int64_t limit) {
    // A declared length over the limit fails before anything is read. The loop below still counts,
    // because the length may be unknown or wrong.
    if (limit > 0 && contentLength > limit)
        co_return gofmt::Errorf("response body of %d bytes exceeds the size limit of %d bytes", contentLength,
                                limit);
    std::string out;
    if (contentLength > 0) out.reserve(static_cast<size_t>(contentLength));
    constexpr size_t kStep = 64 * 1024;
    for (;;) {
        size_t at = out.size();
        // One byte past the limit is enough to know the body is too long.
        size_t room = kStep;
        // With a limit of 100 and 60 bytes held, room is 41. The check after each read keeps at no
        // higher than limit, so room is at least 1 and the subtraction cannot wrap.
        if (limit > 0) room = std::min<size_t>(room, static_cast<size_t>(limit) + 1 - at);
        out.resize(at + room);
        net::IoResult r = co_await body.Read({reinterpret_cast<uint8_t*>(out.data()) + at, room});
        // Cuts the buffer back to what arrived. This comes before the error checks, so bytes
        // delivered together with the end of the stream are kept and counted.
        out.resize(at + r.n);
        if (limit > 0 && static_cast<int64_t>(out.size()) > limit)
            co_return gofmt::Errorf("response body exceeds the size limit of %d bytes", limit);
        if (errors::Is(r.err, errors::ErrEOF)) co_return out;
        if (r.err) co_return r.err;
    }
}

}  // namespace

void SetETagSupport(bool on) { etagSupport.store(on); }
bool ETagSupport() { return etagSupport.load(); }

// Replaces path as a whole or leaves it as it was: readers see the old content or the new, never a
// part. Missing parent folders are created first.
Error safeWrite(const std::string& path, std::string_view buf) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path dir = target.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            fs::create_directories(dir, ec);
            if (ec) return PathError("mkdir", dir.string(), ec.value());
        }
    }
    // A name of its own per write, so that concurrent writers never share a temporary file.
    static std::atomic<uint64_t> seq{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        // The temporary file sits beside the target because rename works only within one file
        // system. For path "a/b", a random 0x3f2a1c and counter 0 give "a/b.3f2a1c0.tmp".
        tmp = gofmt::Sprintf("%s.%x%x.tmp", path, rng() & 0xffffff, seq.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL makes a taken name fail with EEXIST, and the loop then draws another, up to nine
        // tries in total. Any other error ends it at once.
        if (fd < 0 && (errno != EEXIST || attempt >= 8)) return PathError("open", tmp, errno);
    }
    // code keeps the first failure, and each later step needs it to be 0. The data is synced
    // before the rename, so that a crash cannot leave the target name on content that never
    // reached the disk. close runs in every case.
    int code = WriteAll(fd, buf);
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(tmp.c_str());
        return PathError("write", path, code);
    }
    // The rename is durable once the folder is.
    if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    // Syncing the folder is best effort: a failure there is not reported, as the new content is
    // already in place.
    return {};
}

Result<FileContent> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    FileContent out;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        out.modTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // The size is only a hint for the allocation. The loop reads until read returns 0, so a
        // file that grows meanwhile, or reports size 0, is still read to its end.
        if (st.st_size > 0) out.bytes.reserve(static_cast<size_t>(st.st_size));
    }
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may change errno.
            int code = errno;
            ::close(fd);
            return PathError("read", path, code);
        }
        if (n == 0) break;
        out.bytes.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    out.hash = utils::MakeHash(out.bytes);
    return out;
}

// Ignores both the context and the old hash: the file is read whole each time, and the caller
// compares hashes itself.
Task<Result<ReadResult>> FileVehicle::Read(ContextPtr, utils::HashType) {
    auto read = [path = path_] { return readFile(path); };
    Result<FileContent> file = co_await runtime::Blocking(std::move(read));
    if (!file) co_return file.Err();
    co_return ReadResult{std::move(file->bytes), file->hash};
}

Task<Error> FileVehicle::Write(std::string buf) {
    auto write = [path = path_, buf = std::move(buf)] { return safeWrite(path, buf); };
    co_return co_await runtime::Blocking(std::move(write));
}

// Saves to the local path; nothing is sent to the URL.
Task<Error> HTTPVehicle::Write(std::string buf) {
    auto write = [path = path_, buf = std::move(buf)] { return safeWrite(path, buf); };
    co_return co_await runtime::Blocking(std::move(write));
}

Task<Result<ReadResult>> HTTPVehicle::Read(ContextPtr ctx, utils::HashType oldHash) {
    // The cancel guard is declared before the one that closes the body, so on every exit the body
    // is closed first and the context cancelled after. The context thus stays in force while the
    // body is read.
    auto timed = runtime::WithTimeout(std::move(ctx), timeout_);
    const ContextPtr reqCtx = timed.first;
    struct CancelOnExit {
        runtime::CancelFunc f;
        ~CancelOnExit() { f(); }
    } cancelOnExit{timed.second};

    // Read once, because cache is set only when etag is true. Asking the switch again further down
    // could find it turned on with cache still null.
    const bool etag = ETagSupport();
    cachefile::CacheFile* cache = nullptr;
    if (etag) cache = co_await cachefile::CacheAsync();
    // The vehicle's own header is never changed: the request gets a copy.
    http::Header header = header_;
    bool conditional = false;
    if (etag && oldHash.IsValid()) {
        auto lookup = [cache, url = url_] { return cache->GetETagWithHash(url); };
        cachefile::EtagWithHash stored = co_await runtime::Blocking(std::move(lookup));
        // The stored tag is sent only if it belongs to the content the caller holds. Otherwise a
        // 304 would confirm a version the caller does not have.
        if (stored.Hash == oldHash && !stored.ETag.empty()) {
            header["If-None-Match"] = {stored.ETag};
            conditional = true;
        }
    }

    std::vector<http::Option> options{http::WithSpecialProxy(proxy_)};
    auto resp =
        co_await http::HttpRequest(reqCtx, url_, "GET", std::move(header), std::nullopt, std::move(options));
    if (!resp) co_return resp.Err();
    http::ResponsePtr r = *resp;
    struct CloseOnExit {
        http::ResponsePtr r;
        ~CloseOnExit() { r->Body->Close(); }
    } closeOnExit{r};
    // The hook sees the response whatever its status, before the body is read.
    if (inRead_) inRead_(*r);

    if (r->StatusCode >= 200 && r->StatusCode <= 299) {
        Result<std::string> body = co_await ReadBody(*r->Body, r->ContentLength, sizeLimit_);
        if (!body) co_return body.Err();
        // Capturing by reference avoids copying the body; it lives in this coroutine's frame,
        // which waits until the hash is done.
        auto hashIt = [&b = *body] { return utils::MakeHash(b); };
        utils::HashType hash = co_await runtime::Blocking(std::move(hashIt));
        if (etag) {
            // Without an Etag header the record carries an empty tag, which the check above treats
            // as nothing to send.
            cachefile::EtagWithHash record{hash, {}, std::chrono::system_clock::now()};
            if (auto it = r->Header.find("Etag"); it != r->Header.end() && !it->second.empty())
                record.ETag = it->second.front();
            auto store = [cache, url = url_, record] { cache->SetETagWithHash(url, record); };
            co_await runtime::Blocking(std::move(store));
        }
        co_return ReadResult{std::move(*body), hash};
    }
    // A 304 counts only if this request was conditional. It returns no bytes and the old hash, so
    // callers must compare hashes before using the bytes. Any other status outside 200 to 299
    // becomes an error with the status text.
    if (r->StatusCode == 304 && conditional) co_return ReadResult{{}, oldHash};
    co_return errors::New(r->Status);
}

Result<constant::provider::VehiclePtr> NewVehicle(const VehicleSettings& settings) {
    const auto& home = constant::Path();
    // The check runs on the resolved path, the same string the vehicle then uses.
    auto safe = [&home](const std::string& p) -> Result<std::string> {
        std::string resolved = home.Resolve(p);
        if (!home.IsSafePath(resolved)) return home.ErrNotSafePath(resolved);
        return resolved;
    };
    if (settings.type == "file") {
        auto path = safe(settings.path);
        if (!path) return path.Err();
        return constant::provider::VehiclePtr(std::make_shared<FileVehicle>(std::move(*path)));
    }
    if (settings.type == "http") {
        std::string path = home.GetPathByHash(settings.folder, settings.url);
        // A configured path takes the place of the one derived from folder and URL.
        if (!settings.path.empty()) {
            auto chosen = safe(settings.path);
            if (!chosen) return chosen.Err();
            path = std::move(*chosen);
        }
        return constant::provider::VehiclePtr(std::make_shared<HTTPVehicle>(
            settings.url, std::move(path), settings.proxy, settings.header, settings.timeout, settings.sizeLimit));
    }
    // An unknown type is not an error: the result holds a null pointer, so callers have to test
    // the pointer as well.
    return constant::provider::VehiclePtr();
}

}  // namespace core::resource
