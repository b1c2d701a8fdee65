#include "helper/service/hub/log_ring.h"

#include <cerrno>

#include <unistd.h>

#include "helper/service/hub/utf8.h"

namespace helper::hub {

void LogRing::Push(std::string line) {
    std::lock_guard lock(mu_);
    if (size_ == kCapacity) {
        lines_[head_] = std::move(line);
        head_ = (head_ + 1) % kCapacity;
    } else {
        lines_[(head_ + size_) % kCapacity] = std::move(line);
        ++size_;
    }
}

std::vector<std::string> LogRing::Snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(size_);
    for (size_t i = 0; i < size_; ++i) out.push_back(lines_[(head_ + i) % kCapacity]);
    return out;
}

LogRing& Ring() {
    // Never destroyed: detached reader threads may still push while the process exits.
    static LogRing* ring = new LogRing();
    return *ring;
}

void push_log(std::string line) { Ring().Push(std::move(line)); }

void read_core_stderr(platform::common::UniqueFd pipe) {
    constexpr size_t kBufferSize = 8192;
    std::string buffer(kBufferSize, '\0');
    std::string line;
    for (;;) {
        ssize_t n = ::read(pipe.Get(), buffer.data(), kBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        std::string_view chunk(buffer.data(), static_cast<size_t>(n));
        while (!chunk.empty()) {
            size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                line.append(chunk);
                break;
            }
            line.append(chunk.substr(0, lf));
            chunk.remove_prefix(lf + 1);
            if (!ValidUtf8(line)) return;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            push_log(std::move(line));
            line.clear();
        }
    }
    // The last line may end without a line feed.
    if (!line.empty() && ValidUtf8(line)) push_log(std::move(line));
}

}  // namespace helper::hub
