#pragma once

// The start-up migration: brings the stored settings up to data version 1 and yields the settings
// record the app starts with. Data of the oldest layout (version 0: profiles, scripts and rules
// inside the settings under text ids, the core settings under a preferences key of their own) is
// converted into database rows, files and a current settings map; the backup reader converts
// archives of that layout the same way.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/common/json.h"
#include "app/models/config.h"
#include "app/models/state.h"

namespace app::common {
class Preferences;
}

namespace app::database {

class Database;

// A failure of the stored data as a whole; the start-up shows its text on its error screen.
class StateError : public std::runtime_error {
  public:
    explicit StateError(const std::string& message) : std::runtime_error(message) {}
};

// What the migration reads and writes: the preferences and the database.
class AppMigrationStore {
  public:
    AppMigrationStore(common::Preferences& preferences, Database& database)
        : preferences_(preferences), database_(database) {}

    std::optional<common::Json> getConfigMap();
    std::int64_t getVersion();
    std::optional<common::Json> getVarnelConfigMap();
    bool saveConfig(const models::Config& config);
    void setVersion();
    void clearVarnelConfig();
    bool isAvailable();
    // Merges the data's rows into the database in one batch; nothing when all five lists are empty.
    void restore(const models::MigrationData& data);
    // Takes the rows of `data` out again (the conversion gave them fresh ids, so they are exactly
    // what `restore` added).
    void takeBack(const models::MigrationData& data);

  private:
    common::Preferences& preferences_;
    Database& database_;
};

class Migration {
  public:
    static constexpr std::int64_t currentVersion = 1;
    // Converts a legacy settings map (a copy of its own) into the data to store.
    using OldToNowTask = std::function<models::MigrationData(common::Json map)>;

    // Over the process-wide preferences and database, converting in a background worker.
    Migration();
    Migration(AppMigrationStore store, OldToNowTask oldToNowTask);

    // The record to start with; throws StateError (or the failure of a conversion). Runs once at
    // start-up, before the event loop: it waits for its worker and the database.
    models::Config run();

    // `migrateLegacyConfig` of the map with the home directory as source and target, run in a
    // background worker.
    static models::MigrationData oldToNowTask(common::Json map);

  private:
    AppMigrationStore store_;
    OldToNowTask oldToNowTask_;
};

// Converts a legacy settings map in place: moves the renamed sections, gives scripts, rules and
// profiles new integer ids (one table for all three), writes each script's text into the target's
// scripts folder and copies each profile's document from the source's profiles folder to the
// target's under its new id. Stores nothing in the database or the preferences. A value of the
// wrong kind throws enums::FormatError; files written before it stay.
models::MigrationData migrateLegacyConfig(common::Json& map, const std::filesystem::path& source,
                                          const std::filesystem::path& target);

// A map of the oldest layout: it holds "proxiesStyle".
bool isV0(const common::Json& map);
// The WebDAV password as stored under "davProps" (or "dav"), when it is a non-empty text.
std::optional<std::string> getStoredDavPassword(const common::Json& map);
// The theme or VPN section lacks its policy-version key.
bool needsPreferencePolicyMigration(const common::Json& map);

}  // namespace app::database
