/*
 * Tests the mode texts and looks up the owners of real sockets on the loopback interface. The
 * lookups cover a connection opened by another program, named together with its peer, and sockets
 * whose owner is this test process, named by local port alone. Sockets bind to port 0, so the
 * kernel picks a free port and LocalPort reads it back.
 */
#include "core/engine/component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/common/unique_fd.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/peer.h"

namespace core::process {
namespace {

using platform::common::UniqueFd;

netip::Addr Loopback() { return *netip::ParseAddr("127.0.0.1"); }

// Returns the port in host byte order, the form FindProcessName takes; getsockname fills it in
// network order.
uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The link target is the full path of the running test binary, the form in which the lookup
// reports an owner.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(FindProcessMode, TextsInAnyCase) {
    struct Case {
        const char* text;
        FindProcessMode want;
    } cases[] = {{"strict", FindProcessMode::strict},
                 {"ALWAYS", FindProcessMode::always},
                 {"Off", FindProcessMode::off}};
    for (const Case& c : cases) {
        FindProcessMode m = FindProcessMode::off;
        EXPECT_FALSE(Set(m, c.text)) << c.text;
        EXPECT_EQ(m, c.want);
    }
    for (const char* bad : {"", "never", "strict ", "on"}) {
        // Starts from a value that none of the bad texts name, so the last check proves that a
        // failed Set leaves it alone.
        FindProcessMode m = FindProcessMode::always;
        Error err = Set(m, bad);
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err.Message(), "invalid find process mode");
        EXPECT_EQ(m, FindProcessMode::always);
    }
    EXPECT_EQ(String(FindProcessMode::always), "always");
    // The enum has a fixed underlying type, so casting 7 is well defined and String must handle
    // it.
    EXPECT_EQ(String(static_cast<FindProcessMode>(7)), "strict");
    EXPECT_EQ(FindPackageName(constant::Metadata()).Err().Message(), "not support on this platform");
}

TEST(FindProcessName, NamesTheProgramThatOpenedAConnection) {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Must listen before curl starts, or its connection would be refused.
    ASSERT_EQ(listen(listener.Get(), 1), 0);
    uint16_t port = LocalPort(listener.Get());
    // The request is never answered, so curl stays connected and visible during the lookup; its
    // own limit of 30 seconds ends it if the test stalls.
    auto curl = tests::support::Process::Start(
        {"/usr/bin/curl", "-s", "-m", "30", "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_TRUE(curl) << curl.Err().Message();
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    // Blocks until curl has connected. The address it fills in is curl's end, so peer.sin_port is
    // the local port to look up, while the listener's port is the peer from curl's side.
    UniqueFd accepted(accept(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &len));
    ASSERT_TRUE(accepted);
    // Named with its peer, as the tunnel names it: another program's connection to elsewhere can
    // hold the same local port.
    Result<ProcessInfo> info =
        FindProcessName("tcp", Loopback(), ntohs(peer.sin_port), netip::AddrPort(Loopback(), port));
    ASSERT_TRUE(info) << info.Err().Message();
    EXPECT_EQ(std::filesystem::path(info->path).filename(), "curl");
    // The lookup always reports user id 0, whoever runs curl.
    EXPECT_EQ(info->uid, 0u);
}

TEST(FindProcessName, WildcardUdpMatchesAnyLocalAddressButAListenerIsNoConnection) {
    UniqueFd udp(socket(AF_INET, SOCK_DGRAM, 0));
    // Zeroed apart from the family, which means the wildcard address and a port of the kernel's
    // choice.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(bind(udp.Get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    // Asks for the loopback address although the socket is bound to the wildcard, and gives no
    // peer.
    Result<ProcessInfo> info = FindProcessName("udp", Loopback(), LocalPort(udp.Get()));
    ASSERT_TRUE(info) << info.Err().Message();
    EXPECT_EQ(info->path, SelfPath());

    tests::LoopbackTcp conn = tests::ConnectLoopbackTcp();
    ASSERT_TRUE(conn.ok);
    EXPECT_TRUE(FindProcessName("tcp", Loopback(), conn.clientPort));
    // Same process and an open socket, yet the listening port must give ErrNotFound and not this
    // program's path.
    Result<ProcessInfo> listening = FindProcessName("tcp", Loopback(), LocalPort(conn.listener.Get()));
    ASSERT_FALSE(listening);
    EXPECT_TRUE(errors::Is(listening.Err(), ErrNotFound));

    // Names must match "tcp" or "udp" exactly, so even "tcp4" is refused, although the port
    // belongs to a live connection.
    for (const char* network : {"all", "invalid", "tcp4"}) {
        Result<ProcessInfo> r = FindProcessName(network, Loopback(), conn.clientPort);
        ASSERT_FALSE(r) << network;
        EXPECT_EQ(r.Err().Message(), "invalid network");
    }
}

}  // namespace
}  // namespace core::process
