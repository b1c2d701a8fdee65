#pragma once

// The app's one-file FTP download, as Qt 6 has no FTP: log in (anonymous unless the address names a
// user), binary type, passive mode (EPSV, else PASV), RETR, on the calling thread's event loop.
// The data connection goes only to the control connection's host, whatever address PASV names.

#include <cstddef>
#include <string>
#include <string_view>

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

// The control connection's dialogue apart from the sockets: the server's reply lines in, one at a
// time, and what the download does next out.
class FtpDialogue {
  public:
    struct Next {
        enum class Kind { none, send, openData, refuse, transferDone };
        Kind kind = Kind::none;
        std::string line;   // send: the command, without its line end
        unsigned port = 0;  // openData: the data port the server named (not checked)
        std::string error;  // refuse: the message
    };
    // user empty: anonymous.
    FtpDialogue(std::string user, std::string password)
        : user_(std::move(user)), password_(std::move(password)) {}
    // One line as read from the control connection; a continuation line or one that is no reply
    // gives none.
    Next line(std::string_view raw);

  private:
    enum class Step { greeting, user, pass, type, epsv, pasv, retr };
    Next reply(int code, const std::string& text);

    std::string user_, password_;
    Step step_ = Step::greeting;
};

}  // namespace app::common
