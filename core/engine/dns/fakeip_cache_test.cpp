// The DNS listener's fake-IP mapping kept in cache.db across a restart, asked with kdig and dig.

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/fakeip/fakeip.h"
#include "core/engine/constant/path.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/eventually.h"

namespace core::dns {
namespace {

using runtime::RunSync;

const netip::Prefix kRange = *netip::ParsePrefix("198.18.0.1/16");
const netip::Prefix kRange6 = *netip::ParsePrefix("fc00::/64");

class FakeIPCacheFile : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        port_ = std::to_string(tests::support::FreePort());
    }
    void TearDown() override {
        Stop();
        runtime::Shutdown();
    }
    // Only fake answers: every other question is refused without leaving the machine.
    void Serve(fakeip::PoolPtr pool, fakeip::PoolPtr pool6) {
        auto main = NewResolverFromClient(*newRCodeClient("refused"));
        enhancer_ = NewEnhancer(true, constant::DNSMode::FakeIP, std::move(pool), std::move(pool6), nullptr,
                                1, false);
        ReCreateServer("127.0.0.1:" + port_, NewInboundListenConfig(),
                       NewService(std::make_shared<Resolvers>(main, nullptr, nullptr), enhancer_));
        ASSERT_EQ(RunSync(WaitServerListening()).size(), 2u);
    }
    // As the core shuts down: the pools' positions are saved, the listener ends.
    void Stop() {
        if (!enhancer_) return;
        enhancer_->StoreFakePoolState();
        ReCreateServer("", nullptr, nullptr);
        EXPECT_TRUE(tests::Eventually([] { return detail::LiveServers() == 0; }));
        enhancer_.reset();
    }
    std::string Kdig(const std::string& name, const std::string& type) {
        return tests::dns::Kdig({"@127.0.0.1", "-p", port_, "+timeout=5", "+retry=0", "+short", name, type});
    }
    std::string Dig(const std::string& name, const std::string& type) {
        return tests::dns::Dig({"@127.0.0.1", "-p", port_, "+time=5", "+tries=1", "+short", name, type});
    }
    std::string port_;
    ResolverEnhancerPtr enhancer_;
};

TEST_F(FakeIPCacheFile, MappingSurvivesARestart) {
    tests::support::TempDir home;
    {
        auto file = cachefile::initCache((home.Path() / "cache.db").string());
        ASSERT_TRUE(file->IsOpen());
        Serve(*fakeip::New(kRange, 1000, fakeip::newCachefileStore(*file, kRange)),
              *fakeip::New(kRange6, 1000, fakeip::newCachefileStore(*file, kRange6)));
        EXPECT_EQ(Kdig("Mixed.Example", "A"), "198.18.0.4\n");
        EXPECT_EQ(Kdig("second.example", "A"), "198.18.0.5\n");
        EXPECT_EQ(Kdig("mixed.example", "AAAA"), "fc00::4\n");
        Stop();
    }
    // The next start finds the file through the "store-fake-ip" switch: the process's cache file in
    // its home directory.
    const std::string before = constant::Path().HomeDir();
    constant::SetHomeDir(home.Path().string());
    Serve(*fakeip::New(kRange, 1000, true), *fakeip::New(kRange6, 1000, true));
    EXPECT_EQ(Dig("MIXED.EXAMPLE", "A"), "198.18.0.4\n");
    EXPECT_EQ(Dig("Second.Example.", "A"), "198.18.0.5\n");
    EXPECT_EQ(Dig("mixed.EXAMPLE", "AAAA"), "fc00::4\n");
    EXPECT_EQ(Dig("third.example", "A"), "198.18.0.6\n");  // after the saved position
    EXPECT_EQ(enhancer_->FindHostByIP(*netip::ParseAddr("198.18.0.5")).first, "second.example");
    constant::SetHomeDir(before);
}

}  // namespace
}  // namespace core::dns
