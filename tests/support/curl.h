#pragma once

// curl as a test's browser: runs it to its end and keeps what it printed.

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tests::support {

struct CurlRun {
    int status = -1;  // curl's exit status
    std::string out;  // what it printed (stdout and stderr): the body, or -w's text
};

// curl -sS with a bound of 60 s and the arguments (each passed as one word).
inline CurlRun RunCurl(const std::vector<std::string>& args) {
    std::string cmd = "curl -sS --max-time 60";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    CurlRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace tests::support
