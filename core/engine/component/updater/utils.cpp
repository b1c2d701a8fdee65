#include "core/engine/component/updater/utils.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/log/log.h"

namespace core::updater {

namespace fs = std::filesystem;

std::string String(compressionType t) {
    switch (t) {
        case compressionType::zip:
            return "zip";
        case compressionType::tarGz:
            return "tar.gz";
        default:
            return "unknown";
    }
}

compressionType detectCompressionType(std::string_view data) {
    if (data.size() > 3) {
        if (data[0] == 'P' && data[1] == 'K' && data[2] == 0x03 && data[3] == 0x04)
            return compressionType::zip;
        if (static_cast<uint8_t>(data[0]) == 0x1F && static_cast<uint8_t>(data[1]) == 0x8B)
            return compressionType::tarGz;
    }
    return compressionType::unknown;
}

void ArchiveCloser::operator()(archive* a) const { archive_read_free(a); }

Error PathError(std::string_view op, const std::string& path, int code) {
    return gofmt::Errorf("%s %s: %w", op, path, errors::FromErrno(code));
}

namespace {

// dest/name when it stays inside dest; the refusal otherwise. Names are taken lexically: the
// destination is a fresh folder that holds no links, and none are ever created in it.
Result<fs::path> Target(const fs::path& dest, const std::string& name) {
    fs::path joined = (dest / fs::path(name).relative_path()).lexically_normal();
    fs::path rel = joined.lexically_relative(dest);
    if (fs::path(name).is_absolute() || name.empty() || rel.empty() || *rel.begin() == "..")
        return gofmt::Errorf("invalid file path: %s", fs::path(name).is_absolute() ? name : joined.string());
    return joined;
}

}  // namespace

int WriteAll(int fd, const void* p, size_t n) {
    auto* b = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, b, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        b += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

Error CopyFd(int in, int out, const std::string& dst) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return gofmt::Errorf("copying %s: %w", dst, errors::FromErrno(errno));
        if (n == 0) return {};
        if (int code = WriteAll(out, buf, static_cast<size_t>(n)))
            return gofmt::Errorf("copying %s: %w", dst, errors::FromErrno(code));
    }
}

Error WriteEntry(archive* a, const std::string& path, unsigned perm) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
    if (fd < 0) return PathError("open", path, errno);
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    Error err;
    for (;;) {
        int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            err = ArchiveError(a);
            break;
        }
        if (::lseek(fd, offset, SEEK_SET) < 0) {
            err = PathError("seek", path, errno);
            break;
        }
        if (int code = WriteAll(fd, buf, size)) {
            err = PathError("write", path, code);
            break;
        }
    }
    if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
    return err;
}

Error ArchiveError(archive* a) {
    const char* msg = archive_error_string(a);
    return errors::New(msg ? msg : "archive read error");
}

namespace {

Error MkdirAll(const fs::path& p, fs::perms perm) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return PathError("mkdir", p.string(), ec.value());
    fs::permissions(p, perm, ec);
    return {};
}

Error extractEntries(std::string_view data, const fs::path& dest, bool zip) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (zip) {
        archive_read_support_format_zip_seekable(a.get());
    } else {
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
    }
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
        return ArchiveError(a.get());
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(a.get());
        const char* name = archive_entry_pathname(e);
        auto target = Target(dest, name ? name : "");
        if (!target) return target.Err();
        const mode_t kind = archive_entry_filetype(e);
        const auto perm = static_cast<mode_t>(archive_entry_perm(e) & 0777);
        if (kind == AE_IFDIR) {
            // Zip folders get 0777 (failures ignored); tar folders their own mode.
            Error err = MkdirAll(*target, zip ? fs::perms(0777) : fs::perms(perm));
            if (err && !zip) return err;
            continue;
        }
        if (kind == AE_IFLNK) {
            // Links are never installed; one that points out of the folder marks the archive as
            // hostile, and nothing of it is installed.
            const char* to = archive_entry_symlink(e);
            fs::path link(to ? to : "");
            fs::path resolved = (link.is_absolute() ? link : target->parent_path() / link).lexically_normal();
            fs::path rel = resolved.lexically_relative(dest);
            if (rel.empty() || *rel.begin() == "..")
                return gofmt::Errorf("invalid file path: %s", resolved.string());
            continue;
        }
        // Devices, fifos and hard links are not installed either.
        if (kind != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
        if (Error err = MkdirAll(target->parent_path(), fs::perms(0777))) return err;
        if (Error err = WriteEntry(a.get(), target->string(), perm)) return err;
    }
}

