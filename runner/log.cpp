/*
 * Builds the whole line first, so one write and a flush put it out.
 */
#include "runner/log.h"

#include <cstdio>
#include <string>

namespace runner {

void Log(std::string_view line) {
    std::string out = "[RUNNER] ";
    out.append(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace runner
