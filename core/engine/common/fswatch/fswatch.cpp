/*
 * Reports changes to a set of files by watching their directories with inotify on one background
 * thread. Start fills in the shared state and launches the thread, which sleeps in poll until a
 * directory event or the stop event arrives. The destructor signals stop and then joins the
 * thread, or detaches it when it is itself running on that thread.
 */
#include "core/engine/common/fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

namespace core::fswatch {

struct Watcher::Impl {
    int inotify = -1;
    int stop = -1;
    std::map<int, std::string> dirs;  // watch descriptor -> directory; written before the thread starts
    std::vector<std::string> paths;
    std::function<void(const std::string&)> onChange;
    std::thread thread;

    ~Impl() {
        if (inotify >= 0) close(inotify);
        if (stop >= 0) close(stop);
    }

    void Run() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            // Stop is looked at before the directory events, so changes still queued at that
            // moment are not reported. The event is never read, so it stays signalled.
            if (fds[1].revents) return;
            ssize_t n = read(inotify, buf, sizeof buf);
            for (ssize_t off = 0; n > 0 && off < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                // Records vary in length: a header, then ev->len bytes of name. The offset moves
                // on before the continue below, which would otherwise loop on the same record.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                auto dir = dirs.find(ev->wd);
                if (dir == dirs.end() || ev->len == 0) continue;
                std::string changed = (std::filesystem::path(dir->second) / ev->name).string();
                for (const auto& p : paths)
                    if (p == changed) onChange(p);
            }
        }
    }
};

Result<std::unique_ptr<Watcher>> Watcher::Start(std::vector<std::string> paths,
                                                std::function<void(const std::string&)> onChange) {
    std::unique_ptr<Watcher> w(new Watcher());
    auto impl = std::make_shared<Impl>();
    impl->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    impl->stop = eventfd(0, EFD_CLOEXEC);
    if (impl->inotify < 0 || impl->stop < 0) return errors::FromErrno(errno);
    for (auto& p : paths) {
        // Events are matched by comparing strings, so paths need one spelling:
        // "/etc/app/../x.conf" becomes "/etc/x.conf". The callback receives this form.
        p = std::filesystem::absolute(p).lexically_normal().string();
        std::string dir = std::filesystem::path(p).parent_path().string();
        int wd = inotify_add_watch(impl->inotify, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
        if (wd < 0) return errors::FromErrno(errno);
        // Adding a directory twice returns the same descriptor, so files that share a directory
        // share one entry.
        impl->dirs[wd] = dir;
    }
    impl->paths = std::move(paths);
    impl->onChange = std::move(onChange);
    // The thread keeps the state alive: an owner that goes from inside a callback leaves it running
    // until it sees the stop event.
    impl->thread = std::thread([self = impl] { self->Run(); });
    w->impl_ = std::move(impl);
    return w;
}

Watcher::~Watcher() {
    if (!impl_) return;
    uint64_t one = 1;
    (void)write(impl_->stop, &one, sizeof one);
    // The owner may go from inside a callback; the thread then ends on its own.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself, and destroying a std::thread that is still joinable would
        // terminate the program.
        impl_->thread.detach();
        return;
    }
    impl_->thread.join();
}

}  // namespace core::fswatch
