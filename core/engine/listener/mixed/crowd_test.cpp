// Twenty thousand clients that connect and say nothing do not keep the mixed port from serving a
// new one. Needs a descriptor limit above 41,000 (raised here where the process may).

#include <gtest/gtest.h>

#include "core/engine/adapter/inbound/listen.h"

#include "core/engine/listener/http/http.h"
#include "core/engine/listener/http/testing.h"
#include "core/engine/listener/mixed/mixed.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/rlimit.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::mixed {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kCrowd = 2000;  // the sanitizers make each connection dearer, not the logic different
#else
constexpr size_t kCrowd = 20000;
#endif

TEST(MixedCrowd, IdleClientsLeaveRoomForNewOnes) {
    // This process holds both ends of every idle connection.
    const rlim_t want = 2 * kCrowd + 1024;
    const rlim_t limit = tests::support::RaiseDescriptorLimit(want);
    if (limit < want)
        GTEST_SKIP() << "descriptor limit " << limit << " cannot be raised to " << want
                     << " (raising the hard limit needs CAP_SYS_RESOURCE)";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    httplistener::testing::OpenLan lan;
    // The crowd stays connected while it grows, however slowly the machine opens it.
    httplistener::SetHandshakeTimeout(std::chrono::minutes(10));
    struct Restore {
        ~Restore() { httplistener::SetHandshakeTimeout(std::chrono::seconds(30)); }
    } restore;

    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    listenerconfig::AuthServer config;
    config.Enable = true;
    config.Listen = "127.0.0.1:0";
    config.AuthStore = listenerauth::Nil();
    Result<ListenerPtr> l = NewWithConfig(inbound::NewListenConfig(), tunnel, {}, config);
    ASSERT_TRUE(l) << l.Err().Message();
    const uint16_t port = httplistener::testing::PortOf((*l)->Address());

    std::vector<std::unique_ptr<httplistener::testing::RawClient>> crowd;
    crowd.reserve(kCrowd);
    for (size_t i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<httplistener::testing::RawClient>(port));
        ASSERT_TRUE(crowd.back()->Connected()) << "client " << i;
    }
    const std::string page = "http://localhost:" + std::to_string(origin.nginx->Port()) + "/page.bin";
    for (const char* flag : {"--socks5-hostname", "-x"}) {
        httplistener::testing::CurlResult r =
            httplistener::testing::Curl({flag, "127.0.0.1:" + std::to_string(port), page});
        EXPECT_TRUE(r.body == origin.page) << flag << ": " << r.err;
    }
    // The crowd is still there, waiting: nobody was dropped to make room.
    EXPECT_FALSE(crowd.front()->ClosedByPeer(std::chrono::seconds(1)));
    EXPECT_FALSE(crowd.back()->ClosedByPeer(std::chrono::seconds(1)));
    crowd.clear();
    (void)(*l)->Close();
}

}  // namespace
}  // namespace core::mixed
