#pragma once

// Raises this process's descriptor limit for tests and benchmarks that hold many connections: the
// soft limit up to the hard one, and, where the process may (root with CAP_SYS_RESOURCE), the hard
// one too, up to the kernel's ceiling (/proc/sys/fs/nr_open).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace tests::support {

// The soft limit afterwards: want or more when it could be raised that far, else what it could.
inline rlim_t RaiseDescriptorLimit(rlim_t want) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur >= want) return lim.rlim_cur;
    rlim_t ceiling = want;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long n = 0;
        if (std::fscanf(f, "%llu", &n) == 1) ceiling = std::min<rlim_t>(want, static_cast<rlim_t>(n));
        std::fclose(f);
    }
    if (lim.rlim_max < ceiling) {
        rlimit raised{ceiling, ceiling};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return ceiling;
    }
    lim.rlim_cur = std::min(std::max(ceiling, lim.rlim_cur), lim.rlim_max);
    (void)setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

// Takes every free descriptor below a lowered limit; gives them back and the limit too.
class DescriptorsUsedUp {
  public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (base < 0) return;
        taken_.push_back(base);
        rlimit low = saved_;
        low.rlim_cur = rlim_t(base) + 64;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        for (int fd; (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~DescriptorsUsedUp() { GiveBack(); }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
    bool Full() const { return full_; }
    void GiveBack() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool full_ = false;
};

}  // namespace tests::support
