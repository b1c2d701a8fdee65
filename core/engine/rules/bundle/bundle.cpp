/*
 * Reads single entries out of the 7z archive with libarchive. Open walks the headers in order
 * until it meets the wanted regular file, then hands the archive handle, now standing at that
 * entry's data, to a file object that reads on from there. The handle has one owner at a time:
 * Open frees it on each failure, and after success the file object does so in Close or its
 * destructor.
 */
#include "core/engine/rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/constant/path.h"

namespace core::rules::bundle {

namespace {

Error archiveError(archive* a) {
    // The text belongs to the handle and may be null, so call this before archive_read_free.
    const char* text = archive_error_string(a);
    return errors::New(text ? text : "archive error");
}

class file final : public File {
  public:
    file(archive* a, FileInfo info) : a_(a), info_(std::move(info)) {}
    // Drops the error; a caller who wants it calls Close first.
    ~file() override { (void)Close(); }

    Result<size_t> Read(std::span<uint8_t> buf) override {
        if (!a_) return errors::New("read " + info_.Name + ": file already closed");
        la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
        if (n < 0) return archiveError(a_);
        // libarchive reports the entry's end as 0 bytes; ReadAll stops on the ErrEOF made from it.
        if (n == 0) return errors::ErrEOF;
        return static_cast<size_t>(n);
    }
    const FileInfo& Stat() const override { return info_; }
    Error Close() override {
        if (!a_) return {};
        std::vector<Error> errs;
        // The entry has nothing of its own to release; the archive does.
        if (archive_read_close(a_) != ARCHIVE_OK) errs.push_back(archiveError(a_));
        archive_read_free(a_);
        // Marks the file closed: a second Close does nothing, and Read fails without touching the
        // freed handle.
        a_ = nullptr;
        return errors::Join(std::move(errs));
    }

  private:
    archive* a_;
    FileInfo info_;
};

}  // namespace

Result<std::vector<uint8_t>> File::ReadAll() {
    std::vector<uint8_t> out;
    uint8_t buf[64 * 1024];
    for (;;) {
        Result<size_t> n = Read(buf);
        if (!n) {
            if (errors::Is(n.Err(), errors::ErrEOF)) return out;
            // What was read before the failure is discarded.
            return n.Err();
        }
        out.insert(out.end(), buf, buf + *n);
    }
}

Result<FilePtr> Open(std::string_view entryPath) {
    std::string path = constant::Path().BundleMRS();
    archive* a = archive_read_new();
    archive_read_support_format_7zip(a);
    // No passphrase: the archive's is empty, and libarchive takes no empty one.
    if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        Error err = archiveError(a);
        archive_read_free(a);
        return gofmt::Errorf("open bundle file error: %w", err);
    }
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a, &entry);
        // After a warning the header is still usable.
        if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) {
            const char* name = archive_entry_pathname(entry);
            // The path must match exactly, case included; a directory of that name is passed over.
            if (name && entryPath == name && archive_entry_filetype(entry) == AE_IFREG) break;
            continue;
        }
        Error err = rc == ARCHIVE_EOF
                        ? errors::New("open " + std::string(entryPath) + ": file does not exist")
                        : archiveError(a);
        archive_read_free(a);
        return gofmt::Errorf("open path in bundle file error: %w", err);
    }
    FileInfo info;
    info.Name = entryPath;
    info.Size = archive_entry_size(entry);
    info.ModTime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(archive_entry_mtime(entry)) +
            std::chrono::nanoseconds(archive_entry_mtime_nsec(entry))));
    return FilePtr(std::make_unique<file>(a, std::move(info)));
}

BundleFile MakeBundleFile(std::string entryPath) {
    if (entryPath.empty()) return nullptr;
    // Keeps its own copy of the path and opens the archive at each call, so a missing archive or
    // entry shows up only then.
    return [entryPath = std::move(entryPath)] { return Open(entryPath); };
}

}  // namespace core::rules::bundle
