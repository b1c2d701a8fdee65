#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/component/updater/utils.h"
#include "core/engine/constant/features/features.h"
#include "core/engine/log/log.h"

namespace core::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReleaseBase = "https://github.com/zelk-varnel/korvan/releases/latest/download/";
constexpr std::string_view kAlphaBase =
    "https://github.com/zelk-varnel/korvan/releases/download/Prerelease-Alpha/";
// The core's version text.
constexpr std::string_view kCoreVersion = "1.10.0";
constexpr size_t kMaxPackageSize = 32 * 1024 * 1024;

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The version text names a file of the update folder and a download address, so it is held to
// what release versions look like: letters, digits and "._+-", starting with a letter or digit.
bool ValidVersion(std::string_view v) {
    if (v.empty() || v.size() > 64 || !std::isalnum(static_cast<unsigned char>(v[0]))) return false;
    for (char c : v) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '+' && c != '-')
            return false;
    }
    return v.find("..") == std::string_view::npos;
}

std::vector<http::Option> ZeroTrust() {
    ca::Option ca;
    ca.ZeroTrust = true;
    return {http::WithCAOption(ca)};
}

Error writePackage(const std::string& data, const std::string& updateDir, const std::string& packagePath) {
    log::Debugln("updateDir %s", updateDir);
    if (::mkdir(updateDir.c_str(), 0755) != 0)
        return gofmt::Errorf("mkdir error: %w", PathError("mkdir", updateDir, errno));
    log::Debugln("updater: saving package to file %s", packagePath);
    int fd = ::open(packagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return PathError("open", packagePath, errno);
    log::Debugln("updater: reading http body");
    Error err;
    if (int code = WriteAll(fd, data.data(), data.size()))
        err = gofmt::Errorf("io.Copy(): %w", PathError("write", packagePath, code));
    if (::close(fd) != 0 && !err) err = PathError("close", packagePath, errno);
    if (err) return err;
    if (data.size() == kMaxPackageSize)
        return gofmt::Errorf("attempted to read more than %d bytes", static_cast<int64_t>(kMaxPackageSize));
    log::Debugln("updater: downloaded package to file %s", packagePath);
    return {};
}

Error unzipFirst(const std::string& packagePath, const std::string& updateDir, mode_t mode) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), packagePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        return gofmt::Errorf("zip.OpenReader(): %w", ArchiveError(a.get()));
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return errors::New("no files in the zip archive");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return gofmt::Errorf("zf.Open(): %w", ArchiveError(a.get()));
    if (archive_entry_filetype(e) == AE_IFDIR) return errors::New("the target file is a directory");
    const char* name = archive_entry_pathname(e);
    fs::path target = fs::path(updateDir) / fs::path(name ? name : "").filename();
    return WriteEntry(a.get(), target.string(), mode);
}

Error gunzip(const std::string& packagePath, const std::string& updateDir, mode_t mode) {
    std::string data;
    {
        int fd = ::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return gofmt::Errorf("os.Open(): %w", PathError("open", packagePath, errno));
        char buf[64 * 1024];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
        ::close(fd);
    }
    if (data.size() < 10 || static_cast<uint8_t>(data[0]) != 0x1f || static_cast<uint8_t>(data[1]) != 0x8b ||
        data[2] != 8)
        return errors::New("gzip.NewReader(): gzip: invalid header");
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return errors::New("gzip.NewReader(): zlib init failed");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    gz_header header{};
    Bytef name[1024] = {};
    header.name = name;
    header.name_max = sizeof name - 1;
    inflateGetHeader(&zs, &header);
    zs.next_in = reinterpret_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[64 * 1024];
    int r = Z_OK;
    while (r != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END)
            return gofmt::Errorf("io.Copy(): %s", std::string(zs.msg ? zs.msg : "unexpected EOF"));
        out.append(buf, sizeof buf - zs.avail_out);
        if (r == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)
            return errors::New("io.Copy(): unexpected EOF");
    }
    std::string stored(reinterpret_cast<const char*>(name));
    fs::path target =
        fs::path(updateDir) / (stored.empty() ? fs::path(packagePath).stem() : fs::path(stored).filename());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return gofmt::Errorf("os.OpenFile(%s): %w", target.string(),
                             PathError("open", target.string(), errno));
    Error err;
    if (int code = WriteAll(fd, out.data(), out.size()))
        err = gofmt::Errorf("io.Copy(): %w", PathError("write", target.string(), code));
    if (::close(fd) != 0 && !err) err = PathError("close", target.string(), errno);
    return err;
}

}  // namespace

Error unpack(const std::string& updateDir, const std::string& packagePath, unsigned mode) {
    log::Infoln("updater: unpacking package");
    auto endsWith = [&packagePath](std::string_view s) {
        return packagePath.size() >= s.size() &&
               packagePath.compare(packagePath.size() - s.size(), s.size(), s) == 0;
    };
    if (endsWith(".zip")) {
        if (Error err = unzipFirst(packagePath, updateDir, mode))
            return gofmt::Errorf(".zip unpack failed: %w", err);
        return {};
    }
    if (endsWith(".gz")) {
        if (Error err = gunzip(packagePath, updateDir, mode))
            return gofmt::Errorf(".gz unpack failed: %w", err);
        return {};
    }
    return errors::New("unknown package extension");
}

