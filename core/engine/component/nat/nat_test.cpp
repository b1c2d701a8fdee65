/*
 * Exercises the flow table and the write-back proxy through their public calls. The table tests
 * check that threads racing for a flow share a single sender, and that local connections and their
 * locks can be stored only once the flow exists. The proxy test swaps the target between two
 * writes and counts what reaches each one.
 */
#include "core/engine/component/nat/nat.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"

namespace core::nat {
namespace {

// A sender that does nothing; the table only stores it.
class idleSender final : public constant::PacketSender {
  public:
    void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
    void Close() override {}
    runtime::Task<Error> DoSniff(constant::MetadataPtr) override { co_return Error(); }
    runtime::Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
    netip::Addr RestoreReadFrom(const netip::Addr& a) override { return a; }
    void Send(constant::PacketAdapterPtr) override {}
};

// Eight threads ask for the same key; one factory call and one unloaded result show that the seven
// others got the winner's sender.
TEST(NatTable, GetOrCreateMakesOneSenderUnderARace) {
    Table t;
    std::atomic<int> made{0}, fresh{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own slot and the vector never reallocates
    // under them.
    std::vector<constant::PacketSenderPtr> got(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, i] {
            auto [s, loaded] = t.GetOrCreate("127.0.0.1:5000", [&] {
                ++made;
                return std::make_shared<idleSender>();
            });
            got[i] = s;
            if (!loaded) ++fresh;
        });
    }
    // Joining first makes the plain reads of the slots below free of races.
    for (auto& th : threads) th.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(fresh.load(), 1);
    for (const auto& s : got) EXPECT_EQ(s, got[0]);
    t.Delete("127.0.0.1:5000");
    EXPECT_EQ(t.Size(), 0);
}

TEST(NatTable, LocalConnsNeedTheirFlow) {
    Table t;
    auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(pc);
    // No flow "k" exists yet, so the add is refused and both lookups give null.
    EXPECT_FALSE(t.AddForLocalConn("k", "a", *pc));
    EXPECT_EQ(t.GetForLocalConn("k", "a"), nullptr);
    EXPECT_EQ(t.GetOrCreateLockForLocalConn("k", "a").first, nullptr);

    // Creating the flow is what lets the same add succeed on the next line.
    t.GetOrCreate("k", [] { return std::make_shared<idleSender>(); });
    EXPECT_TRUE(t.AddForLocalConn("k", "a", *pc));
    EXPECT_EQ(t.GetForLocalConn("k", "a"), *pc);
    int seen = 0;
    t.RangeForLocalConn("k", [&](std::string_view key, const net::PacketConnPtr&) {
        EXPECT_EQ(key, "a");
        ++seen;
        return true;
    });
    EXPECT_EQ(seen, 1);
    auto [l1, loaded1] = t.GetOrCreateLockForLocalConn("k", "a");
    // The second request finds the first lock, so loaded turns true and both pointers match.
    auto [l2, loaded2] = t.GetOrCreateLockForLocalConn("k", "a");
    EXPECT_FALSE(loaded1);
    EXPECT_TRUE(loaded2);
    EXPECT_EQ(l1, l2);
    t.DeleteForLocalConn("k", "a");
    t.DeleteLockForLocalConn("k", "a");
    EXPECT_EQ(t.GetForLocalConn("k", "a"), nullptr);
    // False again means the deleted lock was really gone and a new one was made.
    EXPECT_FALSE(t.GetOrCreateLockForLocalConn("k", "a").second);
    (void)(*pc)->Close();
}

// Counts its calls and reports the whole span as written, without an error.
class recordingWriteBack final : public constant::WriteBackTarget {
  public:
    runtime::Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr) override {
        ++writes;
        co_return net::IoResult{b.size(), {}};
    }
    int writes = 0;
};

TEST(WriteBackProxy, ForwardsToTheNewestTarget) {
    auto a = std::make_shared<recordingWriteBack>();
    auto b = std::make_shared<recordingWriteBack>();
    constant::WriteBackProxyPtr p = NewWriteBackProxy(a);
    uint8_t data[3] = {1, 2, 3};
    // The coroutine reads its captures from the lambda object, which lives until the RunSync call
    // has returned.
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p->WriteBack(data, nullptr);
        p->UpdateWriteBack(b);
        net::IoResult r = co_await p->WriteBack(data, nullptr);
        EXPECT_EQ(r.n, 3u);
    });
    // The first write went to this target before the swap; the second must not add to it.
    EXPECT_EQ(a->writes, 1);
    EXPECT_EQ(b->writes, 1);
}

}  // namespace
}  // namespace core::nat
