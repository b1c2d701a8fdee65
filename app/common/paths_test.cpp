#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "app/common/log_capture.h"
#include "app/common/paths.h"
#include "app/common/test_files.h"

namespace app::common {
namespace {

namespace fs = std::filesystem;

PlatformFolders FoldersUnder(const fs::path& root,
                             std::pair<std::string, std::string> names = {"tovisk", "zelk-varnel"}) {
    PlatformFolders f = platformFolders();
    f.applicationSupportRoot = [root] { return root / "data"; };
    f.productNames = [names] { return names; };
    f.temporary = [root] { return root / "tmp"; };
    f.downloads = [] { return std::nullopt; };
    f.executable = [root] { return root / "bin" / "zelk-varnel"; };
    return f;
}

TEST(AppPath, NamesEveryFileAndFolder) {
    TestDir dir;
    AppPath paths(FoldersUnder(dir.path()));
    const fs::path home = dir.path() / "data" / "tovisk" / "zelk-varnel";
    EXPECT_EQ(paths.homeDirPath(), home);
    EXPECT_TRUE(fs::is_directory(home));
    const struct {
        fs::path got, want;
    } cases[] = {
        {paths.databasePath(), home / "database.sqlite"},
        {paths.configFilePath(), home / "config.yaml"},
        {paths.sharedPreferencesPath(), home / "shared_preferences.json"},
        {paths.lockFilePath(), home / "zelk-varnel.lock"},
        {paths.backupFilePath(), home / "backup.zip"},
        {paths.restoreDirPath(), home / "restore"},
        {paths.profilesPath(), home / "profiles"},
        {paths.getProfilePath(12), home / "profiles" / "12.yaml"},
        {paths.getProvidersRootPath(), home / "profiles" / "providers"},
        {paths.getProviderDirPath(12, "rules"), home / "profiles" / "providers" / "12" / "rules"},
        {paths.scriptsDirPath(), home / "scripts"},
        {paths.getScriptPath(7), home / "scripts" / "7.js"},
        {paths.tempPath(), dir.path() / "tmp"},
        // No Downloads folder on this platform: the home directory stands in.
        {paths.downloadDirPath(), home},
        {paths.executableDirPath(), dir.path() / "bin"},
        {paths.corePath(), dir.path() / "bin" / ("ZelkVarnelCore" + paths.executableExtension())},
        {paths.helperPath(), dir.path() / "bin" / ("ZelkVarnelHelperService" + paths.executableExtension())},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_TRUE(fs::is_directory(dir.path() / "tmp"));

    fs::path a = paths.tempFilePath(), b = paths.tempFilePath();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), dir.path() / "tmp");
    EXPECT_TRUE(a.filename().string().starts_with("temp"));

