/*
 * Packs the settings, a copy of the database and the listed profile and script files into one zip
 * archive, and turns such an archive back into migration data. Writing goes from temporary files
 * through a zip writer that reads them when it is closed, so they must exist until then. Restoring
 * checks the entries against limits and path rules, unpacks them into a restore folder, and then
 * either hands an unversioned config to the legacy migration or reads the unpacked database and
 * copies the files its rows name into the home folder. The two task functions at the end of each
 * half wrap this work for the background and own their inputs while it runs.
 */
#include "app/database/backup.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "app/common/ids.h"
#include "app/common/log.h"
#include "app/common/tasks.h"
#include "app/database/database.h"
#include "app/database/migration.h"
#include "app/enum/errors.h"

namespace app::database {

namespace fs = std::filesystem;
using common::Json;
using common::MessageException;
using models::MigrationData;

namespace {

// One buffer of 1 MiB serves every entry of a restore; a chunk of this size also fits the narrower
// length type that crc32 takes.
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

// Reads errno at the moment of the call, so nothing that may change errno can run between the
// failing system call and this one. Callers that must close a descriptor first save errno and put
// it back.
[[noreturn]] void FailErrno(const char* what, const fs::path& file) {
    throw fs::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

// For failures of zip_open, which yield just a code because there is no archive handle to ask. The
// text belongs to the error object, so it is copied into a string before that object is released.
std::string ZipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// An archive being written; discarded (nothing replaced) unless it is closed.
struct ZipWriter {
    zip_t* zip = nullptr;
    fs::path path;

    explicit ZipWriter(const fs::path& file) : path(file) {
        int code = 0;
        // With truncation an existing archive at this path is treated as empty, but it is replaced
        // on disk only when zip_close succeeds.
        zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (!zip)
            throw std::runtime_error("cannot create the archive " + file.string() + ": " +
                                     ZipErrorText(code));
    }
    // Reached with a live handle when an exception leaves the scope before or during close(); a
    // successful close() has already cleared the pointer, since zip_close frees the handle.
    ~ZipWriter() {
        if (zip) zip_discard(zip);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(what + " in " + path.string() + ": " + zip_strerror(zip));
    }

    // The file's bytes are read when the archive is closed.
    void addFile(const std::string& name, const fs::path& file) {
        // A missing file is reported here with its own path, instead of later as a general failure
        // to write the archive. The result also supplies the modification time and mode stored
        // below.
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) FailErrno("stat", file);
        // Start 0 and length 0 select the whole file.
        zip_source_t* source = zip_source_file(zip, file.c_str(), 0, 0);
        if (!source) fail("cannot read " + file.string());
        const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive takes ownership of the source only when the add succeeds, so it has to
            // be freed by hand on this path and on no later one.
            zip_source_free(source);
            fail("cannot add " + name);
        }
        const auto i = static_cast<zip_uint64_t>(index);
        // Unix attributes keep the file mode in the upper 16 bits: a regular file with mode
        // 0100644 is 0x81a4 and is stored as 0x81a40000. CheckedEntries shifts the same value back
        // down to recognise links. Compression level 0 means the default level, not
        // "uncompressed".
        if (zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_mtime(zip, i, st.st_mtime, 0) != 0 ||
            zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(st.st_mode & 0xffff) << 16) != 0)
            fail("cannot describe " + name);
    }
    void addFolder(const std::string& name) {
        if (zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) fail("cannot add " + name);
    }
    // Here the added files are really read and compressed, so an unreadable source can surface
    // this late. On failure the handle stays set and the destructor discards it.
    void close() {
        if (zip_close(zip) != 0) fail("cannot write the archive");
        zip = nullptr;
    }
};

