#pragma once

// The app's basic failure kinds. Reading stored or received data, and the small parsers of the
// enumerations and helpers, fail with these; callers catch them by kind.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace app::enums {

// A value handed to an operation that it cannot take; `name` names the argument when known.
class ArgumentError : public std::invalid_argument {
  public:
    explicit ArgumentError(const std::string& message, std::string name = {}, std::string invalidValue = {})
        : std::invalid_argument(message), name_(std::move(name)), invalidValue_(std::move(invalidValue)) {}
    const std::string& name() const { return name_; }
    const std::string& invalidValue() const { return invalidValue_; }

  private:
    std::string name_;
    std::string invalidValue_;
};

// Data of the wrong shape: a JSON value of the wrong kind, a missing required key, an unknown
// enumeration name, a malformed text.
class FormatError : public std::runtime_error {
  public:
    explicit FormatError(const std::string& message) : std::runtime_error(message) {}
};

// An operation called in a state that does not allow it (a closed transport, a library not loaded).
class StateError : public std::logic_error {
  public:
    explicit StateError(const std::string& message) : std::logic_error(message) {}
};

// An operation that has no answer for its input; it carries no message of its own.
class UnimplementedError : public std::logic_error {
  public:
    UnimplementedError() : std::logic_error("UnimplementedError") {}
};

// An error with a code, a message and JSON details (null when none were sent); `what` gives
// "Kind(code, message)".
class CodedError : public std::runtime_error {
  public:
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    const nlohmann::json& details() const { return *details_; }

  protected:
    CodedError(const char* kind, std::string code, std::string message, nlohmann::json details);

  private:
    std::string code_;
    std::string message_;
    std::shared_ptr<const nlohmann::json> details_;
};

// The error of a core call: the core's code ("request_error", "core_error", ...).
class CoreMethodException : public CodedError {
  public:
    CoreMethodException(std::string code, std::string message, nlohmann::json details);
    CoreMethodException(std::string code, std::string message);
};

// The error of a helper-service request; the details are the service's JSON error object when it
// sent one.
class HelperException : public CodedError {
  public:
    HelperException(std::string code, std::string message, nlohmann::json details);
    HelperException(std::string code, std::string message);
};

// The operating system refused to start a process; `errorCode` is its error number (0: none).
class ProcessStartError : public std::runtime_error {
  public:
    ProcessStartError(std::string message, std::int64_t errorCode)
        : std::runtime_error(std::move(message)), errorCode_(errorCode) {}
    std::int64_t errorCode() const { return errorCode_; }

  private:
    std::int64_t errorCode_;
};

// A failed core start and the error that made it fail.
class DesktopCoreFailure : public std::runtime_error {
  public:
    DesktopCoreFailure(std::string message, std::exception_ptr cause)
        : std::runtime_error(std::move(message)), cause_(std::move(cause)) {}
    const std::exception_ptr& cause() const { return cause_; }

  private:
    std::exception_ptr cause_;
};

// Why Windows refused to start the core.
enum class CoreLaunchBlockReason { antivirus, signature, policy };
enum class SmartAppControlState { off, on, evaluation, unknown };

// The Windows error code of a failed core start: a DesktopCoreFailure's cause's (followed a bounded
// number of levels), a ProcessStartError's when not 0, a "processLaunchFailed" HelperException's
// integer "osError" detail or the number after "os error " in its message. Never fails.
std::optional<std::int64_t> launchOsError(const std::exception& error);
std::optional<std::int64_t> launchOsError(const std::exception_ptr& error);
// antivirus for 225 and 226, signature for 577, policy for 1260.
std::optional<CoreLaunchBlockReason> coreLaunchBlockReason(const std::exception& error);
std::optional<CoreLaunchBlockReason> coreLaunchBlockReason(const std::exception_ptr& error);

// Smart App Control as Windows reports it; this platform has no such policy, so `unknown`.
SmartAppControlState readSmartAppControlState();
// The reader the launch sentences consult; tests replace it.
extern std::function<SmartAppControlState()> smartAppControlStateReader;

}  // namespace app::enums
