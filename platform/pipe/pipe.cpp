/*
 * Maps pipe addresses to Unix socket files and opens either end of them. SocketPath checks the
 * address, AddressOf puts the path into a socket address, and the listening and connecting
 * functions wrap the descriptor in a Server or Conn that owns it. A Server also keeps the device
 * and inode of its socket file, so that cleaning up removes that file and no successor.
 * NoFollowConnect does its allocating in Prepare, which leaves Connect with plain system calls on
 * stack data and a negative errno as its error result.
 */
#include "platform/pipe/pipe.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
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
    // The >= leaves room for the terminating zero, which the zeroed structure supplies. An empty
    // path is refused because a leading zero byte would select Linux's abstract namespace instead
    // of a file.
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
    // lstat looks at a symbolic link itself, so a link to a socket does not count as one.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
    auto probe = NewSocket();
    if (!probe) return false;
    // A connection that succeeds proves a live server; the probe is closed on return. Errors other
    // than a refusal prove nothing, so the file is kept.
    if (::connect(probe->Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return false;
    return errno == ECONNREFUSED;
}

// The directory and the last component of a pipe's socket path.
Expected<std::pair<std::string, std::string>> SplitSocketPath(std::string_view address) {
    auto path = SocketPath(address);
    if (!path) return path.Error();
    // The name holds no slash, so the last one ends the directory: /tmp/foo splits into /tmp and
    // foo.
    size_t slash = path->rfind('/');
    return std::pair{path->substr(0, slash), path->substr(slash + 1)};
}

// An O_PATH descriptor of the socket file itself, refusing a symbolic link; -errno on failure.
// Only async-signal-safe calls.
int OpenSocketFile(const char* dir, const char* name, struct stat* st) {
    int dirFd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return -errno;
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, which is why the S_ISLNK
    // test below is needed.
    int fd = ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(dirFd);
    if (fd < 0) return -err;
    int result = fd;
    if (::fstat(fd, st) != 0) {
        result = -errno;
    } else if (S_ISLNK(st->st_mode)) {
        result = -ELOOP;
    } else if (!S_ISSOCK(st->st_mode)) {
        result = -ENOTSOCK;
    }
    if (result < 0) ::close(fd);
    return result;
}

Expected<ucred> PeerCred(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return LastError();
    // For an unconnected socket Linux reports pid 0 rather than an error.
    if (cred.pid <= 0) return ErrnoError(ENOTCONN);
    return cred;
}

}  // namespace

Expected<std::string> SocketPath(std::string_view address) {
    if (address.substr(0, kPipePrefix.size()) != kPipePrefix) return ErrnoError(EINVAL);
    std::string_view name = address.substr(kPipePrefix.size());
    // The path is later passed on as a C string, so an embedded zero would cut it short and name
    // another file.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return ErrnoError(EINVAL);
    }
    std::string path = "/tmp/" + std::string(name);
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return ErrnoError(ENAMETOOLONG);
    return path;
}

Expected<pid_t> PeerPid(int fd) {
    auto cred = PeerCred(fd);
    if (!cred) return cred.Error();
    return cred->pid;
}

Expected<uid_t> PeerUid(int fd) {
    auto cred = PeerCred(fd);
    if (!cred) return cred.Error();
    return cred->uid;
}

// Only an interrupted call is repeated; a short read is returned as it is. A len of 0 also returns
// 0, which then does not mean the end of the stream.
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
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process. send may take only part of the data, and after an error some bytes may
        // already have gone out.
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
    // A moved-from string may keep its text; clearing it stops the other object's destructor from
    // removing the file that this one now owns.
    other.path_.clear();
}

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        // Must run before path_, dev_ and ino_ are overwritten, or the old socket file would stay
        // behind.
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
    // Another server may have taken the path since; its file has a different inode and is left
    // alone.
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
    // A stale file earns exactly one more bind. If the name is taken again by then, the call fails
    // instead of removing a second file.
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
    // Built before listen so that a failure there removes the socket file through the destructor.
    Server server(std::move(*fd), path, st.st_dev, st.st_ino);
    if (::listen(server.fd_.Get(), kBacklog) != 0) return LastError();
    return server;
}

Expected<Conn> Server::Accept() {
    for (;;) {
        int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Conn(UniqueFd(fd));
        // ECONNABORTED concerns one client that gave up before it was accepted, so the wait goes
        // on for the next.
        if (errno != EINTR && errno != ECONNABORTED) return LastError();
    }
}

