#pragma once

// Scripts, the exit-address answer, the generic outcome of a lookup, hot keys, file information,
// the WebDAV account, and the size of a view.

#include <filesystem>

#include "app/models/record.h"

namespace app::models {

#define ZV_FIELDS_Size(F)               \
    F(double, width, "width", 0, Plain) \
    F(double, height, "height", 0, Plain)
struct Size {
    ZV_RECORD_BODY(Size)
};

#define ZV_FIELDS_Script(F)                      \
    F(std::int64_t, id, "id", {}, Required)      \
    F(std::string, label, "label", {}, Required) \
    F(DateTime, lastUpdateTime, "lastUpdateTime", {}, Required)
struct Script {
    ZV_RECORD_BODY(Script)
    ZV_RECORD_JSON_WRITER(Script)
    // A new script: a fresh id, the label, the current local time.
    static Script create(std::string label);
};

namespace ScriptsExt {
// The first script with that id; none for an absent id.
std::optional<Script> get(const List<Script>& scripts, std::optional<std::int64_t> id);
}  // namespace ScriptsExt

#define ZV_FIELDS_IpInfo(F)                \
    F(std::string, ip, "ip", {}, Required) \
    F(std::string, countryCode, "countryCode", {}, Required)
struct IpInfo {
    ZV_RECORD_BODY(IpInfo)
    // The number of public IP-information services the exit-address check asks.
    static constexpr int kServiceCount = 7;
    // Reads the answer of service 1 to 7 (in the order the check asks them); throws FormatError
    // "invalid json" when either of its two keys is missing or not a text.
    static IpInfo fromService(int service, const Json& answer);
};

// The outcome of an operation that may be cancelled.
template <class T>
struct Result {
    std::optional<T> data;
    ResultType type = ResultType::success;
    std::string message;

    static Result success(std::optional<T> data = std::nullopt) {
        return {std::move(data), ResultType::success, {}};
    }
    static Result error(std::string message) { return {std::nullopt, ResultType::error, std::move(message)}; }

    static std::string recordName() { return "Result<" + TypeNameOf<T>() + ">"; }
    friend bool operator==(const Result& a, const Result& b) {
        return &a == &b || (Equal(a.data, b.data) && a.type == b.type && a.message == b.message);
    }
    std::size_t hash() const {
        std::size_t h = std::hash<std::string>{}(recordName());
        h = detail::Mix(h, HashOf(data));
        h = detail::Mix(h, HashOf(type));
        return detail::Mix(h, HashOf(message));
    }
    std::string toString() const {
        return recordName() + "(data: " + models::TextOf(data) + ", type: " + models::TextOf(type) +
               ", message: " + message + ")";
    }
};

#define ZV_FIELDS_HotKeyAction(F)                                   \
    F(HotAction, action, "action", {}, Required)                    \
    F(std::optional<std::int64_t>, key, "key", std::nullopt, Plain) \
    F(Set<KeyboardModifier>, modifiers, "modifiers", {}, Plain)
struct HotKeyAction {
    ZV_RECORD_BODY(HotKeyAction)
    ZV_RECORD_JSON(HotKeyAction)
};

#define ZV_FIELDS_FileInfo(F)               \
    F(std::int64_t, size, "size", 0, Plain) \
    F(std::optional<DateTime>, lastModified, "lastModified", std::nullopt, Plain)
struct FileInfo {
    ZV_RECORD_BODY(FileInfo)
};

namespace FileInfoFileExt {
// Size and modification time of a file, none when it does not exist. The time is absent when it
// is in 1970 or earlier (no real time stamp) or cannot be read.
std::optional<FileInfo> getFileInfo(const std::filesystem::path& file);
}  // namespace FileInfoFileExt

#define ZV_FIELDS_DAVProps(F)                                   \
    F(std::string, uri, "uri", {}, Required)                    \
    F(std::string, user, "user", {}, Required)                  \
    F(std::string, password, "password", {}, ScrambledPassword) \
    F(std::string, fileName, "fileName", "backup.zip", Plain)
struct DAVProps {
    ZV_RECORD_BODY(DAVProps)
    ZV_RECORD_JSON(DAVProps)
    // The stored form of a password: "" for none, else "v1.<salt>.<data>", both URL-safe base64,
    // with a fresh random salt each time.
    static std::string scramblePassword(std::string_view password);
    // The reverse; a value not in the stored form is taken as a clear password, one that does not
    // decode gives the empty text.
    static std::string unscramblePassword(std::string_view stored);
};

}  // namespace app::models
