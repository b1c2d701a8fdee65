#include "platform/splice/splice.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace platform::splice {

namespace {

// Large pipes move more per system call; the kernel gives pages only to the bytes in the pipe.
constexpr int kPipeSize = 256 << 10;
constexpr size_t kPoolLimit = 8;

struct Pool {
    std::vector<Pipe> idle;
    ~Pool() {
        for (const Pipe& p : idle) Discard(p);
    }
};

Pool& Local() {
    thread_local Pool pool;
    return pool;
}

}  // namespace

std::optional<Pipe> Acquire() {
    Pool& pool = Local();
    if (!pool.idle.empty()) {
        Pipe p = pool.idle.back();
        pool.idle.pop_back();
        return p;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    Pipe p{fds[0], fds[1], 0};
    int size = ::fcntl(p.w, F_SETPIPE_SZ, kPipeSize);
    if (size < 0) size = ::fcntl(p.w, F_GETPIPE_SZ);
    p.capacity = size > 0 ? static_cast<size_t>(size) : 65536;
    return p;
}

void Release(Pipe pipe) {
    Pool& pool = Local();
    if (pool.idle.size() < kPoolLimit) {
        pool.idle.push_back(pipe);
    } else {
        Discard(pipe);
    }
}

void Discard(Pipe pipe) {
    if (pipe.r >= 0) ::close(pipe.r);
    if (pipe.w >= 0) ::close(pipe.w);
}

ssize_t In(int fd, const Pipe& pipe, size_t max) {
    ssize_t n = ::splice(fd, nullptr, pipe.w, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    return n >= 0 ? n : -errno;
}

ssize_t Out(const Pipe& pipe, int fd, size_t n) {
    ssize_t m = ::splice(pipe.r, nullptr, fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    return m >= 0 ? m : -errno;
}

bool Supported() {
    static const bool supported = [] {
        auto p = Acquire();
        if (!p) return false;
        Release(*p);
        return true;
    }();
    return supported;
}

}  // namespace platform::splice
