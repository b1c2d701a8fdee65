#pragma once

// The rule bundle: a 7z archive of rule-set files in the home directory (BundleMRS.7z, its name
// compared without regard to case), from which a rule provider's "path-in-bundle" entry seeds its
// content when the provider's own file cannot be read. Each opening opens the archive anew, so
// callers on several tasks each have their own handle. Opening and reading read the file: call
// them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/io/io.h"

namespace core::rules::bundle {

struct FileInfo {
    std::string Name;  // the entry's path in the archive
    int64_t Size = 0;
    std::chrono::system_clock::time_point ModTime;
};

// An open entry of the archive: its bytes in order, its status, and Close for the entry and the
// archive together.
class File : public io::Reader {
  public:
    virtual const FileInfo& Stat() const = 0;
    // Closes the entry, then the archive; the failures joined, one per line.
    virtual Error Close() = 0;
    // The rest of the entry.
    Result<std::vector<uint8_t>> ReadAll();
};
using FilePtr = std::unique_ptr<File>;

// Opens the entry; "open bundle file error: %w" when the archive cannot be opened, "open path in
// bundle file error: %w" when it has no such entry (the archive is then closed again).
Result<FilePtr> Open(std::string_view entryPath);

// An opener of one entry, for the resource fetcher.
using BundleFile = std::function<Result<FilePtr>()>;
// None for an empty path.
BundleFile MakeBundleFile(std::string entryPath);

}  // namespace core::rules::bundle
