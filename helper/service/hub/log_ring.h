#pragma once

// The helper's log: the last 100 lines of its own failure messages and of its cores' standard
// error, kept in memory only and read through GET /logs.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/unique_fd.h"

namespace helper::hub {

class LogRing {
  public:
    static constexpr size_t kCapacity = 100;

    LogRing() : lines_(kCapacity) {}
    void Push(std::string line);
    // All lines, oldest first.
    std::vector<std::string> Snapshot() const;

  private:
    mutable std::mutex mu_;  // guards lines_, head_, size_
    std::vector<std::string> lines_;
    size_t head_ = 0;  // index of the oldest line
    size_t size_ = 0;
};

// The process-wide ring.
LogRing& Ring();
void push_log(std::string line);

// Copies a core's standard error into the ring line by line until the stream ends, a read fails or
// a line is not valid UTF-8. The body of one detached thread per launched core.
void read_core_stderr(platform::common::UniqueFd pipe);

}  // namespace helper::hub
