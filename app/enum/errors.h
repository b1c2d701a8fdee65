#pragma once

// The app's basic failure kinds. Reading stored or received data, and the small parsers of the
// enumerations and helpers, fail with these; callers catch them by kind.

#include <stdexcept>
#include <string>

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

}  // namespace app::enums