// A copy of the database taken through SQLite's backup interface under a read lock: a byte copy of
// the file could catch the open app's connection half-way through a commit.
void CopyDatabase(const fs::path& source, const fs::path& target) {
    if (!fs::exists(source)) return;  // the archive step then fails on the missing copy
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    // sqlite3_close_v2 accepts null, which lets the same helper serve failures before the second
    // connection is open.
    auto closeBoth = [&] {
        sqlite3_close_v2(from);
        sqlite3_close_v2(to);
    };
    auto fail = [&](sqlite3* db, const std::string& what) {
        // The message is owned by the connection, so it is copied before closing. SQLite leaves
        // the handle null when it could not allocate one, hence the fixed text.
        std::string text = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        closeBoth();
        throw std::runtime_error(text);
    };
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        fail(from, "cannot open " + source.string());
    // The copy grows under a side name and takes the target name once complete, so a file at the
    // target is a finished copy.
    fs::path part = target;
    part += ".part";
    if (sqlite3_open_v2(part.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        fail(to, "cannot create " + part.string());
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup) fail(to, "cannot copy " + source.string());
    int rc = SQLITE_OK;
    // A step of -1 asks for all remaining pages at once. Busy and locked are the results worth
    // retrying; with 500 tries and 10 ms between them the sleeping adds up to about 5 seconds
    // before giving up, and rc then still holds the busy code.
    for (int tries = 0; tries < 500; ++tries) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        sqlite3_sleep(10);  // the app's connection is committing
    }
    // The backup object must be finished before either connection is closed. The outcome is judged
    // by the rc of the last step, which is kept across this call.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        std::string text = "cannot copy " + source.string() + ": " + sqlite3_errstr(rc);
        closeBoth();
        fs::remove(part);
        throw std::runtime_error(text);
    }
    // Both connections are closed before the rename, so the finished file is no longer in use
    // under its old name.
    closeBoth();
    fs::rename(part, target);
}

// Files (and included folders) below `dir`, following links, with the names they take in the
// archive: the folder's base name, "/" and the path below it.
void AddListed(ZipWriter& writer, const fs::path& dir, const std::set<std::string>& fileNames) {
    // A folder that does not exist adds nothing and is not an error.
    if (!fs::exists(dir)) return;
    const std::string base = dir.filename().string();
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        // A folder whose name is not listed gets no entry of its own, but the iterator still
        // descends into it, so a listed file deeper down is found.
        if (!keepListed(it->path(), fileNames)) continue;
        // For dir "/data/profiles" the file "/data/profiles/7.yaml" becomes "profiles/7.yaml". The
        // base name would be empty if dir ended in a separator.
        const std::string name = base + "/" + it->path().lexically_relative(dir).generic_string();
        if (it->is_directory()) {
            writer.addFolder(name);
        } else {
            writer.addFile(name, it->path());
        }
    }
}

// The name in the POSIX normal form: backslashes as "/", no "." or empty segments, a segment
// followed by ".." folded away; a leading "/" kept.
std::string NormalisedEntryName(std::string_view name) {
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    const bool absolute = !text.empty() && text.front() == '/';
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The bound is inclusive so that the text after the last slash is handled too; an empty
    // remainder is skipped as an empty segment. After the last segment start is one past the size,
    // which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string segment = text.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // A ".." cancels a real segment but not an earlier kept "..": "a/../../b" drops "a",
            // keeps the second ".." and gives "../b", so a climb above the start stays visible to
            // restoreEntryPath. "/../b" gives "/b".
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
                continue;
            }
            if (absolute) continue;  // "/.." is "/"
        }
        segments.push_back(std::move(segment));
    }
    // A relative name made of nothing but "." and cancelled segments, such as "./" or "a/..",
    // comes out empty; CheckedEntries relies on that to skip it.
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
    return out;
}

// An archive open for reading, closed when it goes.
struct ZipReader {
    zip_t* zip = nullptr;
    explicit ZipReader(const fs::path& file) {
        int code = 0;
        // The consistency flag makes opening stricter: the directory and the entries' own headers
        // are compared, and an archive in which they disagree is refused.
        zip = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        if (!zip) throw MessageException("Cannot read the backup archive: " + ZipErrorText(code));
    }
    ~ZipReader() {
        if (zip) zip_discard(zip);
    }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
};

