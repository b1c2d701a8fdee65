#pragma once

// The app's home directory and the names of every file and folder in it, the single-instance lock,
// and file helpers that do not fail on what is missing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app::common {

// What the platform says about the app's folders. The app links no platform layer, so this is its
// own small seam; `platformFolders` gives the running system's answers.
struct PlatformFolders {
    // The per-user application-support folder below which the company and product folders lie.
    std::function<std::filesystem::path()> applicationSupportRoot;
    // The names the running executable carries: company (may be empty) and product (may be empty).
    std::function<std::pair<std::string, std::string>()> productNames;
    std::function<std::filesystem::path()> temporary;
    // The Downloads folder; nothing when the platform has none.
    std::function<std::optional<std::filesystem::path>()> downloads;
    std::function<std::filesystem::path()> executable;
    // ".exe" where the platform's programs carry it, else empty.
    std::string executableExtension;
};
PlatformFolders platformFolders();

// A folder name made safe for the file system: < > : " / \ | ? * become "_", trailing white space
// and then trailing dots go, and the name is cut to 255 characters.
std::string cleanFolderName(std::string_view name);

// The path service. Folder look-ups happen on first use and are kept; a folder the platform cannot
// give makes every path built on it throw std::runtime_error.
class AppPath {
  public:
    explicit AppPath(PlatformFolders folders = platformFolders());
    AppPath(const AppPath&) = delete;
    AppPath& operator=(const AppPath&) = delete;

    std::filesystem::path homeDirPath();
    std::filesystem::path databasePath();
    std::filesystem::path configFilePath();
    std::filesystem::path sharedPreferencesPath();
    std::filesystem::path lockFilePath();
    std::filesystem::path backupFilePath();
    std::filesystem::path restoreDirPath();
    std::filesystem::path profilesPath();
    std::filesystem::path getProfilePath(std::int64_t id);
    std::filesystem::path getProvidersRootPath();
    // kind: "proxies" or "rules".
    std::filesystem::path getProviderDirPath(std::int64_t profileId, std::string_view kind);
    std::filesystem::path scriptsDirPath();
    std::filesystem::path getScriptPath(std::int64_t id);
    std::filesystem::path tempPath();
    // A new name in the temporary folder on every call.
    std::filesystem::path tempFilePath();
    std::filesystem::path downloadDirPath();
    std::filesystem::path executableDirPath();
    const std::string& executableExtension() const { return folders_.executableExtension; }
    std::filesystem::path corePath();
    std::filesystem::path helperPath();
    // Where the runner's bundle is (data/ with app.so and its assets, manifest.json): beside the
    // programs in a build, <prefix>/lib/zelk-varnel once installed (the programs in <prefix>/bin).
    std::filesystem::path bundleDirPath();

    // Creates the "proxies" and "rules" folders of a profile's providers where missing.
    void ensureProviderDirs(std::int64_t profileId);

  private:
    PlatformFolders folders_;
    std::once_flag homeOnce_, tempOnce_, downloadsOnce_, exeOnce_;
    std::optional<std::filesystem::path> home_, temp_, downloads_, exeDir_;
    std::string homeError_, tempError_, downloadsError_, exeError_;
};

// The process-wide path service.
AppPath& appPath();

// "zelk-varnel_backup_2024-05-01.zip" and "zelk-varnel_2024-05-01.log", with today's local date.
std::string getBackupFileName();
std::string logFileName();

// 32 lower-case hexadecimal characters from 16 secure random bytes; new on every call.
std::string createCoreSessionId();
// "\\.\pipe\ZelkVarnelCore_" and a session id, fixed for the life of the process.
const std::string& windowsPipeName();

// Keeps a second instance of the app away from the home directory: an advisory lock over the whole
// lock file, held until the process ends (the system drops it then, however the process ends).
class SingleInstanceLock {
  public:
    // Where the lock file is; `lockFilePath` of the process-wide path service by default.
    std::function<std::filesystem::path()> resolvePath;

    SingleInstanceLock();
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // True when this process now holds the lock. Never throws: a failure is logged at warning level
    // and yields false.
    bool acquire();

  private:
    int fd_ = -1;
    bool held_ = false;
};

SingleInstanceLock& singleInstanceLock();

// Write, copy and delete without failing on what is missing; any other file-system error throws
// std::filesystem::filesystem_error. Writes replace the content in place.
const std::filesystem::path& safeWriteAsString(const std::filesystem::path& file, std::string_view text);
const std::filesystem::path& safeWriteAsBytes(const std::filesystem::path& file, std::string_view bytes);
void safeCopy(const std::filesystem::path& source, const std::filesystem::path& target);
void safeDelete(const std::filesystem::path& entry, bool recursive = false);
void safeDeletePath(const std::filesystem::path& path);

// Writes a whole file so that a crash at any moment leaves either the old or the new content: the
// bytes go to a new file beside it, reach the disk, and replace the file by a rename. Missing
// folders are created. Throws std::filesystem::filesystem_error.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace app::common