// Go's CopyFS-style copy of one tree: folders with their bits, files created exclusively, links
// re-created.
Error copyTree(const fs::path& src, const fs::path& dst) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return PathError("lstat", src.string(), errno);
    if (S_ISDIR(st.st_mode)) {
        if (Error err = MkdirAll(dst, fs::perms(st.st_mode & 0777))) return err;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(src, ec)) {
            if (Error err = copyTree(entry.path(), dst / entry.path().filename())) return err;
        }
        if (ec) return PathError("readdir", src.string(), ec.value());
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path to = fs::read_symlink(src, ec);
        if (ec) return PathError("readlink", src.string(), ec.value());
        fs::create_symlink(to, dst, ec);
        if (ec) return PathError("symlink", dst.string(), ec.value());
        return {};
    }
    if (!S_ISREG(st.st_mode)) return PathError("copy", src.string(), EINVAL);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return PathError("open", src.string(), errno);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        int code = errno;
        ::close(in);
        return PathError("open", dst.string(), code);
    }
    Error err = CopyFd(in, out, dst.string());
    ::close(in);
    if (::close(out) != 0 && !err) err = PathError("close", dst.string(), errno);
    return err;
}

}  // namespace

Error extract(std::string_view data, const std::string& dest) {
    compressionType kind = detectCompressionType(data);
    log::Debugln("compression Type: %s", String(kind));
    switch (kind) {
        case compressionType::zip:
            return extractEntries(data, dest, true);
        case compressionType::tarGz:
            return extractEntries(data, dest, false);
        default:
            return errors::New("unknown or unsupported file type");
    }
}

Error moveDir(const std::string& src, const std::string& dst) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(src, ec)) entries.push_back(e.path());
    if (ec) return PathError("open", src, ec.value());
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]))) {
        log::Debugln("match the singleRoot: %s", entries[0].string());
        fs::path root = entries[0];
        entries.clear();
        for (const auto& e : fs::directory_iterator(root, ec)) entries.push_back(e.path());
        if (ec) return PathError("open", root.string(), ec.value());
    }
    for (const fs::path& from : entries) {
        fs::path to = fs::path(dst) / from.filename();
        if (::rename(from.c_str(), to.c_str()) == 0) continue;
        if (errno != EXDEV)
            return gofmt::Errorf("rename %s %s: %w", from.string(), to.string(), errors::FromErrno(errno));
        if (Error err = copyTree(from, to)) return err;
        fs::remove_all(from, ec);
        if (ec) return PathError("remove", from.string(), ec.value());
    }
    return {};
}

Task<Result<std::string>> download(std::string url, std::chrono::seconds timeout,
                                   std::vector<http::Option> options, size_t maxBytes) {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), timeout);
    auto resp = co_await http::HttpRequest(ctx, url, "GET", {}, std::nullopt, std::move(options));
    if (!resp) {
        cancel();
        co_return resp.Err();
    }
    std::shared_ptr<http::Body> body = (*resp)->Body;
    // An error page is no package, version text or archive: refuse it before any caller writes or
    // unpacks it, with the status as the resource fetcher reports it.
    if (const int code = (*resp)->StatusCode; code < 200 || code > 299) {
        body->Close();
        cancel();
        const std::string& status = (*resp)->Status;
        co_return errors::New(status.empty() ? gofmt::Sprintf("unexpected status code: %d", code) : status);
    }
    std::string out;
    constexpr size_t kStep = 64 * 1024;
    Error err;
    for (;;) {
        size_t room = maxBytes > 0 ? std::min(kStep, maxBytes - out.size()) : kStep;
        if (room == 0) break;
        size_t at = out.size();
        out.resize(at + room);
        net::IoResult r = co_await body->Read({reinterpret_cast<uint8_t*>(out.data()) + at, room});
        out.resize(at + r.n);
        if (errors::Is(r.err, errors::ErrEOF)) break;
        if (r.err) {
            err = r.err;
            break;
        }
    }
    body->Close();
    cancel();
    if (err) co_return err;
    co_return out;
}

}  // namespace core::updater
