#include "app/common/preferences.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/enum/errors.h"

namespace app::common {

namespace {

std::string Prefixed(std::string_view key) {
    std::string k(PreferencesStore::kPrefix);
    k += key;
    return k;
}

}  // namespace

PreferencesStore::PreferencesStore(std::filesystem::path file)
    : file_(std::move(file)), values_(std::make_unique<Json>(Json::object())) {}

PreferencesStore::~PreferencesStore() = default;

std::unique_ptr<PreferencesStore> PreferencesStore::open(const std::filesystem::path& file) {
    if (file.empty()) throw std::invalid_argument("no preferences file");
    std::unique_ptr<PreferencesStore> store(new PreferencesStore(file));
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (ec) throw std::filesystem::filesystem_error("open", file, ec);
        return store;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("open", file, std::make_error_code(std::errc::io_error));
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::filesystem::filesystem_error("read", file, std::make_error_code(std::errc::io_error));
    const std::string content = text.str();
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) return store;
    Json parsed = ParseJson(content);
    if (parsed.is_object()) *store->values_ = std::move(parsed);
    return store;
}

std::optional<Json> PreferencesStore::get(std::string_view key) const {
    auto it = values_->find(Prefixed(key));
    if (it == values_->end()) return std::nullopt;
    return *it;
}

std::optional<std::vector<std::string>> PreferencesStore::getStringList(std::string_view key) const {
    auto value = get(key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *value) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool PreferencesStore::set(std::string_view key, Json value) {
    (*values_)[Prefixed(key)] = std::move(value);
    return write();
}

bool PreferencesStore::setString(std::string_view key, std::string_view value) {
    return set(key, Json(std::string(value)));
}
bool PreferencesStore::setInt(std::string_view key, std::int64_t value) { return set(key, Json(value)); }
bool PreferencesStore::setBool(std::string_view key, bool value) { return set(key, Json(value)); }
bool PreferencesStore::setDouble(std::string_view key, double value) { return set(key, Json(value)); }
bool PreferencesStore::setStringList(std::string_view key, const std::vector<std::string>& value) {
    return set(key, Json(value));
}

bool PreferencesStore::remove(std::string_view key) {
    values_->erase(Prefixed(key));
    return write();
}

bool PreferencesStore::clear() {
    for (auto it = values_->begin(); it != values_->end();) {
        it = it.key().starts_with(kPrefix) ? values_->erase(it) : std::next(it);
    }
    return write();
}

bool PreferencesStore::write() const {
    try {
        writeFileAtomically(file_, values_->dump());
        return true;
    } catch (const std::exception& e) {
        commonPrint.log(std::string("preferences write failed ") + e.what(), enums::LogLevel::warning);
        return false;
    }
}

Preferences::Preferences(const std::filesystem::path& file) {
    try {
        store_ = PreferencesStore::open(file);
    } catch (const std::exception&) {
        store_.reset();  // not an error of its own: `isInit` tells the start-up
    }
}

bool Preferences::saveConfig(const Json& configJson) {
    if (!store_) return false;
    std::string text;
    try {
        text = configJson.dump();
    } catch (const std::exception& e) {
        commonPrint.log(std::string("saveConfig error ") + e.what(), enums::LogLevel::warning);
        return false;
    }
    return store_->setString("config", text);
}

std::optional<Json> Preferences::getJsonText(std::string_view key, std::string_view label) {
    if (!store_) return std::nullopt;
    auto value = store_->get(key);
    if (!value) return std::nullopt;
    try {
        if (!value->is_string())
            throw enums::FormatError("expected a string, got " + std::string(JsonKind(*value)));
        Json decoded = ParseJson(value->get<std::string>());
        if (!decoded.is_object())
            throw enums::FormatError("expected an object, got " + std::string(JsonKind(decoded)));
        return decoded;
    } catch (const std::exception& e) {
        commonPrint.log(std::string(label) + " error " + e.what(), enums::LogLevel::warning);
        return std::nullopt;
    }
}

std::optional<Json> Preferences::getConfigMap() { return getJsonText("config", "getConfigMap"); }
std::optional<Json> Preferences::getVarnelConfigMap() {
    return getJsonText("varnel_config", "getVarnelConfigMap");
}

std::int64_t Preferences::getVersion() {
    if (!store_) return 0;
    auto value = store_->get("version");
    if (!value) return 0;
    if (!value->is_number_integer())
        throw enums::FormatError("version: expected an integer, got " + std::string(JsonKind(*value)));
    return value->get<std::int64_t>();
}

void Preferences::setVersion() {
    if (store_) store_->setInt("version", kDataVersion);
}

void Preferences::clearVarnelConfig() {
    if (!store_) return;
    try {
        if (!store_->remove("varnel_config"))
            throw std::runtime_error("the preferences file was not written");
    } catch (const std::exception& e) {
        commonPrint.log(std::string("clearVarnelConfig error ") + e.what(), enums::LogLevel::warning);
    }
}

void Preferences::clearPreferences() {
    if (store_) store_->clear();
}

Preferences& preferences() {
    static Preferences instance = [] {
        std::filesystem::path file;  // stays empty, and the store closed, without a home directory
        try {
            file = appPath().sharedPreferencesPath();
        } catch (const std::exception& e) {
            commonPrint.log(std::string("preferences have no home directory: ") + e.what(),
                            enums::LogLevel::warning);
        }
        return Preferences(file);
    }();
    return instance;
}

}  // namespace app::common
