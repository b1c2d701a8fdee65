#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/common/log_capture.h"
#include "app/common/preferences.h"
#include "app/common/test_files.h"
#include "app/enum/errors.h"
#include "app/models/config.h"

namespace app::common {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

Json FileJson(const fs::path& p) { return Json::parse(ReadAll(p)); }

TEST(Preferences, MissingFileIsAnEmptyStore) {
    TestDir dir;
    Preferences prefs(dir.path() / "shared_preferences.json");
    EXPECT_TRUE(prefs.isInit());
    EXPECT_FALSE(prefs.getConfigMap());
    EXPECT_EQ(prefs.getVersion(), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "shared_preferences.json"));

    for (const char* text : {"", "  \n", "[1,2]", "\"text\""}) {
        WriteText(dir.path() / "p.json", text);
        Preferences other(dir.path() / "p.json");
        EXPECT_TRUE(other.isInit()) << text;
        EXPECT_FALSE(other.getConfigMap()) << text;
    }
}

TEST(Preferences, InvalidJsonLeavesTheStoreClosed) {
    TestDir dir;
    const fs::path file = dir.path() / "shared_preferences.json";
    WriteText(file, "{\"appdata.version\": 1");
    Preferences prefs(file);
    EXPECT_FALSE(prefs.isInit());
    EXPECT_FALSE(prefs.saveConfig(Json::object()));
    EXPECT_FALSE(prefs.getConfigMap());
    EXPECT_EQ(prefs.getVersion(), 0);
    prefs.setVersion();
    prefs.clearPreferences();
    EXPECT_EQ(ReadAll(file), "{\"appdata.version\": 1");
    EXPECT_FALSE(Preferences(fs::path()).isInit());
}

TEST(Preferences, EveryKeyUnderItsPrefixAndForeignKeysKept) {
    TestDir dir;
    const fs::path file = dir.path() / "home" / "shared_preferences.json";
    fs::create_directories(file.parent_path());
    WriteText(file, R"({"other.key":"kept","appdata.varnel_config":"{\"mode\":\"rule\"}"})");
    {
        Preferences prefs(file);
        ASSERT_TRUE(prefs.isInit());
        EXPECT_TRUE(prefs.saveConfig(Json{{"overrideDns", true}}));
        prefs.setVersion();
        ASSERT_TRUE(prefs.store()->setStringList("dashboardOrder", {"2", "0", "1"}));
        EXPECT_EQ(prefs.getVarnelConfigMap(), (Json{{"mode", "rule"}}));
    }
    const std::string text = ReadAll(file);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "written compactly";
    Json stored = FileJson(file);
    EXPECT_EQ(stored["other.key"], "kept");
    EXPECT_EQ(stored["appdata.config"], "{\"overrideDns\":true}");
    EXPECT_EQ(stored["appdata.version"], 1);
    EXPECT_EQ(stored["appdata.dashboardOrder"], (Json{"2", "0", "1"}));
    for (const auto& [key, value] : stored.items())
        EXPECT_TRUE(key == "other.key" || key.starts_with(PreferencesStore::kPrefix)) << key;
    EXPECT_EQ(PreferencesStore::kPrefix.size(), 8u);

    Preferences reopened(file);
    EXPECT_EQ(reopened.getVersion(), 1);
    EXPECT_EQ(reopened.getConfigMap(), (Json{{"overrideDns", true}}));
    EXPECT_EQ(reopened.store()->getStringList("dashboardOrder"), (std::vector<std::string>{"2", "0", "1"}));

    reopened.clearVarnelConfig();
    Json cleared = FileJson(file);
    EXPECT_FALSE(cleared.contains("appdata.varnel_config"));
    EXPECT_EQ(cleared["appdata.version"], 1);

    reopened.clearPreferences();
    EXPECT_EQ(FileJson(file), (Json{{"other.key", "kept"}}));
    EXPECT_EQ(reopened.getVersion(), 0);
}

