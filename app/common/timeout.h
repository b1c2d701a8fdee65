#pragma once

#include <stdexcept>
#include <string>

namespace app::common {

// An operation that ran out of time.
class TimeoutError : public std::runtime_error {
  public:
    explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace app::common
