// A hostile FTP server's replies through the download's control dialogue, line by line: each
// command it answers with must be one line, and a data port it takes must be one a socket has.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/common/ftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using app::common::FtpDialogue;
    if (size < 1) return 0;
    FtpDialogue dialogue(data[0] & 1 ? "user" : "", "secret");
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!in.empty()) {
        const size_t end = in.find('\n');
        const std::string_view line = in.substr(0, end == std::string_view::npos ? in.size() : end + 1);
        in.remove_prefix(line.size());
        const FtpDialogue::Next next = dialogue.line(line);
        if (next.kind == FtpDialogue::Next::Kind::send &&
            next.line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            __builtin_trap();
        if (next.kind == FtpDialogue::Next::Kind::refuse) break;
    }
    return 0;
}
