/*
 * Digs the operating system's error number out of a failed core start and turns it into a reason
 * for the block. The public functions start at depth 0 and hand over to two overloads that call
 * each other: one rethrows an exception_ptr to get at the object, the other inspects its type and
 * follows a DesktopCoreFailure to its cause. The number found then goes through reasonFor. The
 * constructors of the coded errors and the replaceable Smart App Control reader are here too.
 */
#include "app/enum/errors.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace app::enums {

namespace {

// The number after the first "os error " of a text, when it fits.
std::optional<std::int64_t> osErrorIn(std::string_view text) {
    // Only the first marker counts and a digit must follow at once: "(os error 5)" gives 5, while
    // "os error -5" gives nullopt.
    constexpr std::string_view marker = "os error ";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const char* begin = text.data() + at + marker.size();
    const char* end = text.data() + text.size();
    if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // from_chars reports a number too large for 64 bits here; text after the digits is no error.
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// Declared ahead because the two overloads call each other.
std::optional<std::int64_t> launchOsErrorAt(const std::exception& error, int depth);

std::optional<std::int64_t> launchOsErrorAt(const std::exception_ptr& error, int depth) {
    // Guards against a null cause and ends long chains: a ProcessStartError under 64 nested
    // DesktopCoreFailures is still read, under 65 it isn't.
    if (!error || depth > 64) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The depth is passed on unchanged, since unwrapping the pointer is no new level; only a
        // step to a cause adds one.
        return launchOsErrorAt(e, depth);
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::int64_t> launchOsErrorAt(const std::exception& error, int depth) {
    if (const auto* failure = dynamic_cast<const DesktopCoreFailure*>(&error))
        return launchOsErrorAt(failure->cause(), depth + 1);
    if (const auto* start = dynamic_cast<const ProcessStartError*>(&error)) {
        if (start->errorCode() != 0) return start->errorCode();
        return std::nullopt;
    }
    if (const auto* helper = dynamic_cast<const HelperException*>(&error)) {
        if (helper->code() != "processLaunchFailed") return std::nullopt;
        const nlohmann::json& details = helper->details();
        if (details.is_object()) {
            auto it = details.find("osError");
            if (it != details.end() && it->is_number_integer()) {
                // A value above INT64_MAX would change when converted to the signed type, so it
                // counts as no code, and the message isn't tried either.
                if (it->is_number_unsigned() &&
                    it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                    return std::nullopt;
                return it->get<std::int64_t>();
            }
        }
        // Reached when the details are no object, or "osError" is missing or not an integer, such
        // as the string "5".
        return osErrorIn(helper->message());
    }
    return std::nullopt;
}

std::optional<CoreLaunchBlockReason> reasonFor(std::optional<std::int64_t> code) {
    if (!code) return std::nullopt;
    switch (*code) {
        case 225:
        case 226:
            return CoreLaunchBlockReason::antivirus;
        case 577:
            return CoreLaunchBlockReason::signature;
        case 1260:
            return CoreLaunchBlockReason::policy;
        default:
            return std::nullopt;
    }
}

}  // namespace

// The base class is initialised first, so the what() text is built from code and message before
// they are moved into the members. The details sit behind a shared pointer, so copies of the
// exception share one JSON value.
CodedError::CodedError(const char* kind, std::string code, std::string message, nlohmann::json details)
    : std::runtime_error(std::string(kind) + "(" + code + ", " + message + ")"),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::make_shared<const nlohmann::json>(std::move(details))) {}

CoreMethodException::CoreMethodException(std::string code, std::string message, nlohmann::json details)
    : CodedError("CoreMethodException", std::move(code), std::move(message), std::move(details)) {}
// nullptr becomes a JSON null, so details() can still be dereferenced when none were given.
CoreMethodException::CoreMethodException(std::string code, std::string message)
    : CoreMethodException(std::move(code), std::move(message), nullptr) {}
HelperException::HelperException(std::string code, std::string message, nlohmann::json details)
    : CodedError("HelperException", std::move(code), std::move(message), std::move(details)) {}
HelperException::HelperException(std::string code, std::string message)
    : HelperException(std::move(code), std::move(message), nullptr) {}

std::optional<std::int64_t> launchOsError(const std::exception& error) { return launchOsErrorAt(error, 0); }
std::optional<std::int64_t> launchOsError(const std::exception_ptr& error) {
    return launchOsErrorAt(error, 0);
}
std::optional<CoreLaunchBlockReason> coreLaunchBlockReason(const std::exception& error) {
    return reasonFor(launchOsError(error));
}
std::optional<CoreLaunchBlockReason> coreLaunchBlockReason(const std::exception_ptr& error) {
    return reasonFor(launchOsError(error));
}

SmartAppControlState readSmartAppControlState() { return SmartAppControlState::unknown; }

// A replacement stays in force for the rest of the process, so a test that swaps the reader has to
// put this function back.
std::function<SmartAppControlState()> smartAppControlStateReader = readSmartAppControlState;

}  // namespace app::enums