Expected<Conn> Server::AcceptFromUser(uid_t user, std::chrono::milliseconds timeout) {
    // A fixed deadline keeps clients of other users from prolonging the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The cast rounds towards zero, so less than a millisecond past the deadline still counts
        // as 0 and gets a poll that does not wait.
        if (left.count() < 0) return ErrnoError(ETIMEDOUT);
        pollfd p{fd_.Get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return LastError();
        if (ready <= 0) continue;
        auto conn = Accept();
        if (!conn) return conn.Error();
        auto uid = conn->PeerUid();
        // A peer whose user cannot be read is treated like a wrong one: conn goes out of scope,
        // which closes it, and the loop continues.
        if (uid && *uid == user) return conn;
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

// Ownership passes only with the successful return; after an error the descriptor is still open
// and belongs to the caller.
Expected<Conn> Adopt(int fd) {
    int domain = 0, type = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return LastError();
    len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return LastError();
    if (domain != AF_UNIX || type != SOCK_STREAM) return ErrnoError(ENOTSOCK);
    sockaddr_un peer{};
    len = sizeof(peer);
    // The address itself is not used: the call is made because it fails with ENOTCONN on an
    // unconnected socket.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return LastError();
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return LastError();
    return Conn(UniqueFd(fd));
}

Expected<Conn> ConnectOrAdopt(std::string_view address) {
    const char* named = std::getenv(kInheritedPipeVariable);
    if (!named) return Connect(address);
    char* end = nullptr;
    errno = 0;
    long fd = std::strtol(named, &end, 10);
    // Judged before the variable is removed, since named and end point into the environment. "3"
    // is accepted; "", "3x" and "-1" give EBADF, with no fallback to the address.
    const bool valid = *named && *end == '\0' && errno == 0 && fd >= 0 && fd <= 0x7fffffff;
    ::unsetenv(kInheritedPipeVariable);
    if (!valid) return ErrnoError(EBADF);
    return Adopt(static_cast<int>(fd));
}

Expected<uid_t> SocketOwner(std::string_view address) {
    auto parts = SplitSocketPath(address);
    if (!parts) return parts.Error();
    struct stat st {};
    int fd = OpenSocketFile(parts->first.c_str(), parts->second.c_str(), &st);
    if (fd < 0) return ErrnoError(-fd);
    ::close(fd);
    return st.st_uid;
}

Expected<NoFollowConnect> NoFollowConnect::Prepare(std::string_view address, std::optional<uid_t> listener) {
    auto parts = SplitSocketPath(address);
    if (!parts) return parts.Error();
    return NoFollowConnect(std::move(parts->first), std::move(parts->second), listener);
}

// The checked file stays open until connect has run, so the /proc entry keeps naming the same
// socket even if the path is replaced meanwhile.
int NoFollowConnect::Connect() const noexcept {
    struct stat st {};
    int file = OpenSocketFile(dir_.c_str(), name_.c_str(), &st);
    if (file < 0) return file;
    // Connecting through the descriptor's /proc entry reaches the very socket that was checked.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    constexpr char kPrefix[] = "/proc/self/fd/";
    std::memcpy(addr.sun_path, kPrefix, sizeof(kPrefix) - 1);
    char digits[16];
    int count = 0;
    // Digits come out last first and are reversed by the next loop: 12 is stored as 2, 1 and
    // written as /proc/self/fd/12. The count test makes descriptor 0 yield one digit. Formatting
    // by hand avoids library calls that may allocate.
    for (int n = file; count == 0 || n > 0; n /= 10) digits[count++] = static_cast<char>('0' + n % 10);
    for (int i = 0; i < count; ++i) addr.sun_path[sizeof(kPrefix) - 1 + i] = digits[count - 1 - i];
    // Non-blocking only for the connect, so that a full backlog returns at once; the flag is
    // cleared again below.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The error is kept in result because closing file may change errno.
    int result = fd < 0 ? -errno : fd;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        result = -errno;
    ::close(file);
    if (result >= 0 && listener_) {
        // The peer's credentials exist only once connected, so a wrong listener is noticed after
        // connecting but before the descriptor is handed out.
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            result = -errno;
        } else if (cred.uid != *listener_) {
            result = -EACCES;
        }
    }
    if (result >= 0) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) result = -errno;
    }
    // The one place that closes the socket: each failure after its creation only sets result and
    // arrives here.
    if (result < 0 && fd >= 0) ::close(fd);
    return result;
}

Expected<Conn> ConnectNoFollow(std::string_view address, std::optional<uid_t> listener) {
    auto prepared = NoFollowConnect::Prepare(address, listener);
    if (!prepared) return prepared.Error();
    int fd = prepared->Connect();
    if (fd < 0) return ErrnoError(-fd);
    return Conn(UniqueFd(fd));
}

}  // namespace platform::pipe