// Builds the number from the highest byte down: the bytes 34 12 (hex) give 0x12, then 0x1234. The
// unsigned cast stops bytes above 0x7f from being sign-extended. The caller must make sure that at
// + width lies within the bytes.
std::uint64_t LittleEndian(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// Up to `length` bytes of the file from `offset` (fewer at its end).
std::string ReadAt(int fd, const fs::path& file, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    // pread may return less than asked for or be interrupted by a signal, so it is repeated until
    // the length is reached or the file ends. Callers have to check the size of what they get.
    while (got < length) {
        const ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) FailErrno("read", file);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// The reader turns a NUL inside an entry name into a blank, so the central directory is looked at
// here: a name that hides a NUL is hostile, not a name to write under something else. Runs after
// the reader has accepted the archive's structure.
void RefuseNamesWithNul(const fs::path& file) {
    auto corrupt = [] { throw MessageException("Cannot read the backup archive: its directory is damaged"); };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) FailErrno("open", file);
    // Closes the descriptor on every way out, including the exceptions thrown below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) FailErrno("stat", file);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The end record is 22 bytes plus a comment of at most 65535, so it has to lie within that
    // distance of the end. The further 20 bytes leave room for the ZIP64 locator that directly
    // precedes it.
    constexpr std::uint64_t kEndRecord = 22, kLongestComment = 65535;
    if (size < kEndRecord) corrupt();
    // The comparison comes first because the subtraction is unsigned and would wrap for a small
    // file; such a file is read from its start.
    const std::uint64_t tailStart =
        size > kEndRecord + kLongestComment + 20 ? size - kEndRecord - kLongestComment - 20 : 0;
    const std::string tail = ReadAt(fd, file, tailStart, static_cast<std::size_t>(size - tailStart));
    std::size_t end = std::string::npos;
    // Searches backwards, starting where a record without a comment would sit: in a tail of 100
    // bytes the first position tried is 78, leaving exactly 22 bytes. The size check above keeps
    // this start from wrapping.
    for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
        if (LittleEndian(tail, at, 4) == 0x06054b50) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos) corrupt();
    std::uint64_t count = LittleEndian(tail, end + 10, 2);
    std::uint64_t length = LittleEndian(tail, end + 12, 4);
    std::uint64_t offset = LittleEndian(tail, end + 16, 4);
    // Fields filled with ones mean that the value did not fit and is held in the ZIP64 record. The
    // locator 20 bytes before the end record gives that record's position, at its byte 8, hence
    // end - 12.
    if ((count == 0xffff || length == 0xffffffff || offset == 0xffffffff) && end >= 20 &&
        LittleEndian(tail, end - 20, 4) == 0x07064b50) {
        const std::uint64_t record = LittleEndian(tail, end - 12, 8);
        const std::string zip64 = ReadAt(fd, file, record, 56);
        if (zip64.size() < 56 || LittleEndian(zip64, 0, 4) != 0x06064b50) corrupt();
        count = LittleEndian(zip64, 32, 8);
        length = LittleEndian(zip64, 40, 8);
        offset = LittleEndian(zip64, 48, 8);
    }
    // Each entry of the directory takes 46 bytes and at most three 64 KiB fields.
    if (length > count * (46 + 3 * 65535) || offset > size || size - offset < length) corrupt();
    // The directory is known to lie inside the file by now, so a claimed length cannot ask for
    // more memory than the file's size. The offset was compared with the size before being
    // subtracted from it, which rules out a wrap.
    const std::string directory = ReadAt(fd, file, offset, static_cast<std::size_t>(length));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // at never passes the directory's size, because the check on rest below precedes each
        // advance; that keeps these unsigned subtractions from wrapping.
        if (directory.size() - at < 46 || LittleEndian(directory, at, 4) != 0x02014b50) corrupt();
        // Name, extra field and comment lengths sit at 28, 30 and 32, and their contents follow
        // the 46 fixed bytes in that order. A 10-byte name with neither of the others puts the
        // next header 56 bytes on.
        const std::size_t nameLength = LittleEndian(directory, at + 28, 2);
        const std::size_t rest =
            nameLength + LittleEndian(directory, at + 30, 2) + LittleEndian(directory, at + 32, 2);
        if (directory.size() - at - 46 < rest) corrupt();
        if (std::string_view(directory).substr(at + 46, nameLength).find('\0') != std::string_view::npos)
            throw MessageException("The backup archive holds an entry name with a NUL character");
        at += 46 + rest;
    }
}