    paths.ensureProviderDirs(12);
    EXPECT_TRUE(fs::is_directory(home / "profiles" / "providers" / "12" / "proxies"));
    EXPECT_TRUE(fs::is_directory(home / "profiles" / "providers" / "12" / "rules"));
}

TEST(AppPath, RunningSystemUsesTheXdgDataHome) {
    TestDir dir;
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    AppPath paths;
    EXPECT_EQ(paths.homeDirPath(), dir.path() / "tovisk" / "zelk-varnel");
    EXPECT_EQ(paths.executableExtension(), "");
    EXPECT_EQ(paths.executableDirPath(), fs::read_symlink("/proc/self/exe").parent_path());
    if (old) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

TEST(AppPath, CleansAndFallsBackOnProductNames) {
    EXPECT_EQ(cleanFolderName("a<b>c:d\"e/f\\g|h?i*j"), "a_b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(cleanFolderName("name. . \t"), "name. ");
    EXPECT_EQ(cleanFolderName(" ..."), " ");
    EXPECT_EQ(cleanFolderName(std::string(300, 'x')).size(), 255u);

    TestDir dir;
    AppPath noCompany(FoldersUnder(dir.path(), {"...", "Product?"}));
    EXPECT_EQ(noCompany.homeDirPath(), dir.path() / "data" / "Product_");
    AppPath noNames(FoldersUnder(dir.path(), {"", " "}));
    EXPECT_EQ(noNames.homeDirPath(), dir.path() / "data" / "zelk-varnel");
}

TEST(AppPath, AFolderThePlatformCannotGiveFailsEveryPathOnIt) {
    PlatformFolders f = platformFolders();
    int calls = 0;
    f.applicationSupportRoot = [&calls]() -> fs::path {
        ++calls;
        throw std::runtime_error("no folder");
    };
    AppPath paths(f);
    EXPECT_THROW(paths.databasePath(), std::runtime_error);
    EXPECT_THROW(paths.homeDirPath(), std::runtime_error);
    EXPECT_EQ(calls, 1);
}

TEST(AppPath, DatedNamesAndThePipeName) {
    EXPECT_TRUE(getBackupFileName().starts_with("zelk-varnel_backup_"));
    EXPECT_TRUE(getBackupFileName().ends_with(".zip"));
    EXPECT_EQ(getBackupFileName().size(), std::string("zelk-varnel_backup_2024-05-01.zip").size());
    EXPECT_TRUE(logFileName().starts_with("zelk-varnel_"));
    EXPECT_EQ(logFileName().size(), std::string("zelk-varnel_2024-05-01.log").size());

    const std::string& pipe = windowsPipeName();
    EXPECT_EQ(&pipe, &windowsPipeName());
    ASSERT_EQ(pipe.size(), std::string("\\\\.\\pipe\\ZelkVarnelCore_").size() + 32);
    EXPECT_TRUE(pipe.starts_with("\\\\.\\pipe\\ZelkVarnelCore_"));
    EXPECT_EQ(pipe.find_first_not_of("0123456789abcdef", pipe.size() - 32), std::string::npos);
    EXPECT_NE(createCoreSessionId(), createCoreSessionId());
}

TEST(SafeFiles, WriteCopyAndDeleteTolerateWhatIsMissing) {
    TestDir dir;
    const fs::path file = dir.path() / "a" / "b" / "c.txt";
    EXPECT_EQ(safeWriteAsString(file, "first, longer"), file);
    safeWriteAsBytes(file, std::string("x\0y", 3));
    EXPECT_EQ(ReadAll(file), std::string("x\0y", 3));

    const fs::path copy = dir.path() / "d" / "copy.txt";
    safeCopy(file, copy);
    EXPECT_EQ(ReadAll(copy), std::string("x\0y", 3));
    safeWriteAsString(copy, "older and longer");
    safeCopy(file, copy);
    EXPECT_EQ(ReadAll(copy), std::string("x\0y", 3));

    // A missing source leaves an empty file in its place and the target untouched.
    const fs::path missing = dir.path() / "e" / "missing.txt";
    safeCopy(missing, copy);
    EXPECT_TRUE(fs::is_regular_file(missing));
    EXPECT_EQ(fs::file_size(missing), 0u);
    EXPECT_EQ(ReadAll(copy), std::string("x\0y", 3));

    EXPECT_NO_THROW(safeDelete(dir.path() / "nothing"));
    EXPECT_NO_THROW(safeDeletePath(dir.path() / "nothing" / "deeper"));
    EXPECT_THROW(safeDelete(dir.path() / "a"), fs::filesystem_error);  // a folder with content
    safeDeletePath(dir.path() / "a");
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    safeDeletePath(copy);
    EXPECT_FALSE(fs::exists(copy));
    safeDelete(dir.path() / "e", true);
    EXPECT_FALSE(fs::exists(dir.path() / "e"));
}

TEST(SafeFiles, AnAtomicWriteLeavesOnlyTheNewFile) {
    TestDir dir;
    const fs::path file = dir.path() / "x" / "prefs.json";
    writeFileAtomically(file, "one");
    writeFileAtomically(file, "two");
    EXPECT_EQ(ReadAll(file), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    // A folder in the file's place: the write fails and leaves no temporary file behind.
    fs::create_directories(dir.path() / "x" / "dir" / "inner");
    EXPECT_THROW(writeFileAtomically(dir.path() / "x" / "dir", "three"), fs::filesystem_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);
}

// ---- The single-instance lock across processes ----

// The body of the child processes below; a plain run of the test binary skips it.
TEST(LockChild, Run) {
    const char* path = std::getenv("ZV_LOCK_CHILD_PATH");
    const char* mode = std::getenv("ZV_LOCK_CHILD_MODE");
    if (!path || !mode) GTEST_SKIP() << "only run as a child of SingleInstanceLock tests";
    LogCapture log;
    SingleInstanceLock lock;
    lock.resolvePath = [path] { return fs::path(path); };
    bool held = lock.acquire();
    for (const auto& line : log.texts()) std::printf("%s\n", line.c_str());
    std::printf("%s\n", held ? "held" : "refused");
    std::fflush(stdout);
    if (std::string(mode) == "hold" && held) {
        for (;;) pause();
    }
    std::_Exit(held ? 0 : 1);
}

SelfChild StartChild(const fs::path& lockPath, const char* mode) {
    return SpawnSelf("LockChild.Run",
                     {"ZV_LOCK_CHILD_PATH=" + lockPath.string(), std::string("ZV_LOCK_CHILD_MODE=") + mode});
}

std::string ReadUntilVerdict(int fd) { return ReadUntilAny(fd, {"held\n", "refused\n"}); }

int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstanceLock, ASecondProcessIsRefusedUntilTheFirstDies) {
    TestDir dir;
    const fs::path lockPath = dir.path() / "zelk-varnel.lock";

    SelfChild holder = StartChild(lockPath, "hold");
    std::string held = ReadUntilVerdict(holder.out);
    ASSERT_NE(held.find("held\n"), std::string::npos) << held;

    SelfChild second = StartChild(lockPath, "try");
    std::string refused = ReadUntilVerdict(second.out);
    EXPECT_EQ(WaitExit(second.pid), 1);
    EXPECT_NE(refused.find("[APP] single instance lock acquire failed "), std::string::npos) << refused;
    EXPECT_NE(refused.find("refused\n"), std::string::npos) << refused;
    close(second.out);

    // A crash leaves the file in place; its lock goes with the process.
    kill(holder.pid, SIGKILL);
    WaitExit(holder.pid);
    close(holder.out);
    EXPECT_TRUE(fs::exists(lockPath));

    SelfChild third = StartChild(lockPath, "try");
    std::string again = ReadUntilVerdict(third.out);
    EXPECT_EQ(WaitExit(third.pid), 0) << again;
    close(third.out);
}

TEST(SingleInstanceLock, AFailureIsLoggedAndYieldsFalse) {
    TestDir dir;
    LogCapture log;
    SingleInstanceLock lock;
    lock.resolvePath = [&dir] { return dir.path() / "no-such-folder" / "zelk-varnel.lock"; };
    EXPECT_FALSE(lock.acquire());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, enums::LogLevel::warning);
    EXPECT_TRUE(log.lines[0].text.starts_with("[APP] single instance lock acquire failed "))
        << log.lines[0].text;

    // Within one process a second holder is refused too, and the first keeps its lock.
    lock.resolvePath = [&dir] { return dir.path() / "zelk-varnel.lock"; };
    EXPECT_TRUE(lock.acquire());
    EXPECT_TRUE(lock.acquire());
    SingleInstanceLock other;
    other.resolvePath = lock.resolvePath;
    EXPECT_FALSE(other.acquire());
}

}  // namespace
}  // namespace app::common
