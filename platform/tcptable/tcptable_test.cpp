#include "platform/tcptable/tcptable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform::tcptable {
namespace {

Endpoint Local(int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (peer) {
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    } else {
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    return {ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
}

// A listening socket on 127.0.0.1 with a free port; addr gets its address.
int LoopbackListener(sockaddr_in& addr) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

TEST(TcpTableTest, FindsTheOwnerOfALoopbackConnection) {
    sockaddr_in addr{};
    int listener = LoopbackListener(addr);
    ASSERT_GE(listener, 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    // Looked up from the server's side: the client's end is local there.
    auto owner = FindOwner(Local(server, true), Local(server, false));
    ASSERT_TRUE(owner.Ok()) << owner.Error().message();
    EXPECT_EQ(owner->uid, ::geteuid());
    EXPECT_GT(owner->inode, 0u);

    auto none = FindOwner({0x7f000001, 1}, {0x7f000001, 2});
    EXPECT_EQ(none.Error().value(), ENOENT);
    ::close(server);
    ::close(client);
    ::close(listener);
}

TEST(TcpTableTest, TellsTheUserOfAnotherUsersConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    sockaddr_in addr{};
    int listener = LoopbackListener(addr);
    ASSERT_GE(listener, 0);
    // The client is made by a child that has become nobody; it waits for its end of the pipe.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(done[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(1);
        char byte;
        (void)::read(done[0], &byte, 1);
        _exit(0);
    }
    ::close(done[0]);
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    auto owner = FindOwner(Local(server, true), Local(server, false));
    ASSERT_TRUE(owner.Ok()) << owner.Error().message();
    EXPECT_EQ(owner->uid, 65534u);
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    ::close(server);
    ::close(listener);
}

}  // namespace
}  // namespace platform::tcptable
