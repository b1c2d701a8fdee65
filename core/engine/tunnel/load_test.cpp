#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/net/idle_memory.h"
#include "core/engine/component/memory/memory.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "core/engine/tunnel/testing.h"
#include "tests/support/descriptors.h"
#include "tests/support/rlimit.h"

namespace core::tunnel {
namespace {

using namespace testing_support;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kWanted = 2000;  // the sanitizers' shadow memory makes the full count slow, not wrong
#else
constexpr size_t kWanted = 10000;
#endif

// Taken after handing idle memory back, as the relays do once a burst has ended, so that both
// figures are measured alike.
uint64_t Resident() {
    net::ReleaseIdleMemory();
    return memory::GetMemoryInfo(static_cast<int32_t>(getpid()))->RSS;
}

// Opens n connections through the tunnel (inbound ends in memory, outbound sockets to the echo
// server), checks each carries a byte, keeps them all open at once, then closes them all.
void Round(size_t n, uint16_t port) {
    std::vector<net::ConnPtr> clients;
    clients.reserve(n);
    constexpr size_t kBatch = 500;
    for (size_t start = 0; start < n; start += kBatch) {
        size_t end = std::min(n, start + kBatch);
        for (size_t i = start; i < end; ++i) {
            auto [near, far] = deadline::Pipe();
            clients.push_back(near);
            auto m = Meta("", "127.0.0.1", port);
            m->SrcPort = static_cast<uint16_t>(1024 + i % 20000);
            runtime::Spawn(DefaultTunnel()->HandleTCPConn(far, std::move(m)));
        }
        bool ok = runtime::RunSync([&]() -> Task<bool> {
            uint8_t b = 'x';
            for (size_t i = start; i < end; ++i) {
                if ((co_await clients[i]->Write(std::span(&b, 1))).err) co_return false;
                if ((co_await clients[i]->Read(std::span(&b, 1))).n != 1) co_return false;
            }
            co_return true;
        });
        ASSERT_TRUE(ok) << "at " << start;
    }
    EXPECT_GE(statistic::DefaultManager().Count(), static_cast<int64_t>(n));
    for (const net::ConnPtr& c : clients) (void)c->Close();
}

// Closing thousands of connections takes a while on a loaded machine: wait up to a minute.
template <class F>
bool Settles(F cond) {
    for (int i = 0; i < 600; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

// Echoes on 127.0.0.1 and keeps nothing of a connection once it ends (the shared loopback server
// keeps every connection it accepted, which would show here as growth).
struct echoServer {
    net::ListenerPtr listener = *net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    echoServer() {
        runtime::Spawn([](net::ListenerPtr l) -> Task<void> {
            for (;;) {
                Result<net::ConnPtr> c = co_await l->Accept();
                if (!c) co_return;
                runtime::Spawn([](net::ConnPtr conn) -> Task<void> {
                    uint8_t buf[512];
                    for (;;) {
                        net::IoResult r = co_await conn->Read(buf);
                        if (r.n > 0 && (co_await conn->Write(std::span(buf, r.n))).err) break;
                        if (r.err) break;
                    }
                    (void)conn->Close();
                }(*c));
            }
        }(listener));
    }
    ~echoServer() { (void)listener->Close(); }
    uint16_t Port() const { return listener->Addr()->AddrPort()->Port(); }
};

TEST_F(TunnelTest, TenThousandConnectionsComeAndGo) {
    log::SetLevel(log::LogLevel::kWarning);
    // Two descriptors per connection stay in this process (the outbound and the echo server's end).
    // Where the hard limit cannot be raised (no CAP_SYS_RESOURCE), as many as it allows.
    const rlim_t limit = tests::support::RaiseDescriptorLimit(2 * kWanted + 1024);
    size_t n = std::min<size_t>(kWanted, (limit - 1024) / 2);
    if (n < 1000) GTEST_SKIP() << "descriptor limit " << limit << " is too low";
    if (n < kWanted) RecordProperty("connections", static_cast<int>(n));

    echoServer echo;
    int64_t base = statistic::DefaultManager().Count();
    auto settled = [&] { return statistic::DefaultManager().Count() == base; };

    // A few connections first, two per loop: the start then holds what serving any connection at
    // all brings in (the code's pages, each loop's reactor and timer services), not a burst.
    Round(2 * runtime::LoopCount(), echo.Port());
    ASSERT_FALSE(HasFailure()) << logs.All().substr(0, 4000);
    ASSERT_TRUE(Settles(settled));
    size_t fds0 = tests::support::OpenDescriptors();
    uint64_t rss0 = Resident();

    Round(n, echo.Port());
    ASSERT_TRUE(Settles(settled));
    ASSERT_TRUE(Settles([&] { return tests::support::OpenDescriptors() <= fds0; }))
        << tests::support::OpenDescriptors() << " descriptors, " << fds0 << " before";
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' allocators hold freed memory back (quarantine, shadow), so the resident set
    // says nothing there.
    (void)rss0;
#else
    // Back within 5% of the start once the last closes have run (trackers leave the manager on
    // their own tasks) and every loop has given back its cached buffers and blocks; or within a
    // quarter of a KiB per connection, which a held payload buffer (16 KiB and up) or a lost
    // connection would far exceed. Usually within 2%; the slack is for a loaded machine, where the
    // heap ends of the loops' arenas (which no trim returns) and the pages a few live blocks pin
    // vary as the loops' work interleaved.
    uint64_t rss1 = 0;
    const uint64_t bound = std::max(rss0 + rss0 / 20, rss0 + n * 256);
    EXPECT_TRUE(Settles([&] { return (rss1 = Resident()) <= bound; }))
        << "resident " << rss1 << " bytes after, " << rss0 << " before, " << n << " connections";
#endif
}

}  // namespace
}  // namespace core::tunnel
