/*
 * Holds the hand-written parts of the shared records: script lookup, the reading of IP answers,
 * file information and the scrambling of the WebDAV password. When a DAVProps passes through JSON,
 * its ScrambledPassword rule calls unscramblePassword on reading and scramblePassword on writing,
 * so the record holds the clear password and the JSON the scrambled one. Both directions end in
 * Combine, which undoes itself when run again with the same salt.
 */
#include "app/models/common.h"

#include <system_error>

#include "app/common/ids.h"
#include "app/common/strings.h"
#include "app/models/ip_quality.h"
#include "app/models/record_json.h"

namespace app::models {

namespace {

// The fixed table the stored WebDAV password is combined with, beside its random salt. It keeps
// the password out of plain sight in the preferences file; it is not encryption.
constexpr std::uint8_t kScrambleTable[16] = {0x5a, 0xc3, 0x17, 0x9e, 0x42, 0xb8, 0x6d, 0x21,
                                             0xf0, 0x3b, 0x84, 0xe7, 0x0c, 0x99, 0x56, 0xad};

// XOR is its own inverse, so one function serves both directions. Salt and table repeat after 16
// bytes, so the salt must have at least 16, or the index runs past its end; unscramblePassword
// checks this before it calls.
std::string Combine(std::string_view data, std::string_view salt) {
    std::string out(data);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^
                                   static_cast<std::uint8_t>(salt[i % 16]) ^ kScrambleTable[i % 16]);
    return out;
}

struct ScrambledPassword {
    static void read(std::string& out, const Json* v, std::string_view key) {
        // A missing key leaves the password as it was, and a value that is not a text makes Decode
        // throw.
        if (v) out = DAVProps::unscramblePassword(Decode<std::string>(*v, key));
    }
    static Json write(const std::string& v) { return Json(DAVProps::scramblePassword(v)); }
};

// The two keys each IP-information service answers with, in the order the check asks them.
struct IpInfoKeys {
    const char* ip;
    const char* countryCode;
};
// Services count from 1 and rows from 0, so service 5 reads "query" and "countryCode".
constexpr IpInfoKeys kIpInfoServices[IpInfo::kServiceCount] = {
    {"ip", "country_code"},   {"ip", "cc"},           {"ip", "country_code"}, {"ip", "cc"},
    {"query", "countryCode"}, {"ip", "country_code"}, {"ip", "country"},
};

}  // namespace

ZV_RECORD_IMPL(Size)
ZV_RECORD_IMPL(Script)
ZV_RECORD_JSON_WRITER_IMPL(Script)
ZV_RECORD_IMPL(IpInfo)
ZV_RECORD_IMPL(HotKeyAction)
ZV_RECORD_JSON_IMPL(HotKeyAction)
ZV_RECORD_IMPL(FileInfo)
ZV_RECORD_IMPL_NO_TEXT(DAVProps)
ZV_RECORD_JSON_IMPL(DAVProps)
ZV_RECORD_IMPL(IpQuality)

IpQualityLevel IpQuality::level() const {
    // Tested before the type, so a Tor or abuser address is risky even when it is a hosting
    // address.
    if (isTor || isAbuser) return IpQualityLevel::risky;
    return type == IpType::hosting ? IpQualityLevel::normal : IpQualityLevel::good;
}

Script Script::create(std::string label) {
    return Script{
        .id = common::snowflake().id(), .label = std::move(label), .lastUpdateTime = DateTime::now()};
}

std::optional<Script> ScriptsExt::get(const List<Script>& scripts, std::optional<std::int64_t> id) {
    if (!id) return std::nullopt;
    for (const auto& s : scripts)
        if (s.id == *id) return s;
    return std::nullopt;
}

IpInfo IpInfo::fromService(int service, const Json& answer) {
    if (service < 1 || service > kServiceCount || !answer.is_object())
        throw enums::FormatError("invalid json");
    const auto& keys = kIpInfoServices[service - 1];
    const Json* ip = Lookup(answer, keys.ip);
    const Json* cc = Lookup(answer, keys.countryCode);
    if (!ip || !cc || !ip->is_string() || !cc->is_string()) throw enums::FormatError("invalid json");
    return IpInfo{.ip = ip->get<std::string>(), .countryCode = cc->get<std::string>()};
}

std::optional<FileInfo> FileInfoFileExt::getFileInfo(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) return std::nullopt;
    // exists and file_size are the throwing forms, so a file system error in them leaves this
    // method as an exception; a failing time stamp below only leaves lastModified unset.
    FileInfo info{.size = static_cast<std::int64_t>(std::filesystem::file_size(file))};
    std::error_code ec;
    const auto stamp = std::filesystem::last_write_time(file, ec);
    if (!ec) {
        // The file clock may count from another epoch, so the stamp becomes system time before its
        // microseconds are taken as time since 1970.
        const auto sys = std::chrono::file_clock::to_sys(stamp);
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(sys.time_since_epoch()).count();
        const DateTime t = DateTime::fromMicros(micros);
        if (t.fields().year > 1970) info.lastModified = t;
    }
    return info;
}

std::string DAVProps::toString() const {
    return "DAVProps(uri: " + uri + ", user: " + user + ", password: ***, fileName: " + fileName + ")";
}

std::string DAVProps::scramblePassword(std::string_view password) {
    if (password.empty()) return {};
    const std::string salt = common::secureRandomBytes(16);
    return "v1." + common::base64UrlEncode(salt) + "." + common::base64UrlEncode(Combine(password, salt));
}

std::string DAVProps::unscramblePassword(std::string_view stored) {
    if (stored.empty()) return {};
    const auto first = stored.find('.');
    // Without a first dot, second is npos too, so the test below covers either dot being absent.
    const auto second = first == std::string_view::npos ? first : stored.find('.', first + 1);
    if (second == std::string_view::npos || stored.find('.', second + 1) != std::string_view::npos ||
        stored.substr(0, first) != "v1")
        return std::string(stored);
    const auto salt = common::base64UrlDecode(stored.substr(first + 1, second - first - 1));
    const auto data = common::base64UrlDecode(stored.substr(second + 1));
    if (!salt || !data || salt->size() != 16) return {};
    std::string password = Combine(*data, *salt);
    // Altered data still combines into some bytes; when these are not valid UTF-8 the result is
    // empty instead of garbled.
    return common::isValidUtf8(password) ? password : std::string();
}

}  // namespace app::models
