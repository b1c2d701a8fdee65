#pragma once

// Named pipes. Program logic names a pipe in its Windows form, `\\.\pipe\NAME`; on Linux the pipe is
// a Unix domain stream socket at /tmp/NAME and only this package knows that.
//
// The server end is created with mode 0600 and refuses a name that already exists, like a pipe
// opened as the first instance. A socket file is the one thing that can outlive its server here (a
// crashed process leaves it behind); such a file is replaced only when it is a socket owned by the
// caller's user that no process listens on any more. Anything else at the path (a live server, a
// file of another user, a regular file or a link) makes Listen fail with EADDRINUSE.
//
// A starter may connect the client end for the program it starts and hand the connected descriptor
// over: the helper does so, so that the root core never follows a path that its caller controls. The
// descriptor is inherited at the number that $ZELKVARNEL_PIPE_FD names (the helper uses 3), and the
// program takes it with ConnectOrAdopt, which falls back to connecting to the address when the
// variable is unset.
//
// Both ends are plain blocking descriptors. Asio users take the descriptor over: assign
// `Conn::Release()` to an `asio::local::stream_protocol::socket`, or `Server::ReleaseHandle()` to an
// acceptor (the Server object keeps the path and removes it when dropped).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/expected.h"
#include "platform/common/unique_fd.h"

namespace platform::pipe {

using common::Expected;
using common::UniqueFd;

// `\\.\pipe\NAME` -> `/tmp/NAME`. Fails with EINVAL for any other form and for names that would
// leave /tmp (a '/', "." or ".."), and with ENAMETOOLONG when the path does not fit a socket address.
Expected<std::string> SocketPath(std::string_view address);

// The process id of the peer of a connected Unix socket (SO_PEERCRED): for a server end the client,
// for a client end the process that created the listening socket.
Expected<pid_t> PeerPid(int fd);
// The user of that peer process.
Expected<uid_t> PeerUid(int fd);

class Conn {
  public:
    Conn() = default;
    explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}

    int NativeHandle() const { return fd_.Get(); }
    // Hands the descriptor to the caller (e.g. an Asio socket), which then owns it.
    int Release() { return fd_.Release(); }
    Expected<pid_t> PeerPid() const { return pipe::PeerPid(fd_.Get()); }
    Expected<uid_t> PeerUid() const { return pipe::PeerUid(fd_.Get()); }

    // One read; 0 at the end of the stream.
    Expected<size_t> Read(void* buf, size_t len);
    // Writes everything or fails.
    std::error_code WriteAll(const void* buf, size_t len);

  private:
    UniqueFd fd_;
};

class Server {
  public:
    // A server end for a pipe address.
    static Expected<Server> Listen(std::string_view address);
    // The same for a socket path of the caller's choosing (used by the service stand-in).
    static Expected<Server> ListenPath(const std::string& path);

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // Blocks for the next client.
    Expected<Conn> Accept();
    // The next client whose process runs as user, waiting at most timeout (ETIMEDOUT); clients of
    // other users are closed unheard. A server stays open for new clients as long as it lives, so
    // a program that its first client started anew can connect again.
    Expected<Conn> AcceptFromUser(uid_t user, std::chrono::milliseconds timeout);
    int NativeHandle() const { return fd_.Get(); }
    int ReleaseHandle() { return fd_.Release(); }
    const std::string& Path() const { return path_; }
    // Takes the socket file away while the server lives on, so that a new server can take the path;
    // clients connected already stay.
    void RemovePath();

  private:
    Server(UniqueFd fd, std::string path, dev_t dev, ino_t ino);

    UniqueFd fd_;
    std::string path_;
    // Identity of the socket file this server made, so that a file that replaced it is left alone.
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// A client end for a pipe address.
Expected<Conn> Connect(std::string_view address);
Expected<Conn> ConnectPath(const std::string& path);

// The hand-over of a connected client end to a program that is started.
inline constexpr const char* kInheritedPipeVariable = "ZELKVARNEL_PIPE_FD";
inline constexpr int kInheritedPipeFd = 3;

// The client end for a program that was given the pipe's address: the descriptor that its starter
// handed over when $ZELKVARNEL_PIPE_FD is set (the variable is removed and the descriptor is not
// passed on to the program's own children; EBADF when it names no descriptor), else a new
// connection to the address. Call it before starting threads.
Expected<Conn> ConnectOrAdopt(std::string_view address);
// Takes over a descriptor that must be a connected Unix stream socket (ENOTSOCK, ENOTCONN).
Expected<Conn> Adopt(int fd);

// The user that owns the socket at the pipe's path, not following a symbolic link: ELOOP for a link,
// ENOTSOCK for anything else that is not a socket.
Expected<uid_t> SocketOwner(std::string_view address);

// A connection to the socket at the pipe's path that follows no symbolic link there (ELOOP), and
// whose listening end must belong to the user `listener` when one is given (EACCES otherwise, from
// SO_PEERCRED). A full backlog fails with EAGAIN instead of blocking. It is prepared in advance so
// that Connect can run in a child between fork and exec, where nothing may allocate: a connection
// made there has the started program's process as its peer, which the server end may check.
class NoFollowConnect {
  public:
    static Expected<NoFollowConnect> Prepare(std::string_view address, std::optional<uid_t> listener);
    // Only async-signal-safe calls. A connected, blocking, close-on-exec descriptor, or -errno.
    int Connect() const noexcept;

  private:
    NoFollowConnect(std::string dir, std::string name, std::optional<uid_t> listener)
        : dir_(std::move(dir)), name_(std::move(name)), listener_(listener) {}
    std::string dir_;
    std::string name_;  // one component: SocketPath allows no '/' in it
    std::optional<uid_t> listener_;
};
Expected<Conn> ConnectNoFollow(std::string_view address, std::optional<uid_t> listener);

}  // namespace platform::pipe