namespace {

// Copies the new executable into place through a temporary file beside it, so the path never
// holds a partly written program.
Error replace(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return PathError("open", src, errno);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        int code = errno;
        ::close(in);
        return PathError("stat", src, code);
    }
    const std::string tmp = dst + ".updating";
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
            int code = errno;
            ::close(in);
            return PathError("remove", tmp, code);
        }
        out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
        if (out < 0) {
            int code = errno;
            ::close(in);
            return PathError("open", tmp, code);
        }
    }
    Error err = CopyFd(in, out, tmp);
    ::close(in);
    if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = PathError("chmod", tmp, errno);
    if (::close(out) != 0 && !err) err = PathError("close", tmp, errno);
    if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = PathError("rename", tmp, errno);
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    log::Infoln("updater: copy: %s to %s", src, dst);
    return {};
}

// Puts the backed-up executable back at its path, keeping the backup: a hard link, or a copy where
// one cannot be made.
void restore(const std::string& backupPath, const std::string& currentPath) {
    if (::link(backupPath.c_str(), currentPath.c_str()) == 0) return;
    std::error_code ec;
    fs::copy_file(backupPath, currentPath, fs::copy_options::overwrite_existing, ec);
    if (ec) log::Errorln("updater: restoring %s from %s failed: %s", currentPath, backupPath, ec.message());
}

struct Names {
    std::string packageURL, updateDir, packagePath, newExePath, backupDir, backupPath;
};

Error install(const Names& n, const std::string& packageData, const std::string& currentExePath,
              mode_t mode) {
    if (Error err = writePackage(packageData, n.updateDir, n.packagePath))
        return gofmt::Errorf("downloading: %w", err);
    if (Error err = unpack(n.updateDir, n.packagePath, mode)) return gofmt::Errorf("unpacking: %w", err);
    log::Infoln("updater: backing up current ExecFile:%s to %s", currentExePath, n.backupPath);
    ::mkdir(n.backupDir.c_str(), 0755);
    if (::rename(currentExePath.c_str(), n.backupPath.c_str()) != 0)
        return gofmt::Errorf("backuping: %w", gofmt::Errorf("rename %s %s: %w", currentExePath, n.backupPath,
                                                            errors::FromErrno(errno)));
    if (Error err = replace(n.newExePath, currentExePath)) {
        restore(n.backupPath, currentExePath);
        return gofmt::Errorf("replacing: %w", err);
    }
    return {};
}

}  // namespace

CoreUpdater::CoreUpdater()
    : opts_{std::string(kReleaseBase), std::string(kAlphaBase), std::string(kCoreVersion)} {}

CoreUpdater& DefaultCoreUpdater() {
    static CoreUpdater updater;
    return updater;
}

Task<Error> CoreUpdater::Update(std::string currentExePath, std::string channel, bool force) {
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(mutex_);
    co_return co_await update(currentExePath, channel, force);
}

Task<Error> CoreUpdater::update(const std::string& currentExePath, const std::string& channelText,
                                bool force) {
    struct stat st {};
    if (::stat(currentExePath.c_str(), &st) != 0)
        co_return gofmt::Errorf("check currentExePath %q: %w", currentExePath,
                                PathError("stat", currentExePath, errno));
    std::string channel = Lower(channelText);
    bool alpha = channel == "alpha" || (channel != "release" && opts_.version.rfind("alpha", 0) == 0);
    const std::string& base = alpha ? opts_.alphaBase : opts_.releaseBase;

    auto body = co_await download(base + "version.txt", std::chrono::seconds(5), ZeroTrust());
    if (!body) co_return gofmt::Errorf("get latest version: %w", body.Err());
    std::string latest = std::move(*body);
    while (!latest.empty() && latest.back() == '\n') latest.pop_back();
    if (!ValidVersion(latest)) co_return gofmt::Errorf("get latest version: invalid version text %q", latest);
    log::Infoln("current version %s, latest version %s", opts_.version, latest);
    if (latest == opts_.version && !force)
        co_return gofmt::Errorf("update error: already using latest version %s", opts_.version);

    const std::string baseName =
        gofmt::Sprintf("korvan-%s-%s-%s", "windows", "amd64", constant::features::Amd64Level());
    const std::string packageName = baseName + "-" + latest + ".zip";
    const std::string newExeName = baseName + ".exe";
    const fs::path exeDir = fs::path(currentExePath).parent_path();
    Names n;
    n.packageURL = base + packageName;
    n.updateDir = (exeDir / "halvect-update").string();
    n.backupDir = (exeDir / "halvect-backup").string();
    n.packagePath = (fs::path(n.updateDir) / packageName).string();
    n.newExePath = (fs::path(n.updateDir) / newExeName).string();
    n.backupPath = (fs::path(n.backupDir) / fs::path(currentExePath).filename()).string();

    log::Infoln("updater: updating using url: %s", n.packageURL);
    log::Infoln("updateExeName: %s", newExeName);
    Error err;
    auto pkg = co_await download(n.packageURL, std::chrono::seconds(90), ZeroTrust(), kMaxPackageSize);
    if (!pkg) {
        err = gofmt::Errorf("downloading: %w", gofmt::Errorf("http request failed: %w", pkg.Err()));
    } else {
        auto job = [&n, data = std::move(*pkg), currentExePath, mode = st.st_mode & 07777] {
            return install(n, data, currentExePath, mode);
        };
        err = co_await runtime::Blocking(std::move(job));
    }
    auto cleanup = [dir = n.updateDir] {
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    co_await runtime::Blocking(std::move(cleanup));
    if (err)
        log::Errorln("updater: failed: %v", err);
    else
        log::Infoln("updater: finished");
    co_return err;
}

}  // namespace core::updater
