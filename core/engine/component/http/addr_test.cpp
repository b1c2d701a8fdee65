/*
 * Checks both ways of filling a NetAddr: from address texts and a context value, and from a real
 * request to a local nginx. Text turns addresses into comparable strings, with a marker for null.
 */
#include "core/engine/component/http/addr.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/http/http.h"
#include "tests/support/nginx.h"

namespace core::http {
namespace {

std::string Text(const net::AddrPtr& a) { return a ? a->Network() + " " + a->String() : "<none>"; }

TEST(NetAddr, IsFilledFromAnIncomingRequest) {
    const net::AddrPtr local = net::TCPAddr(*netip::ParseAddrPort("127.0.0.1:8080"));
    const struct {
        std::string remote;
        std::string want;
    } cases[] = {
        {"1.2.3.4:80", "tcp 1.2.3.4:80"},
        {"[::ffff:1.2.3.4]:443", "tcp 1.2.3.4:443"},
        {"[2001:db8::1]:53", "tcp [2001:db8::1]:53"},
        {"example.com:80", "tcp :80"},
        {"", "tcp 9.9.9.9:9"},              // left as it was
        {"no port here", "tcp 9.9.9.9:9"},  // likewise
    };
    for (const auto& c : cases) {
        NetAddr addr;
        // Sets a known remote address first, so that an input which must change nothing can be
        // told from one that clears it. This context holds no local address, so that one stays
        // null.
        SetAddrFromRequest(addr, "9.9.9.9:9", runtime::Context::Background());
        EXPECT_EQ(Text(addr.LocalAddr()), "<none>");
        SetAddrFromRequest(addr, c.remote,
                           runtime::WithValue(runtime::Context::Background(), &LocalAddrContextKey, local));
        EXPECT_EQ(Text(addr.RemoteAddr()), c.want) << c.remote;
        EXPECT_EQ(Text(addr.LocalAddr()), "tcp 127.0.0.1:8080");
    }
}

TEST(NetAddr, IsFilledByTheConnectionOfAnOutgoingRequest) {
    tests::support::TempDir root;
    // The temporary stream closes at the end of this statement, so the page is written out before
    // nginx starts.
    std::ofstream(root.Path() / "index.html") << "hi";
    auto nginx = tests::support::Nginx::Start(root.Path());
    // Without a running nginx the test is skipped, not failed.
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    auto addr = std::make_shared<NetAddr>();
    auto ctx = NewAddrContext(addr, runtime::Context::Background());
    auto resp = runtime::RunSync(HttpRequest(ctx, (*nginx)->Url("/"), "GET", {}, std::nullopt));
    ASSERT_TRUE(resp) << resp.Err().Message();
    (*resp)->Body->Close();
    EXPECT_EQ(Text(addr->RemoteAddr()), "tcp 127.0.0.1:" + std::to_string((*nginx)->Port()));
    ASSERT_TRUE(addr->LocalAddr());
    // Compares the IP alone, because the local port differs from run to run.
    EXPECT_EQ(addr->LocalAddr()->AddrPort()->Address().String(), "127.0.0.1");
}

}  // namespace
}  // namespace core::http
