#include "platform/pipe/pipe.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::pipe {

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr int kBacklog = 128;

using common::ErrnoError;
using common::LastError;

Expected<sockaddr_un> AddressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return ErrnoError(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

Expected<UniqueFd> NewSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return LastError();
    return fd;
}

// A socket file left by a server that no longer runs: a socket of our own user that refuses
// connections. Only such a file may be replaced.
bool IsStaleSocketOfOurs(const std::string& path, const sockaddr_un& addr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
    auto probe = NewSocket();
    if (!probe) return false;
    if (::connect(probe->Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return false;
    return errno == ECONNREFUSED;
}

}  // namespace

Expected<std::string> SocketPath(std::string_view address) {
    if (address.substr(0, kPipePrefix.size()) != kPipePrefix) return ErrnoError(EINVAL);
    std::string_view name = address.substr(kPipePrefix.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return ErrnoError(EINVAL);
    }
    std::string path = "/tmp/" + std::string(name);
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return ErrnoError(ENAMETOOLONG);
    return path;
}

Expected<pid_t> PeerPid(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return LastError();
    if (cred.pid <= 0) return ErrnoError(ENOTCONN);
    return cred.pid;
}

Expected<size_t> Conn::Read(void* buf, size_t len) {
    for (;;) {
        ssize_t n = ::read(fd_.Get(), buf, len);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return LastError();
    }
}

std::error_code Conn::WriteAll(const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::send(fd_.Get(), p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

Server::Server(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
    : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

Server::Server(Server&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_) {
    other.path_.clear();
}

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        RemovePath();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        other.path_.clear();
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

Server::~Server() { RemovePath(); }

void Server::RemovePath() {
    if (path_.empty()) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    path_.clear();
}

Expected<Server> Server::Listen(std::string_view address) {
    auto path = SocketPath(address);
    if (!path) return path.Error();
    return ListenPath(*path);
}

Expected<Server> Server::ListenPath(const std::string& path) {
    auto addr = AddressOf(path);
    if (!addr) return addr.Error();
    auto fd = NewSocket();
    if (!fd) return fd.Error();
    const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
    for (int attempt = 0;; ++attempt) {
        if (::bind(fd->Get(), sa, sizeof(*addr)) == 0) break;
        if (errno != EADDRINUSE || attempt > 0 || !IsStaleSocketOfOurs(path, *addr)) return LastError();
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError(EADDRINUSE);
    }
    // Nobody can connect before listen(), so narrowing the mode here leaves no window.
    struct stat st {};
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
        auto err = LastError();
        ::unlink(path.c_str());
        return err;
    }
    Server server(std::move(*fd), path, st.st_dev, st.st_ino);
    if (::listen(server.fd_.Get(), kBacklog) != 0) return LastError();
    return server;
}

Expected<Conn> Server::Accept() {
    for (;;) {
        int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Conn(UniqueFd(fd));
        if (errno != EINTR && errno != ECONNABORTED) return LastError();
    }
}

Expected<Conn> Connect(std::string_view address) {
    auto path = SocketPath(address);
    if (!path) return path.Error();
    return ConnectPath(*path);
}

Expected<Conn> ConnectPath(const std::string& path) {
    auto addr = AddressOf(path);
    if (!addr) return addr.Error();
    auto fd = NewSocket();
    if (!fd) return fd.Error();
    if (::connect(fd->Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
        return LastError();
    return Conn(std::move(*fd));
}

}  // namespace platform::pipe
