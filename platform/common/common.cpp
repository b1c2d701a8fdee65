#include <cerrno>
#include <string>
#include <system_error>

#include <unistd.h>

#include "platform/common/expected.h"
#include "platform/common/unique_fd.h"

namespace platform::common {

std::error_code ErrnoError(int code) { return std::error_code(code, std::system_category()); }

std::error_code LastError() { return ErrnoError(errno); }

std::string Describe(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

void UniqueFd::Reset(int fd) {
    // The descriptor is gone even when close reports EINTR on Linux, so it is never retried.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace platform::common
