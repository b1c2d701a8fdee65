// Our client framing against Debian's ss-server (with simple-obfs's obfs-server as its plugin) for
// every method both implement: a page fetched byte for byte from a local nginx, and a datagram
// through the server's UDP relay to an echo server.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::ssmethod {
namespace {

using runtime::RunSync;

using Interop = tests::support::LibevCase;

class LibevServer : public testing::TestWithParam<Interop> {};

TEST_P(LibevServer, FetchesThePageAndEchoesUdp) {
    const Interop& c = GetParam();
    // The plugin is asked for only when the case uses it, so plain cases still run on a machine
    // that lacks it.
    if (!tests::support::HaveShadowsocksLibev(!c.obfs.empty())) GTEST_SKIP() << "shadowsocks-libev missing";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    const tests::support::SsOptions options = c.ServerOptions();
    auto server = tests::support::SsPeer::Server(options);
    ASSERT_TRUE(server) << server.Err().Message();
    const uint16_t port = (*server)->Port();
    // The null clock selects the system time.
    MethodPtr m = *CreateMethod(c.method, {options.password, nullptr});
    tests::support::UdpEcho echo;
    RunSync([&]() -> runtime::Task<void> {
        net::ConnPtr raw = *co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(port));
        if (c.obfs == "http") raw = obfs::NewHTTPObfs(raw, "www.example.com", std::to_string(port));
        if (c.obfs == "tls") raw = obfs::NewTLSObfs(raw, "www.example.com");
        // The address names nginx, not the server already connected to. It goes out with the first
        // write.
        net::ConnPtr conn =
            m->DialEarlyConn(raw, socks5::ParseAddr("127.0.0.1:" + std::to_string(origin.nginx->Port())));
        EXPECT_TRUE(co_await tests::support::HttpGetBody(*conn, "/page.bin") == origin.page);
        (void)conn->Close();
        // Cases without UDP end here, after the page check.
        if (!options.udp) co_return;
        net::PacketConnPtr sock = *net::ListenUDP(tests::Loopback(0));
        // Datagrams go to the server's port, while the address passed to the exchange names the
        // echo server as the target.
        net::EnhancePacketConnPtr pc =
            m->DialPacketConn(net::NewEnhancePacketConn(sock), net::UDPAddr(tests::Loopback(port)));
        net::AddrPtr echoAddr = net::UDPAddr(tests::Loopback(echo.Port()));
        const std::string msg = "a query of " + c.method;
        tests::support::Exchanged e = co_await tests::support::Exchange(*pc, echoAddr, msg);
        EXPECT_EQ(e.err, "");
        EXPECT_EQ(e.data, msg);
        // The source must be the echo server named inside the reply, not the Shadowsocks server
        // that delivered it.
        EXPECT_EQ(e.from, echoAddr->String());
        (void)pc->Close();
    });
}

INSTANTIATE_TEST_SUITE_P(Methods, LibevServer, testing::ValuesIn(tests::support::LibevCases()),
                         [](const testing::TestParamInfo<Interop>& i) { return i.param.Name(); });

}  // namespace
}  // namespace core::ssmethod
