#include "platform/procfs/procfs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/common/unique_fd.h"
#include "tests/support/loopback_tcp.h"

namespace platform::procfs {
namespace {

using common::UniqueFd;

std::string SelfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

uint16_t LocalPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(FindSocketOwner, FindsThisProcessForATcpConnection) {
    auto conn = tests::ConnectLoopbackTcp();
    ASSERT_TRUE(conn.ok);

    const uint8_t loopback[4] = {127, 0, 0, 1};
    auto owner = FindSocketOwner(Protocol::TCP, loopback, conn.clientPort);
    ASSERT_TRUE(owner.Ok()) << common::Describe(owner.Error());
    EXPECT_EQ(owner->pid, getpid());
    EXPECT_EQ(owner->uid, getuid());
    EXPECT_EQ(owner->path, SelfExe());

    // A port with no connection has no owner. The port stays bound meanwhile (a bound socket is no
    // connection), so no other program's connection can take it.
    UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in free{};
    free.sin_family = AF_INET;
    free.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe.Get(), reinterpret_cast<sockaddr*>(&free), sizeof(free)), 0);
    uint16_t unused = LocalPort(probe.Get());
    EXPECT_EQ(FindSocketOwner(Protocol::TCP, loopback, unused).Error(), std::errc::no_such_file_or_directory);
}

TEST(FindSocketOwner, FindsAWildcardBoundUdpSocket) {
    UniqueFd udp(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(bind(udp.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const uint8_t local[4] = {127, 0, 0, 1};
    auto owner = FindSocketOwner(Protocol::UDP, local, LocalPort(udp.Get()));
    ASSERT_TRUE(owner.Ok()) << common::Describe(owner.Error());
    EXPECT_EQ(owner->pid, getpid());
}

TEST(FindSocketOwner, FindsADualStackSocketByItsIPv4Address) {
    UniqueFd server(socket(AF_INET6, SOCK_STREAM, 0));
    if (!server) GTEST_SKIP() << "no IPv6 sockets on this machine";
    int off = 0;
    setsockopt(server.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    ASSERT_EQ(bind(server.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(server.Get(), 1), 0);
    UniqueFd client(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(LocalPort(server.Get()));
    ASSERT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    UniqueFd accepted(accept(server.Get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    // The accepted end lives in the IPv6 table with the client's port as its remote end and the
    // server's port locally; look the server side up by its mapped local address.
    const uint8_t loopback[4] = {127, 0, 0, 1};
    auto owner = FindSocketOwner(Protocol::TCP, loopback, LocalPort(server.Get()));
    ASSERT_TRUE(owner.Ok()) << common::Describe(owner.Error());
    EXPECT_EQ(owner->pid, getpid());
}

// Two connections out of one local port to different peers (as connect() shares ephemeral ports,
// and as a proxy's own dial can share the port of the client it serves): the peer names the one.
TEST(FindSocketOwner, APeerTellsConnectionsOnOneLocalPortApart) {
    auto listen = [](UniqueFd& fd) {
        fd.Reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd.Get(), 4) == 0;
    };
    UniqueFd first, second;
    ASSERT_TRUE(listen(first) && listen(second));
    // Both ends bind the same local port with address reuse, then connect to different listeners.
    auto connectFrom = [](uint16_t localPort, int listener) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(localPort);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(LocalPort(listener));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    UniqueFd ours(connectFrom(0, first.Get()));
    ASSERT_TRUE(ours);
    const uint16_t shared = LocalPort(ours.Get());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = connectFrom(shared, second.Get());
        char ok = fd >= 0 ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    auto toFirst = FindSocketOwner(Protocol::TCP, loopback, shared, loopback, LocalPort(first.Get()));
    auto toSecond = FindSocketOwner(Protocol::TCP, loopback, shared, loopback, LocalPort(second.Get()));
    // A peer no socket of the port is connected to still finds one of them.
    const uint8_t elsewhere[4] = {127, 0, 0, 2};
    auto toNone = FindSocketOwner(Protocol::TCP, loopback, shared, elsewhere, 9);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(ok, 1) << "the port could not be shared";
    ASSERT_TRUE(toFirst.Ok()) << common::Describe(toFirst.Error());
    ASSERT_TRUE(toSecond.Ok()) << common::Describe(toSecond.Error());
    EXPECT_EQ(toFirst->pid, getpid());
    EXPECT_EQ(toSecond->pid, child);
    ASSERT_TRUE(toNone.Ok());
    EXPECT_TRUE(toNone->pid == getpid() || toNone->pid == child);
}

// A listening socket of this process is marked as its own; one that only another process holds is
// listed unmarked; a connection is no listener.
TEST(ListeningTcpSockets, MarksTheSocketsOfTheProcess) {
    auto conn = tests::ConnectLoopbackTcp();
    ASSERT_TRUE(conn.ok);
    const uint16_t ourPort = LocalPort(conn.listener.Get());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        uint16_t port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 && listen(fd, 1) == 0) {
            port = LocalPort(fd);
        }
        (void)!write(ready[1], &port, sizeof(port));
        pause();
        _exit(0);
    }
    close(ready[1]);
    uint16_t theirPort = 0;
    ASSERT_EQ(read(ready[0], &theirPort, sizeof(theirPort)), static_cast<ssize_t>(sizeof(theirPort)));
    close(ready[0]);
    auto listed = ListeningTcpSockets(getpid());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(listed.Ok()) << common::Describe(listed.Error());
    const std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    int found = 0;
    for (const auto& s : *listed) {
        if (s.port == ourPort && s.ip == loopback && !s.v6) {
            EXPECT_TRUE(s.owned);
            found |= 1;
        }
        if (s.port == theirPort && s.v6) {
            EXPECT_FALSE(s.owned);
            found |= 2;
        }
        EXPECT_NE(s.port, conn.clientPort);
    }
    EXPECT_EQ(found, 3);
    EXPECT_EQ(ListeningTcpSockets(-1).Error(), std::errc::no_such_process);
}

}  // namespace
}  // namespace platform::procfs
