#pragma once

// The platform layer's own small error reporting: operating-system failures travel as std::error_code
// (errno in the system category, Win32 numbers in the category of platform/service), so that the
// app, the helper and the core can all use this layer without sharing the core's error type.

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace platform::common {

template <class T>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(std::error_code ec) : v_(std::in_place_index<1>, ec) {}

    bool Ok() const { return v_.index() == 0; }
    explicit operator bool() const { return Ok(); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    // The failure; a default (zero) code when the value is present.
    std::error_code Error() const { return Ok() ? std::error_code() : std::get<1>(v_); }

  private:
    std::variant<T, std::error_code> v_;
};

// errno as an error code of the system category.
std::error_code ErrnoError(int code);
// The calling thread's current errno.
std::error_code LastError();

// The form every program of the system prints an operating-system error in: the system's message,
// " (os error ", the number in decimal, and ")".
std::string Describe(const std::error_code& ec);

}  // namespace platform::common
