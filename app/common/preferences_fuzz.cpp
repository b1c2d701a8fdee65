// Hostile settings files (damaged, hand-edited or left by another version) through the store's
// outer JSON reader, the settings door's readers over it, and a write back.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/preferences.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path file =
        fs::temp_directory_path() / ("zv-prefs-fuzz-" + std::to_string(getpid()) + ".json");
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    using app::common::Preferences;
    using app::common::PreferencesStore;
    try {
        auto store = PreferencesStore::open(file);
        (void)store->get("config");
        (void)store->getStringList("dashboardOrder");
        (void)store->setString("fuzz", "value");
    } catch (const std::exception&) {
        // A file that is not JSON is refused with an exception.
    }
    try {
        Preferences prefs(file);
        if (prefs.isInit()) {
            (void)prefs.getConfigMap();
            (void)prefs.getVarnelConfigMap();
            (void)prefs.getVersion();
        }
    } catch (const std::exception&) {
    }
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(file.string() + ".tmp", ec);
    return 0;
}
