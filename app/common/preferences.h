#pragma once

// The app's settings file: a key-value store kept in one JSON object, and `Preferences`, the app's
// door to its settings record, data version and legacy core settings in it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"

namespace app::common {

// Values live in memory; every change rewrites the whole file, through a new file and a rename, so
// a crash mid-write leaves the old or the new file, never a torn one. Every key of the app carries
// `kPrefix` in the file; other keys are kept as they are and never read.
class PreferencesStore {
  public:
    static constexpr std::string_view kPrefix = "appdata.";

    // A missing or empty file, or one whose JSON is not an object, opens an empty store; a file
    // that is not valid JSON (or cannot be read), or an empty path, throws.
    static std::unique_ptr<PreferencesStore> open(const std::filesystem::path& file);

    // Keys are given without the prefix. Nothing when absent.
    std::optional<Json> get(std::string_view key) const;
    std::optional<std::vector<std::string>> getStringList(std::string_view key) const;
    // Setters and removers yield false when the file could not be written; memory keeps the change.
    bool setString(std::string_view key, std::string_view value);
    bool setInt(std::string_view key, std::int64_t value);
    bool setBool(std::string_view key, bool value);
    bool setDouble(std::string_view key, double value);
    bool setStringList(std::string_view key, const std::vector<std::string>& value);
    bool remove(std::string_view key);
    // Removes every key of the app.
    bool clear();

    ~PreferencesStore();

  private:
    explicit PreferencesStore(std::filesystem::path file);
    bool set(std::string_view key, Json value);
    bool write() const;

    std::filesystem::path file_;
    std::unique_ptr<Json> values_;  // the whole object, foreign keys included
};

class Preferences {
  public:
    explicit Preferences(const std::filesystem::path& file);

    bool isInit() const { return store_ != nullptr; }
    // Stores the settings record's JSON form as text under "config"; false when the store is not
    // open or the file could not be written.
    bool saveConfig(const Json& configJson);
    template <class Config>
    requires requires(const Config& c) { c.toJson(); }
    bool saveConfig(const Config& config) { return saveConfig(config.toJson()); }
    // The object stored as text under "config" ("varnel_config"); nothing when absent, when the
    // store is not open, or (with a warning line) when the value is damaged.
    std::optional<Json> getConfigMap();
    std::optional<Json> getVarnelConfigMap();
    // 0 when absent; throws enums::FormatError when the value is not an integer.
    std::int64_t getVersion();
    void setVersion();
    void clearVarnelConfig();
    void clearPreferences();
    // The open store (for "dashboardOrder"), or null.
    PreferencesStore* store() { return store_.get(); }

    static constexpr std::int64_t kDataVersion = 1;

  private:
    std::optional<Json> getJsonText(std::string_view key, std::string_view label);
    std::unique_ptr<PreferencesStore> store_;
};

// The process-wide instance over `sharedPreferencesPath`, opened on first use.
Preferences& preferences();

}  // namespace app::common
