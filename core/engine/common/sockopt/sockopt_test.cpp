/*
 * Sets options on a live loopback UDP socket, reads them back from the kernel, and checks that a
 * closed connection reports ErrClosed.
 */
#include "core/engine/common/sockopt/sockopt.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::sockopt {
namespace {

int Get(net::PacketConn& c, int opt) {
    // Stays -1 when the socket can't be reached or read, which matches none of the expected
    // values.
    int value = -1;
    (void)dynamic_cast<net::RawConn&>(c).Control([&](net::RawSocket fd) {
        socklen_t len = sizeof(value);
        ::getsockopt(fd, SOL_SOCKET, opt, &value, &len);
    });
    return value;
}

TEST(Sockopt, ReuseAddressAndMark) {
    {
        // Port 0 lets the kernel choose a free port.
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        ASSERT_TRUE(pc.Ok());
        EXPECT_EQ(Get(**pc, SO_REUSEADDR), 0);
        EXPECT_TRUE(UDPReuseaddr(**pc).IsNil());
        EXPECT_EQ(Get(**pc, SO_REUSEADDR), 1);
        // Setting the mark needs a privilege ordinary users lack, so this part runs only as root.
        if (::geteuid() == 0) {
            Error err;
            (void)dynamic_cast<net::RawConn&>(**pc).Control(
                [&](net::RawSocket fd) { err = RawConnMark(fd, 77); });
            EXPECT_TRUE(err.IsNil()) << err.Message();
            EXPECT_EQ(Get(**pc, SO_MARK), 77);
        }
        (void)(*pc)->Close();
        EXPECT_TRUE(errors::Is(UDPReuseaddr(**pc), net::ErrClosed));
    }
    runtime::Shutdown();
}

}  // namespace
}  // namespace core::sockopt
