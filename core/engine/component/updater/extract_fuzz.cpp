// Hostile archives through the unpacker and its path and link checks. The first input byte picks
// the rest's form: a zip or gzip file as it is; (1) a tar the harness compresses, so that the tar
// reader sees arbitrary headers; or (2, 3) a gzip-compressed tar or a zip the harness writes from
// records of [kind, name length, name, target or content length, target or content], so that
// arbitrary names, links and folders reach the checks. Whatever the archive holds, nothing may
// land outside the destination and no link may be created: the harness aborts if either happens.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/engine/component/updater/utils.h"

namespace fs = std::filesystem;

namespace {

std::string Gzip(std::string_view in) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return r == Z_STREAM_END ? out : std::string();
}

// Entries from records: kind 0 a file, 1 a folder, 2 a symbolic link, 3 a hard link.
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string Written(std::string_view in, bool zip) {
    std::unique_ptr<archive, WriteCloser> a(archive_write_new());
    if (zip) {
        archive_write_set_format_zip(a.get());
    } else {
        archive_write_set_format_pax_restricted(a.get());
        archive_write_add_filter_gzip(a.get());
    }
    std::string out(1 << 20, '\0');
    size_t used = 0;
    if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK) return {};
    while (in.size() >= 3) {
        const int kind = in[0] & 3;
        const size_t nameLength = std::min<size_t>(uint8_t(in[1]), in.size() - 2);
        const std::string name(in.substr(2, nameLength));
        in.remove_prefix(2 + nameLength);
        const size_t bodyLength = in.empty() ? 0 : std::min<size_t>(uint8_t(in[0]), in.size() - 1);
        const std::string body(in.substr(in.empty() ? 0 : 1, bodyLength));
        in.remove_prefix(std::min(in.size(), 1 + bodyLength));
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_perm(e, 0755);
        if (kind == 0) {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, la_int64_t(body.size()));
        } else if (kind == 1) {
            archive_entry_set_filetype(e, AE_IFDIR);
        } else if (kind == 2) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, body.c_str());
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, body.c_str());
        }
        if (archive_write_header(a.get(), e) == ARCHIVE_OK && kind == 0) {
            (void)archive_write_data(a.get(), body.data(), body.size());
        }
        archive_entry_free(e);
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) return {};
    out.resize(used);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    static const fs::path sandbox =
        fs::temp_directory_path() / ("zv-extract-fuzz-" + std::to_string(getpid()));
    const fs::path dest = sandbox / "dest";
    std::error_code ec;
    fs::remove_all(sandbox, ec);
    fs::create_directories(dest, ec);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string archive;
    switch (data[0] & 3) {
        case 0:
            archive.assign(rest);
            break;
        case 1:
            archive = Gzip(rest);
            break;
        default:
            archive = Written(rest, data[0] & 1);
            break;
    }
    (void)core::updater::extract(archive, dest.string());
    for (const auto& e : fs::directory_iterator(sandbox, ec)) {
        if (e.path() != dest) std::abort();  // an entry escaped the destination
    }
    for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->is_symlink()) std::abort();  // a link was created
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(sandbox, ec);
    return 0;
}
