#pragma once

// The app's logger and the guard with which stored settings are read section by section.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/enum/enums.h"

namespace app::common {

// An error carrying one user-facing message; screens show its text as an error notice.
class MessageException : public std::runtime_error {
  public:
    explicit MessageException(const std::string& message) : std::runtime_error(message) {}
    const char* message() const { return what(); }
};

// The app's logger, `commonPrint`. Every line starts with "[APP] " and goes to the debug output;
// once the app state attaches its log ring (`setRing`), each line also enters it with its level
// and the time of the call.
class CommonPrint {
  public:
    using Ring =
        std::function<void(enums::LogLevel level, const std::string& payload, const std::string& time)>;
    using Output = std::function<void(const std::string& line)>;

    void log(std::string_view text, enums::LogLevel level = enums::LogLevel::info);
    // Attaches (or, with an empty function, detaches) the in-app log ring.
    void setRing(Ring ring);
    // Replaces the debug output (standard error by default); an empty function restores it.
    void setOutput(Output output);
};

extern CommonPrint commonPrint;

// A short text of a failure for log lines and messages: its own text.
std::string compactError(const std::exception& e);
// The same of a caught failure of any kind ("unknown error" for one that is no std::exception).
std::string compactError(std::exception_ptr e);

// Runs `decode`; if it throws anything, logs "Discarded damaged <label> and restored defaults:
// <failure>" at warning level and returns what `fallback` returns. Never throws itself.
template <class Decode, class Fallback>
auto decodeOrRestoreDefault(std::string_view label, Decode&& decode, Fallback&& fallback)
    -> decltype(fallback()) {
    std::string failure;
    try {
        return decode();
    } catch (const std::exception& e) {
        failure = compactError(e);
    } catch (...) {
        failure = "unknown error";
    }
    commonPrint.log("Discarded damaged " + std::string(label) + " and restored defaults: " + failure,
                    enums::LogLevel::warning);
    return fallback();
}

// The start-up crash guard: in this system its decision is always to go on.
struct BootDecision {
    int failures = 0;
    bool confirmed = false;
    std::string toString() const;
};
class BootGuard {
  public:
    BootDecision evaluate(bool crashlytics, const std::optional<std::int64_t>& currentProfileId) const;
    void complete() const {}
};
extern const BootGuard bootGuard;

}  // namespace app::common
