#pragma once

// The app's one-file FTP download, as Qt 6 has no FTP: log in (anonymous unless the address names a
// user), binary type, passive mode (EPSV, else PASV), RETR, on the calling thread's event loop.
// The data connection goes only to the control connection's host, whatever address PASV names.

#include <cstddef>
#include <string>

#include "app/common/deferred.h"

namespace app::common {

struct FtpLimits {
    std::size_t maxBytes = 64u << 20;
    // Without any byte or reply for this long, the download fails.
    int idleMs = 30000;
};

// The file's bytes, or a MessageException with the server's reply, "larger than" the limit, or
// the time-out. An address with a line break in its path or login is refused before connecting.
Deferred<std::string> ftpGet(const std::string& url, FtpLimits limits = {});

}  // namespace app::common
