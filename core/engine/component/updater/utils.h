#pragma once

// Pieces shared by the updaters: whole-body downloads, unpacking archives into a folder, moving
// and copying folder trees. Everything but the download is blocking.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/component/http/http.h"

struct archive;

namespace core::updater {

using runtime::Task;

enum class compressionType { unknown = 0, zip = 1, tarGz = 2 };
std::string String(compressionType t);  // "unknown", "zip", "tar.gz"

// By the first bytes, only when there are more than 3.
compressionType detectCompressionType(std::string_view data);

// Unpacks a zip or gzip-compressed tar into dest. Every entry must stay inside dest: a name that is
// absolute or climbs out with "..", or a symbolic link pointing out of dest, stops the extraction
// ("invalid file path: %s"); links and other special entries are never created.
Error extract(std::string_view data, const std::string& dest);

// Moves the entries of src into dst (the content of src's only folder when that is all it holds),
// copying where a rename cannot cross file systems.
Error moveDir(const std::string& src, const std::string& dst);

// Writes all n bytes; 0 or the errno of the failure.
int WriteAll(int fd, const void* p, size_t n);
// Copies in to its end into out; failures name dst ("copying dst: cause").
Error CopyFd(int in, int out, const std::string& dst);

// Creates or truncates path with perm and copies the current entry's data into it.
Error WriteEntry(archive* a, const std::string& path, unsigned perm);
// libarchive's message for its last failure.
Error ArchiveError(archive* a);
struct ArchiveCloser {
    void operator()(archive* a) const;
};

// Unpacks the executable of a core package (".zip": its first entry; ".gz": the stream, named as
// its header says) into updateDir under its base name, created with mode.
Error unpack(const std::string& updateDir, const std::string& packagePath, unsigned mode);

// "op path: cause", as Go's path errors print.
Error PathError(std::string_view op, const std::string& path, int code);

// A GET of url bounded by timeout; the body whole. A status outside 2xx fails with the status text
// ("404 Not Found") and no body is read. With maxBytes > 0 at most
// that many bytes are read (the caller tells a body that reached the bound).
Task<Result<std::string>> download(std::string url, std::chrono::seconds timeout,
                                   std::vector<http::Option> options, size_t maxBytes = 0);

}  // namespace core::updater
