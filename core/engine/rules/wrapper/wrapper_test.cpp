#include "core/engine/rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/common/gofmt/time.h"
#include "core/engine/rules/parser.h"

namespace core::rules::wrapper {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using namespace std::chrono_literals;

std::shared_ptr<RuleWrapper> Wrap(std::string_view line, SubRulesPtr subRules = nullptr) {
    auto p = common::ParseRulePayload(line, true);
    auto r = ParseRule(p.RuleType, p.Payload, p.Target, p.Params, std::move(subRules));
    EXPECT_TRUE(r.Ok()) << line;
    return NewRuleWrapper(*r);
}

Metadata Conn(std::string host, constant::NetWork net = constant::NetWork::TCP) {
    Metadata m;
    m.Host = std::move(host);
    m.NetWork = net;
    return m;
}

bool Ask(const constant::Rule& r, Metadata m, const RuleMatchHelper& h = {}) { return r.Match(m, h).matched; }

TEST(RuleWrapper, CountsHitsAndMisses) {
    auto w = Wrap("DOMAIN,a.test,PROXY");
    EXPECT_EQ(w->HitCount(), 0u);
    EXPECT_EQ(w->MissCount(), 0u);
    EXPECT_EQ(w->HitAt(), TimePoint{});  // the epoch: never matched
    EXPECT_EQ(w->MissAt(), TimePoint{});
    EXPECT_EQ(w->Adapter(), "PROXY");
    EXPECT_EQ(w->Payload(), "a.test");
    EXPECT_EQ(w->RuleType(), constant::RuleType::Domain);
    EXPECT_EQ(w->Unwrap(), w->Rule);

    auto before = std::chrono::system_clock::now();
    Metadata m = Conn("a.test");
    auto r = w->Match(m, {});
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.adapter, "PROXY");
    EXPECT_FALSE(Ask(*w, Conn("b.test")));
    EXPECT_FALSE(Ask(*w, Conn("c.test")));
    EXPECT_EQ(w->HitCount(), 1u);
    EXPECT_EQ(w->MissCount(), 2u);
    EXPECT_GE(w->HitAt(), before);
    EXPECT_GE(w->MissAt(), w->HitAt());
}

TEST(RuleWrapper, ADisabledRuleIsNeverAsked) {
    auto w = Wrap("IP-CIDR,10.0.0.0/8,PROXY");
    int resolves = 0;
    RuleMatchHelper h;
    h.ResolveIP = [&] { ++resolves; };
    w->SetDisabled(true);
    EXPECT_TRUE(w->IsDisabled());
    EXPECT_FALSE(Ask(*w, Conn("a.test"), h));
    EXPECT_EQ(resolves, 0);  // no side effect on the connection
    EXPECT_EQ(w->MissCount(), 0u);
    EXPECT_EQ(w->MissAt(), TimePoint{});
    w->SetDisabled(false);
    EXPECT_FALSE(Ask(*w, Conn("a.test"), h));
    EXPECT_EQ(resolves, 1);
    EXPECT_EQ(w->MissCount(), 1u);
}

TEST(RuleWrapper, ADeferredLookupCountsNothing) {
    auto w = Wrap("IP-CIDR,10.0.0.0/8,PROXY");
    bool deferred = false;
    RuleMatchHelper h;
    h.Deferred = &deferred;
    h.ResolveIP = [&] { deferred = true; };
    EXPECT_FALSE(Ask(*w, Conn("a.test"), h));
    EXPECT_EQ(w->HitCount() + w->MissCount(), 0u);
}

TEST(RuleWrapper, ASubRuleCountsItsListsOutcome) {
    auto table = std::make_shared<common::SubRules>();
    auto p = common::ParseRulePayload("DOMAIN,a.test,PROXY", true);
    (*table)["list"] = {*ParseRule(p.RuleType, p.Payload, p.Target, p.Params, table)};
    auto w = Wrap("SUB-RULE,(NETWORK,udp),list", table);
    EXPECT_TRUE(Ask(*w, Conn("a.test", constant::NetWork::UDP)));
    // The condition holds but the list finds nothing: a miss.
    EXPECT_FALSE(Ask(*w, Conn("b.test", constant::NetWork::UDP)));
    EXPECT_EQ(w->HitCount(), 1u);
    EXPECT_EQ(w->MissCount(), 1u);
}

TEST(RuleWrapper, CountsUnderConcurrentMatching) {
    auto w = Wrap("DOMAIN,a.test,PROXY");
    constexpr int kThreads = 8, kEach = 20000;
    std::atomic<uint64_t> hits{0}, misses{0};
    std::atomic<bool> stop{false};
    // The control API flips the switch while connections match.
    std::thread toggler([&] {
        for (bool on = true; !stop.load(); on = !on) {
            w->SetDisabled(on);
            std::this_thread::yield();
        }
        w->SetDisabled(false);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                bool hit = Ask(*w, Conn((i + t) % 2 ? "a.test" : "b.test"));
                (hit ? hits : misses).fetch_add(1);
                (void)w->HitAt(), (void)w->MissCount();
            }
        });
    }
    for (auto& th : threads) th.join();
    stop = true;
    toggler.join();
    // A hit is counted exactly when one is answered; a miss at most as often as no is answered (a
    // disabled rule answers no without counting).
    EXPECT_EQ(w->HitCount(), hits.load());
    EXPECT_LE(w->MissCount(), misses.load());
    EXPECT_EQ(hits + misses, static_cast<uint64_t>(kThreads) * kEach);
    uint64_t h = w->HitCount(), m = w->MissCount();
    EXPECT_TRUE(Ask(*w, Conn("a.test")));
    EXPECT_FALSE(Ask(*w, Conn("b.test")));
    EXPECT_EQ(w->HitCount(), h + 1);
    EXPECT_EQ(w->MissCount(), m + 1);
}

TEST(AtomicTime, Operations) {
    atomicTime t;
    EXPECT_EQ(t.Load(), TimePoint{});
    TimePoint a(1700000000s + 120ns), b(1800000000s);
    t.Store(a);
    EXPECT_EQ(t.Load(), a);
    EXPECT_EQ(t.Swap(b), a);
    EXPECT_FALSE(t.CompareAndSwap(a, a));
    EXPECT_TRUE(t.CompareAndSwap(b, a));
    EXPECT_EQ(t.Load(), a);
    EXPECT_EQ(t.MarshalText(), gofmt::FormatRFC3339Nano(a, gofmt::Zone::Local()));

    struct Case {
        std::string text;
        bool ok;
        TimePoint want;
    };
    const Case cases[] = {
        {"2023-11-14T22:13:20.00000012Z", true, a}, {"2023-11-15T06:13:20.00000012+08:00", true, a},
        {"2027-01-15T08:00:00Z", true, b},          {"2023-11-14 22:13:20Z", false, {}},
        {"2023-11-14T22:13:20", false, {}},         {"yesterday", false, {}},
    };
    for (const Case& c : cases) {
        atomicTime cell;
        cell.Store(TimePoint(5s));
        Error err = cell.UnmarshalText(c.text);
        EXPECT_EQ(!err, c.ok) << c.text;
        EXPECT_EQ(cell.Load(), c.ok ? c.want : TimePoint(5s)) << c.text;
    }
}

}  // namespace
}  // namespace core::rules::wrapper
