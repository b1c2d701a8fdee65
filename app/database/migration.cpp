/*
 * Brings stored settings up to the current version and moves the scripts, rules and profiles kept
 * in them into the database. Migration::run() reads the settings map and its version through
 * AppMigrationStore, has a legacy map converted by migrateLegacyConfig() on a background worker,
 * and writes the result back. The conversion hands out new numeric ids through one shared IdTable,
 * so references between the converted items can be carried over. Writing goes in a fixed order,
 * database rows, then settings, then the version, so an attempt that stops early is made again at
 * the next start.
 */
#include "app/database/migration.h"

#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/date_time.h"
#include "app/common/ids.h"
#include "app/common/paths.h"
#include "app/common/preferences.h"
#include "app/common/tasks.h"
#include "app/database/database.h"
#include "app/enum/errors.h"

namespace app::database {

using common::Json;
using models::Config;
using models::MigrationData;

namespace {

// A key's value; nothing when absent or null.
const Json* Find(const Json& object, std::string_view key) {
    // A value that is not an object counts as having no keys. The pointer leads into `object`, so
    // adding or removing keys there may invalidate it.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Returns a copy, with null standing for an absent key, so callers can write the result under a
// new key without a test.
Json ValueOr(const Json& object, std::string_view key) {
    const Json* v = Find(object, key);
    return v ? *v : Json();
}

// Absent and null both give nullopt, while a value of another kind throws; `what` serves only to
// name the place in the message.
std::optional<std::string> TextOf(const Json& object, std::string_view key, std::string_view what) {
    const Json* v = Find(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string())
        throw enums::FormatError(std::string(what) + " \"" + std::string(key) +
                                 "\": expected a string, got " + std::string(common::JsonKind(*v)));
    return v->get<std::string>();
}

const Json* ObjectOf(const Json& object, std::string_view key, std::string_view what) {
    const Json* v = Find(object, key);
    if (v && !v->is_object())
        throw enums::FormatError(std::string(what) + " \"" + std::string(key) +
                                 "\": expected an object, got " + std::string(common::JsonKind(*v)));
    return v;
}

// The entries of a list under `key` (none when absent), each checked to be an object.
std::vector<const Json*> EntriesOf(const Json& object, std::string_view key, std::string_view what) {
    std::vector<const Json*> out;
    const Json* v = Find(object, key);
    if (!v) return out;
    if (!v->is_array())
        throw enums::FormatError(std::string(what) + " \"" + std::string(key) + "\": expected a list, got " +
                                 std::string(common::JsonKind(*v)));
    for (const auto& entry : *v) {
        if (!entry.is_object())
            throw enums::FormatError(std::string(what) + " \"" + std::string(key) +
                                     "\": an entry is not an object but " +
                                     std::string(common::JsonKind(entry)));
        out.push_back(&entry);
    }
    return out;
}

// The old text ids of one conversion and their new ids: scripts, rules and profiles share it.
class IdTable {
  public:
    // An old id seen again gets the number of its first use, so a rule listed both globally and in
    // a profile keeps one id. The 0 is a placeholder, replaced before returning.
    std::int64_t take(const std::string& old) {
        auto [it, added] = ids_.try_emplace(old, 0);
        if (added) it->second = common::snowflake().id();
        return it->second;
    }
    // Does not create an id: a reference to something that was not converted comes back empty, and
    // the caller drops it or writes null.
    std::optional<std::int64_t> find(const std::string& old) const {
        auto it = ids_.find(old);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }

  private:
    std::map<std::string, std::int64_t> ids_;
};

models::Rule RuleOf(const Json& entry, std::int64_t id) {
    const std::string value = TextOf(entry, "value", "rule").value_or("");
    return models::Rule::parse(value, id);
}

// A rule without an id stops the whole conversion, whereas scripts and profiles without one are
// skipped.
std::string RuleIdOf(const Json& entry) {
    auto id = TextOf(entry, "id", "rule");
    if (!id) throw enums::FormatError("rule \"id\": expected a string, got null");
    return *id;
}

}  // namespace

bool isV0(const Json& map) { return map.is_object() && map.contains("proxiesStyle"); }

// Looks under `davProps`, then under the older `dav` if that is absent or null. An empty password
// counts as none.
std::optional<std::string> getStoredDavPassword(const Json& map) {
    const Json* section = Find(map, "davProps");
    if (!section) section = Find(map, "dav");
    if (!section || !section->is_object()) return std::nullopt;
    const Json* password = Find(*section, "password");
    if (!password || !password->is_string() || password->get<std::string>().empty()) return std::nullopt;
    return password->get<std::string>();
}

// A section that is there but lacks its version marker asks for a rewrite, as in
// {"themeProps":{}}; a missing section does not.
bool needsPreferencePolicyMigration(const Json& map) {
    const Json* theme = Find(map, "themeProps");
    if (theme && theme->is_object() && !theme->contains("themeModePolicyVersion")) return true;
    const Json* vpn = Find(map, "vpnProps");
    return vpn && vpn->is_object() && !vpn->contains("bypassPolicyVersion");
}

// Edits `map` in place, adding the new keys beside the old ones, and writes script and profile
// files under `target` as it goes. The order matters: scripts and rules come before profiles,
// whose overwrites name them by old id, and the current profile is looked up last.
MigrationData migrateLegacyConfig(Json& map, const std::filesystem::path& source,
                                  const std::filesystem::path& target) {
    if (!map.is_object()) throw enums::FormatError("legacy settings: expected an object");

    // With isAccessControl true, accessControl {} and vpnProps {}, the section becomes
    // {"enable":true}, is copied to vpnProps.accessControl and from there, in the next block, to
    // vpnProps.accessControlProps.
    if (Json* accessControl = map.contains("accessControl") ? &map["accessControl"] : nullptr;
        accessControl && accessControl->is_object()) {
        (*accessControl)["enable"] = ValueOr(map, "isAccessControl");
        if (Find(map, "vpnProps")) {
            ObjectOf(map, "vpnProps", "legacy settings");
            map["vpnProps"]["accessControl"] = *accessControl;
        }
    }
    if (Find(map, "vpnProps")) {
        ObjectOf(map, "vpnProps", "legacy settings");
        Json& vpn = map["vpnProps"];
        vpn["accessControlProps"] = ValueOr(vpn, "accessControl");
    }
    // Written even when `dav` is absent, as null, so a `davProps` already in the map does not
    // survive.
    map["davProps"] = ValueOr(map, "dav");
    {
        const Json* old = ObjectOf(map, "appSetting", "legacy settings");
        Json appSetting = old ? *old : Json::object();
        appSetting["restoreStrategy"] = ValueOr(appSetting, "recoveryStrategy");
        map["appSettingProps"] = std::move(appSetting);
    }
    map["proxiesStyleProps"] = ValueOr(map, "proxiesStyle");

    IdTable ids;
    std::vector<models::Script> scripts;
    std::vector<models::Rule> rules;
    std::vector<models::Profile> profiles;
    std::vector<models::ProfileRuleLink> links;

    std::vector<const Json*> scriptEntries = EntriesOf(map, "scripts", "legacy settings");
    if (scriptEntries.empty()) {
        if (const Json* props = ObjectOf(map, "scriptProps", "legacy settings"))
            scriptEntries = EntriesOf(*props, "scripts", "legacy scripts");
    }
    for (const Json* entry : scriptEntries) {
        auto oldId = TextOf(*entry, "id", "script");
        auto content = TextOf(*entry, "content", "script");
        auto label = TextOf(*entry, "label", "script");
        // An incomplete script is skipped before it gets an id, so a script overwrite that names
        // it ends up with a null scriptId.
        if (!oldId || !content || !label) continue;
        const std::int64_t id = ids.take(*oldId);
        // The content lives in a file named by the new id; the row made below carries only id,
        // label and time.
        common::safeWriteAsString(target / "scripts" / (std::to_string(id) + ".js"), *content);
        scripts.push_back(
            models::Script{.id = id, .label = *label, .lastUpdateTime = common::DateTime::now()});
    }

    if (Find(map, "rules")) {
        EntriesOf(map, "rules", "legacy settings");  // checks the kinds
        // Goes over the map's own entries, not the const pointers of EntriesOf(), because the new
        // id is written into each.
        for (Json& entry : map["rules"]) {
            const std::int64_t id = ids.take(RuleIdOf(entry));
            entry["id"] = id;
            rules.push_back(RuleOf(entry, id));
            links.push_back(models::ProfileRuleLink{.ruleId = id});
        }
    }

    if (Find(map, "profiles")) {
        EntriesOf(map, "profiles", "legacy settings");
        for (Json& entry : map["profiles"]) {
            auto oldId = TextOf(entry, "id", "profile");
            if (!oldId) continue;
            const std::int64_t id = ids.take(*oldId);
            // fromJson() at the end of this loop body reads the entry, so the new id, scriptId and
            // overwriteType have to be in it by then.
            entry["id"] = id;
            // A copy: the keys written into the entry below may move its members.
            if (const Json* found = ObjectOf(entry, "overwrite", "profile")) {
                const Json overwriteCopy = *found;
                const Json* overwrite = &overwriteCopy;
                if (const Json* standard = ObjectOf(*overwrite, "standardOverwrite", "overwrite")) {
                    for (const Json* rule : EntriesOf(*standard, "addedRules", "standard overwrite")) {
                        const std::int64_t ruleId = ids.take(RuleIdOf(*rule));
                        rules.push_back(RuleOf(*rule, ruleId));
                        links.push_back(models::ProfileRuleLink{
                            .profileId = id, .ruleId = ruleId, .scene = enums::RuleScene::added});
                    }
                    // Read after addedRules, so that this profile's own rules are in the table as
                    // well as the global ones. An id the table does not know leaves no link.
                    if (const Json* disabled = Find(*standard, "disabledRuleIds")) {
                        if (!disabled->is_array())
                            throw enums::FormatError(
                                "standard overwrite \"disabledRuleIds\": expected a list");
                        for (const auto& old : *disabled) {
                            if (!old.is_string()) continue;
                            if (auto ruleId = ids.find(old.get<std::string>()))
                                links.push_back(models::ProfileRuleLink{
                                    .profileId = id, .ruleId = *ruleId, .scene = enums::RuleScene::disabled});
                        }
                    }
                }
                if (const Json* script = ObjectOf(*overwrite, "scriptOverwrite", "overwrite")) {
                    auto scriptId = TextOf(*script, "scriptId", "script overwrite");
                    auto mapped = scriptId ? ids.find(*scriptId) : std::nullopt;
                    entry["scriptId"] = mapped ? Json(*mapped) : Json();
                }
                entry["overwriteType"] = ValueOr(*overwrite, "type");
            }
            common::safeCopy(source / "profiles" / (*oldId + ".yaml"),
                             target / "profiles" / (std::to_string(id) + ".yaml"));
            profiles.push_back(models::Profile::fromJson(entry));
        }
    }

    {
        const Json* current = Find(map, "currentProfileId");
        std::optional<std::int64_t> mapped;
        // An unknown id, or one that is not a string, leaves null, so no profile is current.
        if (current && current->is_string()) mapped = ids.find(current->get<std::string>());
        map["currentProfileId"] = mapped ? Json(*mapped) : Json();
    }

    return MigrationData{.configMap = models::Untyped(map),
                         .rules = models::List<models::Rule>(std::move(rules)),
                         .scripts = models::List<models::Script>(std::move(scripts)),
                         .profiles = models::List<models::Profile>(std::move(profiles)),
                         .links = models::List<models::ProfileRuleLink>(std::move(links))};
}

// ---- The store ----

std::optional<Json> AppMigrationStore::getConfigMap() { return preferences_.getConfigMap(); }
std::int64_t AppMigrationStore::getVersion() { return preferences_.getVersion(); }
std::optional<Json> AppMigrationStore::getVarnelConfigMap() { return preferences_.getVarnelConfigMap(); }
bool AppMigrationStore::saveConfig(const Config& config) { return preferences_.saveConfig(config); }
void AppMigrationStore::setVersion() { preferences_.setVersion(); }
void AppMigrationStore::clearVarnelConfig() { preferences_.clearVarnelConfig(); }
bool AppMigrationStore::isAvailable() { return preferences_.isInit(); }

void AppMigrationStore::restore(const MigrationData& data) {
    database_.restore(data.profiles, data.scripts, data.rules, data.links, data.proxyGroups).get();
}

// Deletes the profiles, scripts, rules and links of `data` by id, in one batch. Links go first
// because they refer to the others; they are found by key(), the text held in their id column.
void AppMigrationStore::takeBack(const MigrationData& data) {
    std::vector<std::int64_t> profileIds, scriptIds, ruleIds;
    std::vector<std::string> linkKeys;
    for (const auto& p : data.profiles) profileIds.push_back(p.id);
    for (const auto& s : data.scripts) scriptIds.push_back(s.id);
    for (const auto& r : data.rules) ruleIds.push_back(r.id);
    for (const auto& l : data.links) linkKeys.push_back(l.key());
    Database& db = database_;
    db.batch([&db, profileIds, scriptIds, ruleIds, linkKeys](Batch& b) {
          b.deleteWhere(db.profileRuleLinks, Where::in("id", linkKeys));
          b.deleteWhere(db.rules, Where::in("id", ruleIds));
          b.deleteWhere(db.scripts, Where::in("id", scriptIds));
          b.deleteWhere(db.profiles, Where::in("id", profileIds));
      }).get();
}

// ---- The migration ----

Migration::Migration()
    : Migration(AppMigrationStore(common::preferences(), Database::_database()), oldToNowTask) {}

Migration::Migration(AppMigrationStore store, OldToNowTask oldToNowTask)
    : store_(std::move(store)), oldToNowTask_(std::move(oldToNowTask)) {}

MigrationData Migration::oldToNowTask(Json map) {
    const std::filesystem::path home = common::appPath().homeDirPath();
    // The same directory serves as source and target, so files are converted within the home
    // directory; result() blocks the caller until the worker is done.
    return common::runInBackground([home](Json& m) { return migrateLegacyConfig(m, home, home); },
                                   std::move(map))
        .result();
}

Config Migration::run() {
    const std::optional<Json> map = store_.getConfigMap();
    const std::int64_t version = store_.getVersion();
    // Checked before anything is written, so data of a newer version stays as it was.
    if (version > currentVersion)
        throw StateError("Local data version " + std::to_string(version) + " is newer than " +
                         std::to_string(currentVersion) + ".");

    if (version == currentVersion) {
        if (!map) return Config::defaults();
        try {
            Config record = Config::fromJson(*map);
            const auto stored = getStoredDavPassword(*map);
            // Equal texts mean that fromJson() took the stored password over unchanged. The record
            // is then saved again, so that the password is stored in the form saveConfig() gives
            // it.
            const bool plainPassword = stored && record.davProps && *stored == record.davProps->password;
            if (plainPassword || needsPreferencePolicyMigration(*map)) {
                if (!store_.saveConfig(record)) throw StateError("Failed to save migrated preferences");
            }
            return record;
        } catch (const StateError&) {
            // Keeps a failed save from reaching the next handler, which would report it as damaged
            // data.
            throw;
        } catch (const std::exception&) {
            if (!isV0(*map))
                throw StateError("Local data is damaged. A reset is required to fix this issue.");
            // A legacy map under version 1 is read as version 0 below.
        }
    }

    // Stands if neither branch below replaces it: the map is then taken over as it is, with no
    // rows to restore.
    MigrationData data{.configMap = map ? std::optional(models::Untyped(*map)) : std::nullopt};
    bool clearLegacyKey = false;
    if (version >= 0) {
        const std::optional<Json> varnelConfig = store_.getVarnelConfigMap();
        if (map && isV0(*map)) {
            Json copy = *map;
            if (varnelConfig) {
                // For a legacy map the separately stored value wins over one in the map; the
                // branch below keeps the map's own.
                copy["patchVarnelConfig"] = *varnelConfig;
                clearLegacyKey = true;
            }
            data = oldToNowTask_(std::move(copy));
        } else if (varnelConfig) {
            Json copy = map ? *map : Json::object();
            if (!copy.contains("patchVarnelConfig")) copy["patchVarnelConfig"] = *varnelConfig;
            data = MigrationData{.configMap = models::Untyped(std::move(copy))};
            clearLegacyKey = true;
        }
    }

    // Parsed before the database is touched: settings that cannot be read throw here and leave no
    // rows behind.
    const Config record = data.configMap ? Config::fromJson(data.configMap->json()) : Config::defaults();
    store_.restore(data);
    // The version is set last. If the process stops before that, the next start still sees the old
    // version and converts again. The separate key is cleared only once its value is part of the
    // saved settings.
    if (store_.saveConfig(record)) {
        if (clearLegacyKey) store_.clearVarnelConfig();
        store_.setVersion();
        return record;
    }
    // When the preferences are not available at all, the record is still handed out for this run,
    // and the version is not set.
    if (!store_.isAvailable()) return record;
    // The settings still say version 0, so the next start converts the same data again: the rows of
    // this attempt go, or they would be there twice.
    store_.takeBack(data);
    throw StateError("Failed to save migrated preferences");
}

}  // namespace app::database
