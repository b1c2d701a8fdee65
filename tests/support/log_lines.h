#pragma once

// Collecting the core's log lines in a test: while a LogLines lives, the log's writer hands every
// printed line to it instead of standard output.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/log/log.h"

namespace tests::support {

class LogLines {
  public:
    LogLines() {
        core::log::Options o;
        o.writer = [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        };
        core::log::ResetForTest(std::move(o));
    }
    ~LogLines() { core::log::ResetForTest(); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // The lines printed so far, after the writer has caught up.
    std::vector<std::string> Lines() {
        core::log::Flush();
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::string All() {
        std::string s;
        for (const std::string& l : Lines()) s += l;
        return s;
    }
    // How many lines hold needle.
    int Count(std::string_view needle) {
        int n = 0;
        for (const std::string& l : Lines()) n += l.find(needle) != std::string::npos;
        return n;
    }

  private:
    std::mutex mu_;  // guards lines_ (the log's writer thread appends)
    std::vector<std::string> lines_;
};

}  // namespace tests::support
