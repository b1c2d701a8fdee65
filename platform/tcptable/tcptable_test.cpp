#include "platform/tcptable/tcptable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

TEST(TcpTableTest, FindsTheOwnerOfALoopbackConnection) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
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

}  // namespace
}  // namespace platform::tcptable
