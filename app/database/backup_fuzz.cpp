// Hostile backup archives through the restore: the ZIP reader with its entry checks, the unpacking
// into the restore folder, and the reading of "config.json" and the database found there. The first
// input byte picks the rest's form: (bit 0 clear) the archive file as it is, or a ZIP the harness
// writes from records of [name length, name, two bytes of size, content], so that the readers
// behind the ZIP layer meet arbitrary entries. Nothing may be written outside the working folder
// the harness gives: it aborts if something is.

#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "app/database/backup.h"

namespace fs = std::filesystem;

namespace {

bool WriteZip(const fs::path& file, const uint8_t* data, size_t size) {
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) return false;
    while (size >= 1) {
        const size_t nameLength = std::min<size_t>(data[0], size - 1);
        std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
        data += 1 + nameLength;
        size -= 1 + nameLength;
        size_t length = 0;
        if (size >= 2) {
            length = std::min<size_t>(size_t(data[0]) << 8 | data[1], size - 2);
            data += 2;
            size -= 2;
        }
        zip_source_t* src = zip_source_buffer(z, data, length, 0);
        if (src && zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0)
            zip_source_free(src);
        data += length;
        size -= length;
    }
    return zip_close(z) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    static const fs::path work = fs::temp_directory_path() / ("zv-backup-fuzz-" + std::to_string(getpid()));
    const fs::path archive = work / "backup.zip", home = work / "home", restore = work / "restore";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(home, ec);
    if (data[0] & 1) {
        if (!WriteZip(archive, data + 1, size - 1)) return 0;
    } else {
        FILE* f = std::fopen(archive.c_str(), "wb");
        if (!f) return 0;
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    app::database::BackupLimits limits;
    limits.maxEntries = 64;
    limits.maxEntryBytes = 1 << 20;
    limits.maxBytes = 4 << 20;
    try {
        (void)app::database::readBackupArchive(archive, home, restore, app::database::kInvalidBackupFile,
                                               limits);
    } catch (const std::exception&) {
        // Every refusal is an exception the restore task hands to its caller.
    }
    for (const auto& e : fs::directory_iterator(work, ec)) {
        if (e.path() != archive && e.path() != home && e.path() != restore) std::abort();
    }
    fs::remove_all(work, ec);
    return 0;
}