TEST(Preferences, DamagedValuesAreLoggedAndReadAsNothing) {
    TestDir dir;
    const fs::path file = dir.path() / "p.json";
    const struct {
        std::string value;
        std::string error;
    } cases[] = {
        {R"("not json")", "[APP] getConfigMap error "},
        {R"("[1]")", "[APP] getConfigMap error "},
        {R"(5)", "[APP] getConfigMap error "},
    };
    for (const auto& c : cases) {
        WriteText(file, R"({"appdata.config":)" + c.value + "}");
        LogCapture log;
        Preferences prefs(file);
        EXPECT_FALSE(prefs.getConfigMap()) << c.value;
        ASSERT_EQ(log.lines.size(), 1u) << c.value;
        EXPECT_TRUE(log.lines[0].text.starts_with(c.error)) << log.lines[0].text;
        EXPECT_EQ(log.lines[0].level, enums::LogLevel::warning);
    }
    WriteText(file, R"({"appdata.version":"1"})");
    Preferences prefs(file);
    EXPECT_THROW(prefs.getVersion(), enums::FormatError);
}

TEST(Preferences, ADamagedSectionFallsBackWhileTheOthersLoad) {
    TestDir dir;
    const fs::path file = dir.path() / "p.json";
    Json config = {{"overrideDns", true},
                   {"appSettingProps", {{"autoLaunch", true}}},
                   {"themeProps", {{"schemeVariant", "sparkly"}}},
                   {"networkProps", {{"systemProxy", "not a bool"}}}};
    WriteText(file, Json{{"appdata.config", config.dump()}}.dump());
    LogCapture log;
    Preferences prefs(file);
    auto map = prefs.getConfigMap();
    ASSERT_TRUE(map);
    auto record = models::Config::fromJson(*map);
    EXPECT_TRUE(record.overrideDns);
    EXPECT_TRUE(record.appSettingProps.autoLaunch);
    EXPECT_EQ(record.themeProps, models::ThemeProps::groupDefault());
    EXPECT_EQ(record.networkProps, models::NetworkProps::groupDefault());
    auto texts = log.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].starts_with("[APP] Discarded damaged network settings and restored defaults: "))
        << texts[0];
    EXPECT_TRUE(texts[1].starts_with("[APP] Discarded damaged theme settings and restored defaults: "))
        << texts[1];

    // The record written back is read back whole.
    EXPECT_TRUE(prefs.saveConfig(record));
    Preferences reopened(file);
    EXPECT_EQ(models::Config::fromJson(*reopened.getConfigMap()), record);
}

// ---- A kill mid-write ----

// The body of the writer process below; a plain run of the test binary skips it.
TEST(PreferencesChild, WriteForever) {
    const char* path = std::getenv("ZV_PREFS_CHILD_PATH");
    if (!path) GTEST_SKIP() << "only run as a child of the kill test";
    LogCapture quiet;
    Preferences prefs{fs::path(path)};
    const std::string big(256 * 1024, 'x');
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::int64_t i = 0;; ++i) prefs.saveConfig(Json{{"round", i}, {"filler", big}});
}

TEST(Preferences, AKillMidWriteLosesNothing) {
    TestDir dir;
    const fs::path file = dir.path() / "shared_preferences.json";
    {
        Preferences prefs(file);
        ASSERT_TRUE(prefs.saveConfig(Json{{"round", -1}}));
    }
    for (int run = 0; run < 3; ++run) {
        SelfChild child =
            SpawnSelf("PreferencesChild.WriteForever", {"ZV_PREFS_CHILD_PATH=" + file.string()});
        ReadUntilAny(child.out, {"ready\n"});
        close(child.out);
        const pid_t pid = child.pid;
        usleep(static_cast<useconds_t>(50000 + run * 37000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);

        Preferences after(file);
        ASSERT_TRUE(after.isInit()) << "run " << run;
        auto map = after.getConfigMap();
        ASSERT_TRUE(map) << "run " << run;
        EXPECT_TRUE((*map)["round"].is_number_integer());
    }
}

}  // namespace
}  // namespace app::common
