/*
 * Runs the pipe layer against real Unix sockets: an address of the form \\.\pipe\name stands for a
 * socket file under /tmp, and the tests play server and client on it, in one process or across a
 * fork. Listening has to come first, since it creates the file that a client connects to. A
 * connect completes once it is queued, so one thread can connect and accept afterwards. Failures
 * are compared by errno value, and files that no server owns are unlinked by the test that made
 * them.
 */
#include "platform/pipe/pipe.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform::pipe {
namespace {

// The process id keeps test binaries that run side by side apart, the counter keeps the calls
// within one apart: in process 4711 the first two names end in 4711-0 and 4711-1. Nothing is
// created here, so a fresh address also serves as a pipe that does not exist.
std::string UniqueAddress() {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\zv-pipe-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TEST(SocketPathTest, MapsOnlyThePipeForm) {
    struct Case {
        std::string address;
        std::string path;  // empty: refused
    };
    // The prefix is swapped for /tmp/, so \\.\pipe\a becomes /tmp/a. Refused are an empty name,
    // the directory names . and .., a name with a slash (it could lead out of /tmp), a prefix in
    // other case, a plain path, and 200 letters, more than the 108 bytes of a Linux sun_path can
    // hold.
    const Case cases[] = {
        {"\\\\.\\pipe\\ZelkVarnelCore_0123456789abcdef0123456789abcdef",
         "/tmp/ZelkVarnelCore_0123456789abcdef0123456789abcdef"},
        {"\\\\.\\pipe\\a", "/tmp/a"},
        {"\\\\.\\pipe\\", ""},
        {"\\\\.\\pipe\\..", ""},
        {"\\\\.\\pipe\\.", ""},
        {"\\\\.\\pipe\\../etc/x", ""},
        {"\\\\.\\PIPE\\a", ""},
        {"/tmp/a", ""},
        {"\\\\.\\pipe\\" + std::string(200, 'x'), ""},
    };
    for (const auto& c : cases) {
        auto got = SocketPath(c.address);
        if (c.path.empty()) {
            EXPECT_FALSE(got.Ok()) << c.address;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the result and an
            // error has no value to read.
            ASSERT_TRUE(got.Ok()) << c.address;
            EXPECT_EQ(*got, c.path);
        }
    }
}

TEST(PipeTest, ServerReportsTheClientProcessId) {
    const std::string address = UniqueAddress();
    // Listening before the fork means the child finds the socket in place and needs no retry loop.
    auto server = Server::Listen(address);
    ASSERT_TRUE(server.Ok()) << server.Error().message();

    struct stat st {};
    ASSERT_EQ(::stat(server->Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports by exit code, a different one for each step, since a gtest failure
        // recorded in the forked copy would never reach the parent. _exit also skips the
        // destructors, so the child's copy of the server does not clean up the socket file that
        // the parent still uses.
        auto conn = Connect(address);
        if (!conn) _exit(2);
        auto peer = conn->PeerPid();
        if (!peer || *peer != ::getppid()) _exit(3);
        char c = 0;
        if (conn->WriteAll("x", 1)) _exit(4);
        auto n = conn->Read(&c, 1);
        // The conditional binds weakest, so 0 is given only if one byte arrived and it is 'y';
        // everything else is 5.
        _exit(n && *n == 1 && c == 'y' ? 0 : 5);
    }

    auto conn = server->Accept();
    ASSERT_TRUE(conn.Ok()) << conn.Error().message();
    auto peer = conn->PeerPid();
    ASSERT_TRUE(peer.Ok());
    EXPECT_EQ(*peer, child);
    char c = 0;
    auto n = conn->Read(&c, 1);
    ASSERT_TRUE(n.Ok());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(c, 'x');
    // WriteAll gives an error code, which is false on success. The child is blocked in Read until
    // this byte arrives.
    EXPECT_FALSE(conn->WriteAll("y", 1));

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PipeTest, RefusesANameThatIsInUse) {
    const std::string address = UniqueAddress();
    auto first = Server::Listen(address);
    ASSERT_TRUE(first.Ok());
    auto second = Server::Listen(address);
    ASSERT_FALSE(second.Ok());
    // The name is held by a live server of this same process, so neither the shared user nor the
    // shared pid makes it replaceable.
    EXPECT_EQ(second.Error().value(), EADDRINUSE);
    // The refused attempt left the live server's socket in place.
    EXPECT_TRUE(Connect(address).Ok());
}

// Makes a socket file nobody listens on, as a crashed server leaves it.
void MakeStaleSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // bind alone creates the file. Without a listen, and with the descriptor closed next, the name
    // stays behind and a connect to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

TEST(PipeTest, ReplacesOnlyAStaleSocketOfItsOwnUser) {
    const std::string address = UniqueAddress();
    const std::string path = *SocketPath(address);
    MakeStaleSocket(path);
    {
        // The inner scope ends the server's life before the access check below, which expects the
        // file to be gone.
        auto server = Server::Listen(address);
        ASSERT_TRUE(server.Ok()) << server.Error().message();
        EXPECT_TRUE(Connect(address).Ok());
    }
    // Dropping the server removed its socket.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);

    // A regular file of the same name is never replaced.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto refused = Server::Listen(address);
    EXPECT_FALSE(refused.Ok());
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    ::unlink(path.c_str());

    // Only root can give a file away to another user, so other users skip this part.
    if (::geteuid() == 0) {
        // A stale socket of another user is not ours to remove.
        MakeStaleSocket(path);
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        auto other = Server::Listen(address);
        EXPECT_FALSE(other.Ok());
        EXPECT_EQ(::access(path.c_str(), F_OK), 0);
        ::unlink(path.c_str());
    }
}

TEST(PipeTest, DroppingAServerLeavesAReplacementAlone) {
    const std::string address = UniqueAddress();
    auto server = Server::Listen(address);
    ASSERT_TRUE(server.Ok());
    const std::string path = server->Path();
    // The server keeps its listening socket while its name passes to a different file. Cleaning up
    // by path alone would now delete the newcomer's socket.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    MakeStaleSocket(path);
    { Server gone = std::move(*server); }
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    ::unlink(path.c_str());
}

TEST(PipeTest, ConnectToAMissingPipeFails) {
    auto conn = Connect(UniqueAddress());
    ASSERT_FALSE(conn.Ok());
    EXPECT_EQ(conn.Error().value(), ENOENT);
}

TEST(NoFollowConnectTest, ReachesOnlyTheSocketAtThePath) {
    const std::string address = UniqueAddress();
    auto server = Server::Listen(address);
    ASSERT_TRUE(server.Ok());
    auto owner = SocketOwner(address);
    ASSERT_TRUE(owner.Ok());
    EXPECT_EQ(*owner, ::geteuid());
    auto conn = ConnectNoFollow(address, ::geteuid());
    ASSERT_TRUE(conn.Ok()) << conn.Error().message();
    auto accepted = server->Accept();
    ASSERT_TRUE(accepted.Ok());
    EXPECT_EQ(*accepted->PeerPid(), ::getpid());
    // A full backlog must not block the connect (see the next test), yet the connection handed out
    // has to be a blocking one.
    EXPECT_EQ(::fcntl(conn->NativeHandle(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(conn->NativeHandle(), F_GETFD) & FD_CLOEXEC, 0);

    // A link to that very socket, a file that is no socket, nothing at all, and a listening end of
    // another user are all refused.
    const std::string link = UniqueAddress(), file = UniqueAddress(), none = UniqueAddress();
    // The link sits at a path that a valid address maps to, so the refusal comes from what the
    // file is and not from the form of the address.
    ASSERT_EQ(::symlink(server->Path().c_str(), SocketPath(link)->c_str()), 0);
    ::close(::open(SocketPath(file)->c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    struct Case {
        std::string address;
        std::optional<uid_t> listener;
        int err;
    };
    // The address row names the live socket but expects the wrong listener: run as user 1000 it
    // asks for 1001 and gets EACCES. The last row fails on its form, before any file matters.
    const Case cases[] = {
        {link, std::nullopt, ELOOP},          {file, std::nullopt, ENOTSOCK},
        {none, std::nullopt, ENOENT},         {address, ::geteuid() + 1, EACCES},
        {"not a pipe", std::nullopt, EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectNoFollow(c.address, c.listener).Error().value(), c.err) << c.address;
        // SocketOwner takes no expected user, so for the row that sets one it would succeed.
        if (c.listener) continue;
        EXPECT_EQ(SocketOwner(c.address).Error().value(), c.err) << c.address;
    }
    ::unlink(SocketPath(link)->c_str());
    ::unlink(SocketPath(file)->c_str());
}

TEST(NoFollowConnectTest, AFullBacklogFailsInsteadOfBlocking) {
    const std::string address = UniqueAddress();
    auto server = Server::Listen(address);
    ASSERT_TRUE(server.Ok());
    std::vector<Conn> queued;
    std::error_code last;
    // Nobody accepts, so connections pile up until one is refused. The limit of 1000 only bounds
    // the loop: if it is reached, last is still zero and the EAGAIN check fails.
    for (int i = 0; i < 1000 && !last; ++i) {
        auto conn = ConnectNoFollow(address, std::nullopt);
        if (conn) {
            queued.push_back(std::move(*conn));
        } else {
            last = conn.Error();
        }
    }
    EXPECT_EQ(last.value(), EAGAIN);
    EXPECT_GT(queued.size(), 0u);
}

// A server keeps taking clients of its user after the first has gone; one of another user (only
// root can make one here) is closed unheard.
TEST(PipeTest, AcceptFromUserWaitsForAClientOfThatUser) {
    const std::string address = UniqueAddress();
    auto server = Server::Listen(address);
    ASSERT_TRUE(server.Ok());
    const uid_t self = ::geteuid();
    // With no client queued, a zero timeout has to come back at once instead of waiting.
    EXPECT_EQ(server->AcceptFromUser(self, std::chrono::milliseconds(0)).Error().value(), ETIMEDOUT);
    {
        auto first = Connect(address);
        ASSERT_TRUE(first.Ok());
        auto accepted = server->AcceptFromUser(self, std::chrono::seconds(30));
        ASSERT_TRUE(accepted.Ok()) << accepted.Error().message();
        EXPECT_EQ(*accepted->PeerUid(), self);
    }
    pid_t other = -1;
    if (self == 0) {
        // The socket is the caller's alone; open it up so that another user can reach it.
        ASSERT_EQ(::chmod(server->Path().c_str(), 0666), 0);
        // Through this pipe the child tells that it is connected. Without it the second client
        // could be queued first, and the skipping of a foreign client would go untested.
        int connected[2];
        ASSERT_EQ(::pipe(connected), 0);
        other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            // The group goes first: once the user is no longer root, the process may not change
            // its group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
            auto conn = Connect(address);
            if (!conn) _exit(2);
            (void)!::write(connected[1], "c", 1);
            char c;
            // Closed unheard: the end of the stream, not a byte.
            auto n = conn->Read(&c, 1);
            _exit(n.Ok() && *n == 0 ? 0 : 3);
        }
        ::close(connected[1]);
        char c;
        // Blocks until the child has connected. The parent's write end is closed by now, so a
        // child that exits early yields 0 here and not a hang.
        ASSERT_EQ(::read(connected[0], &c, 1), 1);
        ::close(connected[0]);
    }
    // Queued behind the other user's client, if there is one.
    auto second = Connect(address);
    ASSERT_TRUE(second.Ok());
    auto accepted = server->AcceptFromUser(self, std::chrono::seconds(30));
    ASSERT_TRUE(accepted.Ok()) << accepted.Error().message();
    EXPECT_EQ(*accepted->PeerPid(), ::getpid());
    if (other > 0) {
        int status = 0;
        // Has to follow the accept: the child's Read ends only when the server closes its
        // connection, so waiting earlier would never return.
        ASSERT_EQ(::waitpid(other, &status, 0), other);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(AdoptTest, TakesOverOnlyAConnectedSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    auto adopted = Adopt(pair[0]);
    ASSERT_TRUE(adopted.Ok()) << adopted.Error().message();
    // The pair was made without the close-on-exec flag, so it is Adopt that set it.
    EXPECT_NE(::fcntl(adopted->NativeHandle(), F_GETFD) & FD_CLOEXEC, 0);

    int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(Adopt(unconnected).Error().value(), ENOTCONN);
    // A datagram socket is refused with the same error as a file that is no socket at all.
    EXPECT_EQ(Adopt(datagram).Error().value(), ENOTSOCK);
    EXPECT_EQ(Adopt(file).Error().value(), ENOTSOCK);
    EXPECT_EQ(Adopt(-1).Error().value(), EBADF);
    for (int fd : {unconnected, datagram, file}) ::close(fd);
}

TEST(AdoptTest, ConnectOrAdoptPrefersTheHandedOverDescriptor) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd other(pair[1]);
    ::setenv(kInheritedPipeVariable, std::to_string(pair[0]).c_str(), 1);
    auto handed = ConnectOrAdopt("\\\\.\\pipe\\zv-pipe-test-nobody-listens");
    ASSERT_TRUE(handed.Ok()) << handed.Error().message();
    // The same number shows that the descriptor itself was taken over, neither duplicated nor
    // replaced by a new connection.
    EXPECT_EQ(handed->NativeHandle(), pair[0]);
    EXPECT_EQ(std::getenv(kInheritedPipeVariable), nullptr);  // not passed on

    ::setenv(kInheritedPipeVariable, "3x", 1);
    // The value starts with a digit but is no whole number. EBADF also shows that there is no
    // fallback to the address, which would have given ENOENT.
    EXPECT_EQ(ConnectOrAdopt(UniqueAddress()).Error().value(), EBADF);
    EXPECT_EQ(std::getenv(kInheritedPipeVariable), nullptr);

    // Without the variable it connects to the address.
    const std::string address = UniqueAddress();
    auto server = Server::Listen(address);
    ASSERT_TRUE(server.Ok());
    auto connected = ConnectOrAdopt(address);
    ASSERT_TRUE(connected.Ok()) << connected.Error().message();
    EXPECT_EQ(*server->Accept()->PeerPid(), ::getpid());
}

}  // namespace
}  // namespace platform::pipe