// An entry that passed the checks: its position in the archive, its destination already resolved
// inside the restore folder, and the expected checksum. Without a checksum in the directory,
// Unpack skips that comparison.
struct Entry {
    zip_uint64_t index;
    fs::path target;
    std::optional<std::uint32_t> crc;
};

// Checks every entry before anything is written; gives those to unpack, in archive order.
std::vector<Entry> CheckedEntries(const ZipReader& archive, const fs::path& restoreDir,
                                  const BackupLimits& limits) {
    const zip_int64_t count = zip_get_num_entries(archive.zip, 0);
    if (count < 0) throw MessageException("Cannot read the backup archive: no directory of entries");
    if (static_cast<std::uint64_t>(count) > limits.maxEntries)
        throw MessageException("The backup archive holds " + std::to_string(count) + " entries, more than " +
                               std::to_string(limits.maxEntries));
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // The raw flag returns the name's bytes as stored, without converting their encoding.
        if (zip_stat_index(archive.zip, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw MessageException("Cannot read the backup archive: " +
                                   std::string(zip_strerror(archive.zip)));
        const std::string name = st.name;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // The mode is in the upper 16 bits, and is read as one only when the entry says it came
        // from Unix. A link with mode 0120777 appears as 0xa1ff0000. Unpack writes regular files,
        // so a link could not be reproduced anyway.
        if (zip_file_get_external_attributes(archive.zip, i, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16))
            throw MessageException("The backup archive holds a link: " + name);
        // An absent size counts as 0 here; Unpack applies the same two limits to the real byte
        // count.
        const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        if (size > limits.maxEntryBytes)
            throw MessageException("The backup archive's entry " + name + " is too large (" +
                                   std::to_string(size) + " bytes)");
        total += size;
        if (total > limits.maxBytes) throw MessageException("The backup archive unpacks to too many bytes");
        auto target = restoreEntryPath(restoreDir, name);
        if (!target) {
            // No target can mean two things. A name that normalises to nothing, such as "./",
            // stands for the restore folder itself and is skipped; anything else, such as "../x",
            // rejects the whole archive.
            if (NormalisedEntryName(name).empty()) continue;
            throw MessageException("The backup archive's entry " + name + " lies outside the restore folder");
        }
        entries.push_back(
            {i, *target, (st.valid & ZIP_STAT_CRC) ? std::optional<std::uint32_t>(st.crc) : std::nullopt});
    }
    return entries;
}

// Unpacks one entry through the shared buffer, counting the bytes that really come out (a size in
// the directory is only a claim).
std::uint64_t Unpack(const ZipReader& archive, const Entry& entry, std::vector<char>& buffer,
                     std::uint64_t unpackedSoFar, const BackupLimits& limits) {
    if (entry.target.has_parent_path()) fs::create_directories(entry.target.parent_path());
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. Because of
    // O_TRUNC, a later entry with the same target replaces an earlier one.
    const int fd = ::open(entry.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) FailErrno("open", entry.target);
    zip_file_t* file = zip_fopen_index(archive.zip, entry.index, 0);
    auto closeBoth = [&] {
        if (file) zip_fclose(file);
        ::close(fd);
    };
    if (!file) {
        std::string text = zip_strerror(archive.zip);
        closeBoth();
        throw MessageException("Cannot unpack " + entry.target.filename().string() + ": " + text);
    }
    std::uint64_t written = 0;
    uLong crc = crc32(0, nullptr, 0);
    while (true) {
        const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
        if (n < 0) {
            std::string text = zip_file_strerror(file);
            closeBoth();
            throw MessageException("Cannot unpack " + entry.target.filename().string() + ": " + text);
        }
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // Tested before the chunk is written, so the limits hold for what reaches the disk. With
        // maxBytes 100 and 90 bytes already unpacked, an entry that yields 11 bytes stops the
        // restore.
        if (written > limits.maxEntryBytes || unpackedSoFar + written > limits.maxBytes) {
            closeBoth();
            throw MessageException("The backup archive unpacks to too many bytes");
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
        std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        // write may accept just part of the chunk, so the view shrinks by what was taken until
        // nothing is left.
        while (!bytes.empty()) {
            const ssize_t w = ::write(fd, bytes.data(), bytes.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                // Closing may overwrite errno, which FailErrno needs for its message.
                const int error = errno;
                closeBoth();
                errno = error;
                FailErrno("write", entry.target);
            }
            bytes.remove_prefix(static_cast<std::size_t>(w));
        }
    }
    closeBoth();
    // The reader stops at the size the directory claims; a stream that holds something else is
    // found out by its checksum.
    if (entry.crc && static_cast<std::uint32_t>(crc) != *entry.crc)
        throw MessageException("The backup archive's entry " + entry.target.filename().string() +
                               " is damaged");
    return written;
}

std::string ReadText(const fs::path& file) {
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) FailErrno("open", file);
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            FailErrno("read", file);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The rows of the backup's own database, opened (and upgraded) on a connection of its own.
MigrationData ReadBackupDatabase(const fs::path& file, const std::optional<models::Untyped>& configMap) {
    // The connection is given a function that returns the unpacked file's path, so this reads the
    // backup's database and not the app's own.
    Database second([file] { return file; });
    try {
        MigrationData data =
            second
                .run([&second](Executor& ex) {
                    std::vector<models::Rule> rules;
                    for (const auto& row : Select(ex, second.rules, ""))
                        rules.push_back(RawRuleExt::toRule(row));
                    std::vector<models::ProfileRuleLink> links;
                    for (const auto& row : Select(ex, second.profileRuleLinks, ""))
                        links.push_back(RawProfileRuleLinkExt::toLink(row));
                    std::vector<models::ProxyGroup> groups;
                    for (const auto& row : Select(ex, second.proxyGroups, ""))
                        groups.push_back(RawProxyGroupExt::toProxyGroup(row));
                    return MigrationData{.rules = models::List<models::Rule>(std::move(rules)),
                                         .scripts = second.scriptsDao().query().run(ex),
                                         .profiles = second.profilesDao().query().run(ex),
                                         .links = models::List<models::ProfileRuleLink>(std::move(links)),
                                         .proxyGroups = models::List<models::ProxyGroup>(std::move(groups))};
                })
                .get();
        second.close().get();
        // The settings come from config.json, not from the database, and are attached once the
        // rows are in.
        data.configMap = configMap;
        return data;
    } catch (...) {
        // The connection is closed and waited for on failure as well, before the original
        // exception goes on to the caller.
        second.close().get();
        throw;
    }
}

}  // namespace

// Compares just the last path component, exactly and at any depth: with "7.yaml" listed, both
// "profiles/7.yaml" and "profiles/old/7.yaml" match, while "profiles/7.yml" does not.
bool keepListed(const fs::path& entry, const std::set<std::string>& fileNames) {
    return fileNames.count(entry.filename().string()) > 0;
}

fs::path writeBackupArchive(const Json& settingsMap, const fs::path& databasePath,
                            const std::vector<std::string>& fileNames, const fs::path& profilesPath,
                            const fs::path& scriptsPath, const fs::path& settingsTextPath,
                            const fs::path& databaseCopyPath, const fs::path& archivePath) {
    // Serialised before any file is touched, so settings that cannot be turned into text fail
    // without leaving anything behind.
    const std::string text = settingsMap.dump();
    CopyDatabase(databasePath, databaseCopyPath);
    const std::set<std::string> names(fileNames.begin(), fileNames.end());
    {
        // The inner scope ends the writer before the temporary files are deleted; if an exception
        // occurs inside it, the unfinished archive is discarded.
        ZipWriter writer(archivePath);
        common::safeWriteAsString(settingsTextPath, text);
        // These two fixed names are the ones readBackupArchive looks for after unpacking, so both
        // sides must change together.
        writer.addFile("database.sqlite", databaseCopyPath);
        writer.addFile("config.json", settingsTextPath);
        AddListed(writer, profilesPath, names);
        AddListed(writer, scriptsPath, names);
        writer.close();
    }
    common::safeDelete(settingsTextPath);
    common::safeDelete(databaseCopyPath);
    return archivePath;
}

QFuture<fs::path> backupTask(Json settingsMap, std::vector<std::string> fileNames,
                             common::PlatformFolders folders) {
    // The job runs after this function has returned, so everything it needs is moved into a value
    // that travels with it.
    struct Input {
        Json settingsMap;
        std::vector<std::string> fileNames;
        common::PlatformFolders folders;
    };
    return common::runInBackground(
        [](Input& in) {
            common::AppPath paths(in.folders);
            // The unique id keeps backups that overlap in time from sharing temporary files. The
            // three files of one backup share this stem and differ in their extension.
            const fs::path stem = paths.tempPath() / ("backup" + common::uniqueId());
            auto named = [&](const char* extension) {
                fs::path p = stem;
                p += extension;
                return p;
            };
            return writeBackupArchive(in.settingsMap, paths.databasePath(), in.fileNames,
                                      paths.profilesPath(), paths.scriptsDirPath(), named(".json"),
                                      named(".db"), named(".zip"));
        },
        Input{std::move(settingsMap), std::move(fileNames), std::move(folders)});
}

std::optional<fs::path> restoreEntryPath(const fs::path& restoreDir, std::string_view name) {
    const std::string normal = NormalisedEntryName(name);
    // Testing for "../" with the slash lets an ordinary name such as "..notes" through, while
    // "..", "../x" and absolute names are refused.
    if (normal.empty() || normal.front() == '/' || normal == ".." || normal.starts_with("../"))
        return std::nullopt;
    const fs::path root = restoreDir.lexically_normal();
    // Works on the text of the paths alone and does not look at the disk. With root "/r",
    // "profiles/7.yaml" gives "/r/profiles/7.yaml"; the result is then compared with the root
    // again, so the root itself or a path outside it yields no value.
    const fs::path joined = (root / normal).lexically_normal();
    const fs::path relative = joined.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return joined;
}

void copyWithMapList(const std::vector<std::pair<fs::path, fs::path>>& pairs) {
    for (const auto& [source, target] : pairs) {
        // A missing source is passed over, so a database row without its file does not stop a
        // restore.
        if (!fs::exists(source)) continue;
        if (target.has_parent_path()) fs::create_directories(target.parent_path());
        // The temporary copy sits beside the target, hence on the same file system, where a rename
        // swaps it in whole. A failure affects the current pair; pairs already done stay in place.
        fs::path part = target;
        part += ".tmp-" + common::uniqueId();
        try {
            fs::copy_file(source, part, fs::copy_options::overwrite_existing);
            fs::rename(part, target);
        } catch (...) {
            // The non-throwing form of remove keeps a failed clean-up from replacing the original
            // error.
            std::error_code ignored;
            fs::remove(part, ignored);
            throw;
        }
    }
}

MigrationData readBackupArchive(const fs::path& archivePath, const fs::path& homeDir,
                                const fs::path& restoreDir, std::string_view invalidBackupFile,
                                const BackupLimits& limits) {
    {
        // Opened before the restore folder is cleared, so an unreadable archive leaves that folder
        // as it was. The enclosing scope closes the archive before the unpacked files are used.
        ZipReader archive(archivePath);
        // What an earlier restore cut short left there must not pass for this archive's content.
        fs::remove_all(restoreDir);
        fs::create_directories(restoreDir);
        const std::vector<Entry> entries = CheckedEntries(archive, restoreDir, limits);
        // Must stay ahead of the unpacking loop: both checks have to pass before the first entry
        // is written.
        RefuseNamesWithNul(archivePath);
        std::vector<char> buffer(kCopyBuffer);
        std::uint64_t unpacked = 0;
        // The running total goes into each call, so the overall limit covers all entries together
        // and not each by itself.
        for (const auto& entry : entries) unpacked += Unpack(archive, entry, buffer, unpacked, limits);
    }

    const fs::path configFile = restoreDir / "config.json";
    if (!fs::is_regular_file(configFile)) throw MessageException(std::string(invalidBackupFile));
    const Json config = common::ParseJson(ReadText(configFile));
    if (!config.is_object() && !config.is_null())
        throw enums::FormatError("config.json: expected an object, got " +
                                 std::string(common::JsonKind(config)));
    // A missing or null version counts as 0, the mark of a legacy config.
    std::int64_t version = 0;
    if (config.is_object() && config.contains("version") && !config["version"].is_null()) {
        if (!config["version"].is_number_integer())
            throw enums::FormatError("config.json \"version\": expected an integer");
        version = config["version"].get<std::int64_t>();
    }
    std::optional<models::Untyped> map;
    // A null config leaves the map empty; that also keeps it out of the legacy branch below,
    // although its version is 0.
    if (config.is_object()) map = models::Untyped(config);

    if (version == 0 && map) {
        Json legacy = config;
        return migrateLegacyConfig(legacy, restoreDir, homeDir);
    }
    const fs::path databaseFile = restoreDir / "database.sqlite";
    // Without a database there are no rows to name any files, so the settings alone are returned
    // and nothing is copied.
    if (!fs::exists(databaseFile)) return MigrationData{.configMap = map};

    // Read before anything is copied, so a database that cannot be opened or read leaves the home
    // folder's files untouched.
    MigrationData data = ReadBackupDatabase(databaseFile, map);
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (const auto& profile : data.profiles) {
        // The ids in the rows decide what is copied: profile 7 takes "profiles/7.yaml" from the
        // restore folder to the same relative path under the home folder. Unpacked files without a
        // row stay behind.
        const std::string name = std::to_string(profile.id) + ".yaml";
        copies.emplace_back(restoreDir / "profiles" / name, homeDir / "profiles" / name);
    }
    for (const auto& script : data.scripts) {
        const std::string name = std::to_string(script.id) + ".js";
        copies.emplace_back(restoreDir / "scripts" / name, homeDir / "scripts" / name);
    }
    copyWithMapList(copies);
    return data;
}

QFuture<MigrationData> restoreTask(std::string invalidBackupFile, common::PlatformFolders folders) {
    struct Input {
        std::string invalidBackupFile;
        common::PlatformFolders folders;
    };
    return common::runInBackground(
        [](Input& in) {
            common::AppPath paths(in.folders);
            // No limits are passed, so the declaration's defaults apply. The message is handed on
            // as a view into the job's own input, which lives until the call returns.
            return readBackupArchive(paths.backupFilePath(), paths.homeDirPath(), paths.restoreDirPath(),
                                     in.invalidBackupFile);
        },
        Input{std::move(invalidBackupFile), std::move(folders)});
}

}  // namespace app::database
