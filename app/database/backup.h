#pragma once

// The backup archive: one ZIP file with "database.sqlite", "config.json" and the profile and script
// documents the database lists, and its way back into a `MigrationData` through the restore folder.
// The tasks run in a background worker and speak QFuture, so their users link Qt themselves.

#include <QFuture>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/common/paths.h"
#include "app/models/state.h"

namespace app::database {

// What an archive may hold before its restore is refused: a backup is the database, the settings
// and documents, far below these.
struct BackupLimits {
    std::uint64_t maxEntries = 100000;
    std::uint64_t maxEntryBytes = std::uint64_t{512} << 20;
    std::uint64_t maxBytes = std::uint64_t{2} << 30;
};

inline constexpr std::string_view kInvalidBackupFile = "Invalid backup file";

// Includes a file or folder of the listing when its base name is in `fileNames`.
bool keepListed(const std::filesystem::path& entry, const std::set<std::string>& fileNames);

// Writes the archive; gives its path. The database goes in as a consistent copy read through
// SQLite, so a write of the open app running meanwhile cannot tear it.
std::filesystem::path writeBackupArchive(
    const common::Json& settingsMap, const std::filesystem::path& databasePath,
    const std::vector<std::string>& fileNames, const std::filesystem::path& profilesPath,
    const std::filesystem::path& scriptsPath, const std::filesystem::path& settingsTextPath,
    const std::filesystem::path& databaseCopyPath, const std::filesystem::path& archivePath);

// `writeBackupArchive` in a background worker with working files named "backup" + a unique id in
// the temporary folder; gives the archive's path, which the caller deletes after use.
QFuture<std::filesystem::path> backupTask(common::Json settingsMap, std::vector<std::string> fileNames,
                                          common::PlatformFolders folders = common::platformFolders());

// Where an entry may be written below the restore folder; nothing for a name that is empty after
// normalising, and nothing for one that would leave the folder.
std::optional<std::filesystem::path> restoreEntryPath(const std::filesystem::path& restoreDir,
                                                      std::string_view name);

// Copies each source to its target (through a new file and a rename, so a target is never torn);
// a missing source copies nothing and leaves its target as it was.
void copyWithMapList(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& pairs);

// Unpacks the archive into `restoreDir` and reads it. An archive that is not a ZIP file, is cut
// short, holds an entry that would leave the folder, a link, an entry name with a NUL, too many
// entries or too many bytes is refused (common::MessageException) before anything outside the
// restore folder is written. Without "config.json" it fails with `invalidBackupFile`.
models::MigrationData readBackupArchive(const std::filesystem::path& archivePath,
                                        const std::filesystem::path& homeDir,
                                        const std::filesystem::path& restoreDir,
                                        std::string_view invalidBackupFile = kInvalidBackupFile,
                                        const BackupLimits& limits = {});

// `readBackupArchive` of `backupFilePath` into `restoreDirPath` in a background worker.
QFuture<models::MigrationData> restoreTask(std::string invalidBackupFile = std::string(kInvalidBackupFile),
                                           common::PlatformFolders folders = common::platformFolders());

}  // namespace app::database
