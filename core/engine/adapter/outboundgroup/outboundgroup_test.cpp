/*
 * Tests the four group kinds, the load-balance strategies and the group parser at two levels.
 * StubProxy members in a TinyProvider give exact control over health, delays and list versions,
 * while Upstream servers behind UpstreamAdapter members carry real loopback connections. A
 * provider's HealthCheck runs URLTest on its members, and the groups then choose by the health and
 * delay those members report. RunSync drives a task to its end from the test thread, but failure
 * counting and the health checks it starts run on tasks of their own, so tests poll or sleep
 * before they look at those results.
 */
#include "core/engine/adapter/outboundgroup/outboundgroup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/peer.h"

namespace core::adapter::outboundgroup {
namespace {

using namespace std::chrono_literals;
using constant::provider::VehicleType;

// A member whose health the test sets; dials fail with dialError when it is set.
class StubProxy final : public constant::Proxy {
  public:
    StubProxy(std::string name, AdapterType type = AdapterType::Socks5)
        : name_(std::move(name)), type_(type) {}
    std::string Addr() const override { return {}; }
    Error Close() override { return {}; }
    // No dial succeeds; the error text is what matters. The default one is an ordinary failure
    // that the group counts, while a text with "connection refused" makes it check its providers
    // at once.
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr, MetadataPtr) override {
        dials.fetch_add(1);
        co_return dialError.empty() ? errors::New("stub dials nothing") : errors::New(dialError);
    }
    bool IsL3Protocol(const constant::Metadata&) const override { return l3; }
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, MetadataPtr) override {
        listens.fetch_add(1);
        co_return errors::New("no UDP");
    }
    Result<nlohmann::ordered_json> MarshalJSON() const override { return nlohmann::ordered_json::object(); }
    std::string Name() const override { return name_; }
    constant::ProxyInfo ProxyInfo() const override { return {}; }
    bool SupportUDP() const override { return udp; }
    bool SupportUOT() const override { return false; }
    AdapterType Type() const override { return type_; }
    // A stub is a leaf: it has no inner member to give.
    ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
    constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
    // The URL is ignored, so one flag answers for whatever test URL a group or strategy asks
    // about.
    bool AliveForTestUrl(const std::string&) const override { return alive.load(); }
    std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
    std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
    // A dead member reports the largest uint16_t, so it loses any comparison by delay against a
    // live one.
    uint16_t LastDelayForTestUrl(const std::string&) const override { return alive ? delay.load() : 0xFFFF; }
    Task<Result<uint16_t>> URLTest(ContextPtr, std::string url, utils::IntRanges<uint16_t>) override {
        // Counted before the alive check, so a test of a dead member shows up in the counter as
        // well.
        tests.fetch_add(1);
        {
            std::lock_guard lock(mu_);
            lastUrl_ = url;
        }
        if (!alive) co_return errors::New("dead");
        co_return delay.load();
    }

    // Atomic because tests change them while group tasks may be reading them. The plain fields
    // below have no such protection, so set them only while no dial is running.
    std::atomic<bool> alive{true};
    std::atomic<uint16_t> delay{100};
    std::atomic<int> dials{0}, tests{0}, listens{0};
    std::string dialError;
    bool udp = false, l3 = false;

    std::string LastUrl() {
        std::lock_guard lock(mu_);
        return lastUrl_;
    }

  private:
    std::string name_;
    AdapterType type_;
    std::mutex mu_;  // guards lastUrl_
    std::string lastUrl_;
};

std::shared_ptr<StubProxy> Stub(std::string name, AdapterType type = AdapterType::Socks5) {
    return std::make_shared<StubProxy>(std::move(name), type);
}

// The smallest provider: a fixed list, a version the test bumps, and a health check that tests
// every proxy with the provider's URL.
class TinyProvider final : public constant::provider::ProxyProvider {
  public:
    TinyProvider(std::string name, std::vector<ProxyPtr> proxies,
                 constant::provider::VehicleType type = VehicleType::Inline)
        : name_(std::move(name)), type_(type), proxies_(std::move(proxies)) {}
    Task<Error> Initial() override { co_return Error{}; }
    std::string Name() const override { return name_; }
    constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
    Task<Error> Update() override { co_return Error{}; }
    constant::provider::VehicleType VehicleType() const override { return type_; }
    size_t Count() const override { return Proxies().size(); }
    // checks goes up before the first member is tested, so a count of 1 means a check has started,
    // not that its results are in. Members are tested one after another, so the time taken is the
    // sum of their delays.
    Task<void> HealthCheck() override {
        checks.fetch_add(1);
        // Proxies returns a copy, so the lock is not held across the awaits and a Replace in
        // between does not disturb the loop.
        for (const ProxyPtr& p : Proxies()) {
            // Generous: a sanitizer run on a loaded machine must not make a live member look dead
            // (5 s did, with 24 tests on 3 cores); a dead member refuses at once.
            auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 30s);
            utils::IntRanges<uint16_t> any;
            Result<uint16_t> ignored = co_await p->URLTest(ctx, url, any);
            (void)ignored;
        }
    }
    std::string HealthCheckURL() const override { return url; }
    std::vector<ProxyPtr> Proxies() const override {
        std::lock_guard lock(mu_);
        return proxies_;
    }
    void RegisterHealthCheckTask(std::string u, utils::IntRanges<uint16_t> expected, std::string filter,
                                 unsigned interval) override {
        std::lock_guard lock(mu_);
        // Joined into one string so that a test compares the whole registration at once, for
        // example filter "r-", interval 60 and two status ranges give "<url> r- 60 2".
        registered =
            u + " " + filter + " " + std::to_string(interval) + " " + std::to_string(expected.size());
    }
    void Touch() override { touches.fetch_add(1); }
    uint32_t Version() const override { return version.load(); }

    // The version must change together with the list: a group rebuilds its members only when it
    // sees a new version, and would go on serving the old list without it.
    void Replace(std::vector<ProxyPtr> proxies) {
        std::lock_guard lock(mu_);
        proxies_ = std::move(proxies);
        version.fetch_add(1);
    }

    // This host is not contacted: stubs dial nothing and UpstreamAdapter goes to its own port
    // whatever the destination.
    std::string url = "http://127.0.0.1:9/generate_204";
    std::atomic<uint32_t> version{1};
    std::atomic<int> checks{0}, touches{0};
    std::string registered;  // url, filter, interval and the number of status ranges

  private:
    std::string name_;
    constant::provider::VehicleType type_;
    mutable std::mutex mu_;  // guards proxies_
    std::vector<ProxyPtr> proxies_;
};

std::shared_ptr<TinyProvider> Provider(std::vector<ProxyPtr> proxies,
                                       VehicleType type = VehicleType::Inline) {
    return std::make_shared<TinyProvider>("p", std::move(proxies), type);
}

ProxyPtr Compatible() { return adapter::NewProxy(outbound::NewCompatible()); }

// The default URL equals TinyProvider's, so the provider's health check tests the same URL that
// the group later asks its members about.
GroupCommonOption Option(std::string name, std::string url = "http://127.0.0.1:9/generate_204") {
    GroupCommonOption o;
    o.Name = std::move(name);
    o.URL = std::move(url);
    o.ExpectedStatus = "*";
    return o;
}

// Keeps order and repeats, since both are part of what the tests compare.
std::vector<std::string> Names(const ProxyList& list) {
    std::vector<std::string> out;
    for (const ProxyPtr& p : *list) out.push_back(p->Name());
    return out;
}

template <class T>
std::shared_ptr<T> As(const Result<ProxyGroupPtr>& g) {
    // The error is read only when there is one; the cast below gives null if the group is of
    // another kind.
    EXPECT_TRUE(g.Ok()) << (g.Ok() ? "" : g.Err().Message());
    return std::dynamic_pointer_cast<T>(*g);
}

// GroupBase cannot be built by itself, so a selector with no pick stands in for tests of the
// shared behaviour.
std::shared_ptr<GroupBase> Base(const std::vector<ProxyProviderPtr>& providers, GroupCommonOption o) {
    return As<GroupBase>(NewSelector("", Compatible(), providers, o));
}

TEST(GroupBase, FiltersOrderAndDropMembers) {
    auto us1 = Stub("US-1"), hk1 = Stub("HK-1"), us2 = Stub("US-2");
    auto vm = Stub("JP-vm", AdapterType::Vmess), ss = Stub("JP-ss", AdapterType::Shadowsocks);
    struct Case {
        std::string filter, excludeFilter, excludeType;
        std::vector<std::vector<ProxyPtr>> providers;
        // Runs parallel to providers: kinds[i] is the vehicle type of providers[i].
        std::vector<VehicleType> kinds;
        std::vector<std::string> want;
    };
    // In the first case the list starts with US-1, yet HK-1 comes out first because the order
    // follows the patterns and only then the provider. The type exclusion ignores case, so
    // "SHADOWSOCKS" drops the Shadowsocks member. The last case uses a lookbehind, which needs a
    // Perl-style pattern engine; std::regex would refuse it.
    const std::vector<Case> cases = {
        {"HK`US", "", "", {{us1, hk1, us2}}, {VehicleType::Inline}, {"HK-1", "US-1", "US-2"}},
        // Across providers by pattern; the compatible provider's unmatched member comes last and a
        // repeated name keeps its first place.
        {"HK`US",
         "",
         "",
         {{us1, hk1}, {vm, us2, us1}},
         {VehicleType::Inline, VehicleType::Compatible},
         {"HK-1", "US-1", "US-2", "JP-vm"}},
        {"", "", "vmess|SHADOWSOCKS", {{vm, us1, ss}}, {VehicleType::Compatible}, {"US-1"}},
        {"US", "2$", "", {{us1, us2, hk1}}, {VehicleType::Inline}, {"US-1"}},
        // The filter never applies to the compatible provider, the exclusions do.
        {"HK", "US-1", "", {{us1, us2, hk1}}, {VehicleType::Compatible}, {"US-2", "HK-1"}},
        {"(?<=US-)1", "", "", {{us1, us2}}, {VehicleType::Inline}, {"US-1"}},
    };
    for (const Case& c : cases) {
        std::vector<ProxyProviderPtr> providers;
        for (size_t i = 0; i < c.providers.size(); ++i)
            providers.push_back(Provider(c.providers[i], c.kinds[i]));
        GroupCommonOption o = Option("g");
        o.Filter = c.filter;
        o.ExcludeFilter = c.excludeFilter;
        o.ExcludeType = c.excludeType;
        auto g = Base(providers, o);
        EXPECT_EQ(Names(g->GetProxies(false)), c.want) << c.filter << " / " << c.excludeFilter;
    }

    GroupCommonOption bad = Option("g");
    bad.Filter = "(unclosed";
    // A broken pattern must fail when the group is made, not at the first connection.
    EXPECT_FALSE(NewSelector("", Compatible(), {Provider({us1})}, bad).Ok());
}

TEST(GroupBase, CachesByProviderVersionAndFallsBackWhenEmpty) {
    auto a = Stub("a"), b = Stub("b");
    auto p = Provider({a, b});
    auto g = Base({p}, Option("g"));
    // The one call with touch true accounts for the single touch expected below; the later call
    // with false must not add another.
    ProxyList first = g->GetProxies(true);
    EXPECT_EQ(first, g->GetProxies(false));  // the very same list object
    EXPECT_EQ(p->touches.load(), 1);
    p->Replace({b});
    // The replaced list shows up on the next call, since the provider's version went from 1 to 2.
    EXPECT_EQ(Names(g->GetProxies(false)), std::vector<std::string>{"b"});

    GroupCommonOption o = Option("g");
    o.Filter = "zzz";
    auto empty = Base({p}, o);
    ProxyList fallback = empty->GetProxies(false);
    EXPECT_EQ(Names(fallback), std::vector<std::string>{"COMPATIBLE"});
    // The first list is still held here, so the new one cannot reuse its address and the pointers
    // really tell two lists apart.
    EXPECT_NE(fallback, empty->GetProxies(false));  // computed again each time
    p->Replace({Stub("zzz-1")});
    // The empty result was not remembered, so a member that passes the filter takes over from the
    // fallback at once.
    EXPECT_EQ(Names(empty->GetProxies(false)), std::vector<std::string>{"zzz-1"});
}

TEST(GroupBase, EveryKindWithoutMembersWritesItsFallback) {
    GroupCommonOption o = Option("g");
    // The filter matches no member, so each kind has to show the proxy that stands in.
    o.Filter = "keeps-nothing";
    auto p = Provider({Stub("a")});
    // The last entry reaches the same state another way: no filter, but a provider without any
    // proxies.
    const std::vector<std::pair<std::string, Result<ProxyGroupPtr>>> groups = {
        {"Selector", NewSelector("", Compatible(), {p}, o)},
        {"URLTest", NewURLTest(0, Compatible(), {p}, o)},
        {"Fallback", NewFallback(Compatible(), {p}, o)},
        {"LoadBalance", NewLoadBalance("", Compatible(), {p}, o)},
        {"Selector", NewSelector("", Compatible(), {Provider({})}, Option("g"))},
    };
    for (const auto& [type, g] : groups) {
        ASSERT_TRUE(g.Ok()) << type;
        auto j = (*g)->MarshalJSON();
        ASSERT_TRUE(j.Ok()) << type;
        EXPECT_EQ((*j)["type"], type);
        EXPECT_EQ((*j)["all"], nlohmann::ordered_json::array({"COMPATIBLE"})) << type;
    }
}

TEST(GroupBase, DelayTestOfAllMembers) {
    auto a = Stub("a"), b = Stub("b");
    a->delay = 30;
    b->alive = false;
    auto g = Base({Provider({a, b})}, Option("g"));
    auto delays = runtime::RunSync(g->URLTest(runtime::Context::Background(), "http://x/", {}));
    ASSERT_TRUE(delays.Ok());
    // The dead member is left out of the map and does not fail the test of the others.
    EXPECT_EQ(*delays, (DelayMap{{"a", 30}}));
    a->alive = false;
    delays = runtime::RunSync(g->URLTest(runtime::Context::Background(), "http://x/", {}));
    // Only when no member answers does the whole test become an error.
    ASSERT_FALSE(delays.Ok());
    EXPECT_EQ(delays.Err().Message(), "get delay: all proxies timeout");
}

// Dials through the group n times and waits for the failure tasks to settle.
void DialTimes(const ProxyGroupPtr& g, int n) {
    for (int i = 0; i < n; ++i) {
        auto m = std::make_shared<constant::Metadata>();
        auto r = runtime::RunSync(g->DialContext(runtime::Context::Background(), m));
        EXPECT_FALSE(r.Ok());
        // The failure is counted on a task that cannot be awaited from here; the pause lets it
        // finish before the next dial, so the failures are counted one by one.
        std::this_thread::sleep_for(5ms);
    }
}

TEST(GroupBase, DialFailuresTriggerAHealthCheck) {
    auto bad = Stub("bad");
    auto p = Provider({bad});
    // MaxFailedTimes stays 0, which stands for 5, so the fifth counted failure is the one that
    // triggers.
    GroupCommonOption o = Option("fb");
    // A window longer than any stall of a loaded machine, so that the five failures fall in it.
    o.TestTimeout = 60000;
    auto wide = *NewFallback(Compatible(), {p}, o);
    DialTimes(wide, 4);
    // Gives a check started too early the time to show before the counter is read as 0.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p->checks.load(), 0);
    DialTimes(wide, 1);  // the fifth within the window
    EXPECT_TRUE(tests::Eventually([&] { return p->checks.load() == 1; }));
    EXPECT_TRUE(
        tests::Eventually([&] { return std::dynamic_pointer_cast<GroupBase>(wide)->FailedTimes() == 0; }));

    // A failure after the window resets the count without counting itself.
    o.TestTimeout = 400;
    auto g = *NewFallback(Compatible(), {p}, o);
    // The window is 400 ms. This failure opens it, and the next one after 450 ms falls outside and
    // sets the count back to 0.
    DialTimes(g, 1);
    std::this_thread::sleep_for(450ms);
    DialTimes(g, 1);
    EXPECT_TRUE(
        tests::Eventually([&] { return std::dynamic_pointer_cast<GroupBase>(g)->FailedTimes() == 0; }));
    // Four more make four, one short of the limit. Had the late failure counted itself, this would
    // be the fifth and start a check.
    DialTimes(g, 4);
    std::this_thread::sleep_for(50ms);
    // The provider is shared with the first group, so the 1 is that group's check and this group
    // has added none.
    EXPECT_EQ(p->checks.load(), 1);

    // A refused connection checks at once.
    bad->dialError = "dial tcp 127.0.0.1:1: connection refused";
    auto p2 = Provider({bad});
    auto g2 = *NewFallback(Compatible(), {p2}, o);
    DialTimes(g2, 1);
    EXPECT_TRUE(tests::Eventually([&] { return p2->checks.load() == 1; }));

    // Built-in kinds are never counted.
    auto direct = Stub("d", AdapterType::Direct);
    direct->dialError = "connection refused";
    auto p3 = Provider({direct});
    auto g3 = *NewFallback(Compatible(), {p3}, o);
    // Six dials are more than the limit, and the error even says refused, so only the member's
    // type can keep the check from starting.
    DialTimes(g3, 6);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p3->checks.load(), 0);
}

TEST(Selector, PickSetForceSetAndJSON) {
    auto a = Stub("a"), b = Stub("b");
    // Only a supports UDP, so SupportUDP below shows which member the selector asks.
    a->udp = true;
    GroupCommonOption o = Option("sel", DefaultTestURL());
    auto p = Provider({a, b});
    // The configured pick names no member, so the first one is used.
    auto g = *NewSelector("nobody", Compatible(), {p}, o);
    auto s = std::dynamic_pointer_cast<SelectAble>(g);
    EXPECT_EQ(g->Now(), "a");
    EXPECT_EQ(s->Set("b"), Error{});
    EXPECT_EQ(g->Now(), "b");
    EXPECT_TRUE(errors::Is(s->Set("c"), ErrProxyNotExist));
    // A refused Set leaves the earlier pick in force.
    EXPECT_EQ(g->Now(), "b");
    s->ForceSet("ghost");
    // ForceSet took the name unchecked; since no member has it, the first member carries on.
    EXPECT_EQ(g->Now(), "a");
    EXPECT_TRUE(g->SupportUDP());
    s->ForceSet("");
    EXPECT_EQ(g->Now(), "a");
    p->Replace({b, a});  // a new list: the first member is looked up again
    EXPECT_EQ(g->Now(), "b");
    p->Replace({a, b});

    auto j = *g->MarshalJSON();
    // Compared as text, so the order of the keys counts too. The group was given the default test
    // URL, which is written as an empty string; the next group's own URL is written out in full.
    EXPECT_EQ(j.dump(), R"({"type":"Selector","now":"a","all":["a","b"],"testUrl":"","hidden":false,)"
                        R"("icon":"","emptyFallback":"COMPATIBLE"})");
    o.URL = "http://own/";
    o.DisableUDP = true;
    // Its only member supports UDP, so the false below comes from the group's switch.
    auto own = *NewSelector("", Compatible(), {Provider({a})}, o);
    EXPECT_EQ((*own->MarshalJSON())["testUrl"], "http://own/");
    EXPECT_FALSE(own->SupportUDP());
    auto m = std::make_shared<constant::Metadata>();
    EXPECT_FALSE(runtime::RunSync(own->ListenPacketContext(runtime::Context::Background(), m)).Ok());
    // The listen still reached the member, which is why its counter moved; the call failed with
    // the stub's own error.
    EXPECT_EQ(a->listens.load(), 1);  // the switch only answers SupportUDP

    // Filters that leave nothing: the empty-fallback proxy everywhere, and it can be picked.
    o.Filter = "none";
    auto none = *NewSelector("", Compatible(), {Provider({a})}, o);
    EXPECT_EQ(none->Now(), "COMPATIBLE");
    EXPECT_EQ(std::dynamic_pointer_cast<SelectAble>(none)->Set("COMPATIBLE"), Error{});
}

TEST(URLTestGroup, ChoiceWithTolerance) {
    struct Case {
        // kept and other are the delays after the first choice; want is the choice made from them.
        uint16_t kept, other, tolerance;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{{120, 100, 50, "kept"}, {120, 100, 10, "other"}}) {
        auto first = Stub("first"), kept = Stub("kept"), other = Stub("other");
        // The dead first member is there so that the kept one is not first in the list, where the
        // tolerance would not apply.
        first->alive = false;
        // The first choice is between 90 and 100, so it falls on kept in both cases.
        kept->delay = 90;
        other->delay = 100;
        auto g = As<URLTestGroup>(
            NewURLTest(c.tolerance, Compatible(), {Provider({first, kept, other})}, Option("ut")));
        EXPECT_EQ(g->Now(), "kept");
        kept->delay = c.kept;
        other->delay = c.other;
        EXPECT_EQ(g->Now(), "kept");  // the choice is reused for 10 s
        g->ForceSet("");              // which a fix (or clearing it) ends
        // Kept is now at 120 against 100, so it is 20 slower: within a tolerance of 50 it stays,
        // beyond a tolerance of 10 the other takes over.
        EXPECT_EQ(g->Now(), c.want) << c.tolerance;
    }

    // Ties keep the earlier member; a kept first member gives way to any faster one; nothing alive
    // gives the first member.
    auto a = Stub("a"), b = Stub("b"), c = Stub("c");
    a->delay = 50;
    b->delay = 40;
    c->delay = 40;
    auto g = As<URLTestGroup>(NewURLTest(10, Compatible(), {Provider({a, b, c})}, Option("ut")));
    // b and c tie at 40, and b comes earlier.
    EXPECT_EQ(g->Now(), "b");
    b->delay = 60;
    a->delay = 10;
    g->ForceSet("");
    // b at 60 is 50 slower than a at 10, well past the tolerance of 10.
    EXPECT_EQ(g->Now(), "a");
    c->delay = 5;
    g->ForceSet("");
    // c is only 5 faster than a, less than the tolerance of 10, and wins all the same.
    EXPECT_EQ(g->Now(), "c");  // kept "a" is first in the list, so no tolerance applies
    a->alive = b->alive = c->alive = false;
    g->ForceSet("");
    // With every member dead there is no delay to go by, and the first in the list is used.
    EXPECT_EQ(g->Now(), "a");

    // A fixed member wins while alive; the fastest stands in while it is dead.
    a->alive = b->alive = c->alive = true;
    EXPECT_EQ(g->Set("b"), Error{});
    // b is the slowest of the three at 60, so only the fix can have chosen it.
    EXPECT_EQ(g->Now(), "b");
    b->alive = false;
    // Fixing the same name again also drops the stored choice; without that the dead b could be
    // served from it.
    g->ForceSet("b");
    EXPECT_EQ(g->Now(), "c");
    b->alive = true;
    g->ForceSet("b");
    EXPECT_EQ(g->Now(), "b");
    // The JSON shows the fixed name apart from the member in use.
    EXPECT_EQ((*g->MarshalJSON())["fixed"], "b");
    EXPECT_TRUE(errors::Is(g->Set("zz"), ErrProxyNotExist));

    // A delay test asked with another URL still tests the group's own.
    auto delays = runtime::RunSync(g->URLTest(runtime::Context::Background(), "http://other/", {}));
    EXPECT_TRUE(delays.Ok());
    EXPECT_EQ(a->LastUrl(), "http://127.0.0.1:9/generate_204");

    // A group cannot be made without an empty-fallback proxy, even when its provider has members.
    EXPECT_FALSE(NewURLTest(0, nullptr, {Provider({a})}, Option("ut")).Ok());
}

TEST(Fallback, FirstAliveAndTheFix) {
    auto a = Stub("A"), b = Stub("B"), c = Stub("C");
    auto g = As<Fallback>(NewFallback(Compatible(), {Provider({a, b, c})}, Option("fb")));
    a->alive = false;
    // Without a fix the first alive member in list order is taken.
    EXPECT_EQ(g->Now(), "B");
    a->alive = true;
    EXPECT_EQ(g->Set("B"), Error{});
    // A is alive again and earlier in the list, so B is here only because of the fix.
    EXPECT_EQ(g->Now(), "B");
    b->alive = false;
    EXPECT_EQ(g->Now(), "C");  // A, before B, is not looked at; the fix is dropped
    EXPECT_EQ(g->Now(), "A");
    EXPECT_EQ((*g->MarshalJSON())["fixed"], "");

    g->ForceSet("ghost");
    a->alive = false;
    // A name that no member has matches nothing, so the first member comes back although it is
    // dead and C is alive. Unlike a fix on a dead member, this one is kept, as the JSON shows.
    EXPECT_EQ(g->Now(), "A");
    EXPECT_EQ((*g->MarshalJSON())["fixed"], "ghost");
    g->ForceSet("");
    a->alive = b->alive = c->alive = false;
    EXPECT_EQ(g->Now(), "A");

    // Setting a dead member tests it first.
    int before = c->tests.load();
    // C stays dead, so its test fails, but Set reports success: the test only refreshes the
    // member's state and does not decide the fix.
    EXPECT_EQ(g->Set("C"), Error{});
    EXPECT_EQ(c->tests.load(), before + 1);
    // An unknown name fails, where ForceSet above accepted one.
    EXPECT_TRUE(errors::Is(g->Set("D"), ErrProxyNotExist));
}

TEST(LoadBalance, JumpHashAndKeys) {
    // Zero and negative counts skip the loop and give 0 rather than a negative bucket.
    EXPECT_EQ(jumpHash(42, 0), 0);
    EXPECT_EQ(jumpHash(42, -3), 0);
    // Growing the bucket count moves a key only into the new bucket.
    for (uint64_t key = 1; key < 2000; key += 7) {
        int32_t prev = jumpHash(key, 1);
        EXPECT_EQ(prev, 0);
        for (int32_t n = 2; n < 20; ++n) {
            int32_t b = jumpHash(key, n);
            // This is what makes the hash consistent: adding a member takes over some keys and
            // leaves the others with the member they had. The assert stops at the first break and
            // prints the key and count.
            ASSERT_TRUE(b == prev || b == n - 1) << key << " " << n;
            prev = b;
        }
    }

    struct Case {
        // src and dst may be empty, which leaves the address unset; its text is then "invalid IP",
        // as in srcKey.
        std::string host, dst, src, key, srcKey;
    };
    // In the second case co.uk is the public suffix, so one more label gives example.co.uk and the
    // destination address is not used. localhost has a single label and no registrable domain, so
    // the key falls back to the address.
    for (const Case& c : std::vector<Case>{
             {"www.example.com", "", "10.0.0.1", "example.com", "10.0.0.1example.com"},
             {"a.b.example.co.uk", "1.2.3.4", "", "example.co.uk", "invalid IPexample.co.uk"},
             {"10.1.1.1", "", "", "10.1.1.1", "invalid IP10.1.1.1"},
             {"localhost", "127.0.0.1", "", "127.0.0.1", "invalid IP127.0.0.1"},
             {"", "2001:db8::1", "", "2001:db8::1", "invalid IP2001:db8::1"},
             {"", "", "", "", "invalid IP"},
         }) {
        constant::Metadata m;
        m.Host = c.host;
        if (!c.dst.empty()) m.DstIP = *netip::ParseAddr(c.dst);
        if (!c.src.empty()) m.SrcIP = *netip::ParseAddr(c.src);
        EXPECT_EQ(getKey(&m), c.key) << c.host;
        EXPECT_EQ(getKeyWithSrcAndDst(&m), c.srcKey) << c.host;
    }
    EXPECT_EQ(getKey(nullptr), "");

    // The names are matched with their case, so this spelling is refused.
    auto e = NewLoadBalance("Round-Robin", Compatible(), {Provider({Stub("a")})}, Option("lb"));
    ASSERT_FALSE(e.Ok());
    EXPECT_EQ(e.Err().Message(), "unsupported strategy: Round-Robin");
    // The added strategy name must not hide the error kind from callers that test for it.
    EXPECT_TRUE(errors::Is(e.Err(), ErrUnsupportedStrategy));
}

TEST(LoadBalance, Strategies) {
    auto a = Stub("a"), b = Stub("b"), c = Stub("c");
    std::vector<ProxyPtr> members{a, b, c};
    constant::Metadata m;

    auto rr = strategyRoundRobin("u");
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(rr(members, m, true)->Name());
    // Four turns over three members wrap round and leave the index at 1.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "a"}));
    EXPECT_EQ(rr(members, m, false)->Name(), "b");  // without touching the index stays
    b->alive = false;
    // The search starts at the dead b, moves on to c and leaves the index at 0, which is why a
    // follows.
    EXPECT_EQ(rr(members, m, true)->Name(), "c");
    EXPECT_EQ(rr(members, m, true)->Name(), "a");
    b->alive = true;

    auto ch = strategyConsistentHashing("u");
    m.Host = "one.example.org";
    std::string first = ch(members, m, true)->Name();
    m.Host = "two.example.org";
    // Both hosts reduce to example.org, so they share a key and a member.
    EXPECT_EQ(ch(members, m, true)->Name(), first);
    for (auto& p : {a, b, c}) p->alive = p->Name() == "c";
    // Whether one of the five hashed tries hits c or the scan that follows finds it, the result is
    // the same.
    EXPECT_EQ(ch(members, m, true)->Name(), "c");
    for (auto& p : {a, b, c}) p->alive = false;
    // Nothing is alive, so the first member is returned.
    EXPECT_EQ(ch(members, m, true)->Name(), "a");
    for (auto& p : {a, b, c}) p->alive = true;

    // Sticky sessions on a clock the test moves: one member for 600 s, then a fresh draw.
    std::atomic<int64_t> now{1'000'000};
    // Goes up by one with each draw, so every draw has its own salt without depending on the real
    // clock.
    std::atomic<uint64_t> salt{0};
    auto sticky = strategyStickySessions(
        "u", [&] { return now.load(); }, [&] { return salt.fetch_add(1); });
    m.SrcIP = *netip::ParseAddr("10.0.0.7");
    std::string member = sticky(members, m, true)->Name();
    std::set<std::string> drawn;
    for (int i = 0; i < 20; ++i) {
        now += 29;  // 580 s in all
        // The clock has moved by at most 580 s since the first draw, under the 600 s limit, so the
        // cached member must hold.
        EXPECT_EQ(sticky(members, m, true)->Name(), member);
    }
    for (int i = 0; i < 40; ++i) {
        // One second past the limit, so each of the 40 rounds finds its entry expired and draws
        // again.
        now += 601;
        drawn.insert(sticky(members, m, true)->Name());
    }
    // Only more than one member matters; the exact spread depends on the hash.
    EXPECT_GT(drawn.size(), 1u);

    // A source kept on the third member stays on one member once the list has shrunk to two.
    for (int i = 0; i < 256; ++i) {
        m.SrcIP = *netip::ParseAddr("10.0.2." + std::to_string(i));
        // Only a source cached with index 2 is of use here, since that index falls outside the
        // list of two.
        if (sticky(members, m, true) != c) continue;
        std::vector<ProxyPtr> two{a, b};
        std::set<std::string> after;
        for (int k = 0; k < 10; ++k) after.insert(sticky(two, m, true)->Name());
        // The first call replaces index 2 with 0 or 1 and stores it, and the other nine must reuse
        // it. Drawing anew each time would use a new salt per call and could change the member.
        EXPECT_EQ(after.size(), 1u);
        return;
    }
    // Without this the test would pass without having checked anything.
    ADD_FAILURE() << "no source landed on the third member";
}

// A local upstream server standing in for a proxy server: HEAD requests (the health checks) get a
// 204 after its delay; any other first bytes get its tag. Stop closes it, Start opens the same
// port again.
class Upstream {
  public:
    Upstream(std::string tag, std::chrono::milliseconds delay) : state_(std::make_shared<State>()) {
        state_->tag = std::move(tag);
        state_->delayMs = int(delay.count());
        // port_ is still 0 here, so the system picks a free port; Start stores it, and a later
        // Start opens the same one again.
        Start();
    }
    ~Upstream() { Stop(); }
    void Start() {
        auto ln = net::ListenTCP(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port_));
        if (!ln.Ok()) throw std::runtime_error("listen: " + ln.Err().Message());
        std::lock_guard lock(state_->mu);
        state_->listener = *ln;
        port_ = (*ln)->Addr()->AddrPort()->Port();
        // The loop holds the state and the listener by shared pointer, so it may end after the
        // Upstream object is gone.
        runtime::Spawn(acceptLoop(state_, *ln));
    }
    // Returns once the port refuses connections: the socket closes on its loop, a moment later.
    void Stop() {
        {
            std::lock_guard lock(state_->mu);
            // Closing makes the pending Accept fail, which ends the accept loop. A second Stop, as
            // from the destructor, finds a null listener and closes nothing.
            if (state_->listener) state_->listener->Close();
            state_->listener = nullptr;
        }
        // Without the wait a dial right after Stop could still connect, and the test would not see
        // the refusal it needs. The tries are bounded at 100.
        for (int i = 0; i < 100 && tests::WaitForPort(port_, 1ms); ++i) {
        }
    }
    uint16_t Port() const { return port_; }
    // Read for each request, so a new delay applies from the next health check without a restart.
    void SetDelay(std::chrono::milliseconds d) { state_->delayMs = int(d.count()); }
    int Served() const { return state_->served.load(); }

  private:
    // Kept apart from Upstream so that running connections can own it after the object is
    // destroyed.
    struct State {
        std::string tag;
        std::atomic<int> delayMs{0}, served{0};
        std::mutex mu;  // guards listener
        net::ListenerPtr listener;
    };
    static Task<void> serve(std::shared_ptr<State> s, net::ConnPtr c) {
        // Bounds a client that connects and sends nothing, so its task cannot wait for ever.
        c->SetDeadline(std::chrono::steady_clock::now() + 10s);
        uint8_t buf[4096];
        net::IoResult r = co_await c->Read(buf);
        std::string head(reinterpret_cast<const char*>(buf), r.n);
        std::string reply;
        if (head.starts_with("HEAD ")) {
            // This pause is the delay that a health check measures for the member.
            co_await runtime::Sleep(std::chrono::milliseconds(s->delayMs.load()));
            reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        } else {
            s->served.fetch_add(1);
            // Any payload that is not a HEAD request gets the tag, which tells the test which
            // server carried the connection.
            reply = s->tag;
        }
        net::IoResult w =
            co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        (void)w;
        // The close marks the end of the reply; Reach reads until then.
        c->Close();
    }
    static Task<void> acceptLoop(std::shared_ptr<State> s, net::ListenerPtr ln) {
        for (;;) {
            Result<net::ConnPtr> c = co_await ln->Accept();
            if (!c.Ok()) co_return;
            // Each connection has a task of its own, so a delayed reply does not hold up the next
            // accept.
            runtime::Spawn(serve(s, *c));
        }
    }

    std::shared_ptr<State> state_;
    uint16_t port_ = 0;
};

// A stream that owes its handshake until the first write, as early-data transports do; that write
// fails while fail is set.
class HandshakeConn final : public net::ExtendedConn, public net::EarlyDataConn {
  public:
    HandshakeConn(net::ConnPtr c, bool fail) : c_(std::move(c)), fail_(fail) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        // The exchange lets exactly one write be the first. The flag is set even if that write
        // fails, so NeedHandshake is false after any attempt.
        bool first = !done_.exchange(true);
        if (first && fail_) co_return net::IoResult{0, errors::New("handshake failed")};
        co_return co_await c_->Write(p);
    }
    // Buffer calls are refused, so data has to go through Read and Write, where the first write is
    // seen.
    Task<Error> ReadBuffer(buf::Buffer&) override { co_return net::ErrUnsupported; }
    Task<Error> WriteBuffer(buf::Buffer&) override { co_return net::ErrUnsupported; }
    Error Close() override { return c_->Close(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return c_; }
    bool NeedHandshake() const override { return !done_.load(); }

  private:
    net::ConnPtr c_;
    bool fail_;
    std::atomic<bool> done_{false};
};

enum class Handshake { None, Succeeds, Fails };

// A member that carries every connection to its upstream server, whatever the destination.
class UpstreamAdapter final : public outbound::Base {
  public:
    // The port is fixed here; since an Upstream reopens its old port, the same member reaches it
    // again after a restart.
    UpstreamAdapter(std::string name, uint16_t port)
        : Base(outbound::NewBase({.Name = std::move(name),
                                  .Addr = "127.0.0.1:" + std::to_string(port),
                                  .Type = AdapterType::Socks5})),
          port_(port) {}
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr) override {
        auto c = co_await net::DialTCP(ctx, netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port_));
        // The cause stays in the message and the error chain, so a stopped server's refusal
        // reaches the group's failure counter as such.
        if (!c.Ok()) co_return gofmt::Errorf("dial tcp %s: %w", Addr(), c.Err());
        // Read once, so that both tests below act on the same value if the test changes it
        // meanwhile.
        Handshake h = handshake.load();
        if (h == Handshake::None) co_return outbound::NewConn(*c, *this);
        co_return outbound::NewConn(std::make_shared<HandshakeConn>(*c, h == Handshake::Fails), *this);
    }

    // Lets a test change how later dials behave after the member is already inside a group.
    std::atomic<Handshake> handshake{Handshake::None};

  private:
    uint16_t port_;
};

ProxyPtr Member(std::string name, const Upstream& up) {
    return adapter::NewProxy(std::make_shared<UpstreamAdapter>(std::move(name), up.Port()));
}

// Dials through the group and reads the upstream's tag; "" when the dial or the read fails.
std::string Reach(const ProxyGroupPtr& g, std::string host = "example.com", std::string src = "10.0.0.1") {
    // The host feeds the consistent-hashing key, and host and source together feed the sticky key,
    // so callers vary them to steer the pick.
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    m->DstPort = 80;
    m->SrcIP = *netip::ParseAddr(src);
    // The lambda captures by reference, which holds because RunSync blocks until the task is done.
    return runtime::RunSync([&]() -> Task<std::string> {
        auto conn = co_await g->DialContext(runtime::Context::Background(), m);
        if (!conn.Ok()) co_return std::string();
        // It must not start like a HEAD request, or the server would answer as to a health check.
        std::string hello = "hello";
        net::IoResult w =
            co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
        // A failed handshake ends here: the dial has succeeded and only the first write brings the
        // error.
        if (w.err) {
            (*conn)->Close();
            co_return std::string();
        }
        std::string got;
        uint8_t buf[64];
        for (;;) {
            net::IoResult r = co_await (*conn)->Read(buf);
            got.append(reinterpret_cast<const char*>(buf), r.n);
            if (r.err || r.n == 0) break;
        }
        // The group adds itself after its member, so its name stands last in the chain.
        EXPECT_EQ((*conn)->Chains().back(), g->Name());
        (*conn)->Close();
        co_return got;
    });
}

void Check(const std::shared_ptr<TinyProvider>& p) { runtime::RunSync(p->HealthCheck()); }

TEST(GroupsOverUpstreams, FirstWritesFeedTheFailureCounter) {
    Upstream up("one", 0ms);
    // Kept as the adapter itself, beside the proxy that wraps it, so that the handshake can be
    // changed between dials.
    auto member = std::make_shared<UpstreamAdapter>("up", up.Port());
    auto g = *NewFallback(Compatible(), {Provider({adapter::NewProxy(member)})}, Option("fb"));
    auto base = std::dynamic_pointer_cast<GroupBase>(g);
    member->handshake = Handshake::Fails;
    EXPECT_EQ(Reach(g), "");
    EXPECT_EQ(Reach(g), "");
    // The TCP dials succeeded, so both counts come from first writes. Two is below the limit of
    // five, so no check runs that could reset them.
    EXPECT_TRUE(tests::Eventually([&] { return base->FailedTimes() == 2; }));
    member->handshake = Handshake::Succeeds;
    EXPECT_EQ(Reach(g), "one");
    EXPECT_EQ(base->FailedTimes(), 0);  // a first write that went through closes the window
}

TEST(GroupsOverUpstreams, SelectorSetAndStoredSelection) {
    Upstream up1("one", 0ms), up2("two", 0ms);
    auto reject = adapter::NewProxy(outbound::NewReject());
    auto members = std::vector<ProxyPtr>{Member("up1", up1), Member("up2", up2), reject};
    tests::support::TempDir dir;
    std::string path = (dir.Path() / "cache.db").string();

    {
        auto g = *NewSelector("", Compatible(), {Provider(members)}, Option("sel"));
        EXPECT_EQ(Reach(g), "one");
        auto s = std::dynamic_pointer_cast<SelectAble>(g);
        ASSERT_EQ(s->Set("up2"), Error{});
        EXPECT_EQ(Reach(g), "two");
        ASSERT_EQ(s->Set("REJECT"), Error{});
        // The reject member carries nothing to a server, so no tag comes back.
        EXPECT_EQ(Reach(g), "");
        ASSERT_EQ(s->Set("up2"), Error{});
        // What the control API does with a pick while store-selected is on.
        auto cache = cachefile::initCache(path);
        // Stored under the group's name, which is how the new group's pick is looked up below.
        cache->SetSelected(g->Name(), g->Now());
        // Closed before the same path is opened again, so the second cache reads what this one
        // wrote.
        EXPECT_EQ(cache->Close(), Error{});
    }
    // After a restart the executor puts the stored pick back into the new group.
    auto cache = cachefile::initCache(path);
    auto stored = cache->SelectedMap();
    ASSERT_TRUE(stored.has_value());
    auto g = *NewSelector("", Compatible(), {Provider(members)}, Option("sel"));
    // The new group knows nothing of the old pick and starts with its first member.
    EXPECT_EQ(Reach(g), "one");
    std::dynamic_pointer_cast<SelectAble>(g)->ForceSet(stored->at("sel"));
    EXPECT_EQ(Reach(g), "two");
    EXPECT_EQ(cache->Close(), Error{});
}

TEST(GroupsOverUpstreams, URLTestPicksTheFasterAndKeepsItWithinTolerance) {
    // Delays far apart against the tolerance: a loaded machine adds its own to each measurement
    // (with a tolerance of 100 ms, 60 ms against 5 ms came out beyond it).
    Upstream slow("slow", 1500ms), fast("fast", 50ms);
    // The fast member is second on purpose, because the tolerance does not protect a kept member
    // that is first in the list.
    auto p = Provider({Member("slow", slow), Member("fast", fast)});
    p->url = "http://127.0.0.1:9/generate_204";
    auto g = As<URLTestGroup>(NewURLTest(1000, Compatible(), {p}, Option("ut", p->url)));
    // groupHealthCheck drops the stored choice, so Now decides from the new delays and not from
    // the 10 s reuse.
    runtime::RunSync(g->groupHealthCheck());
    EXPECT_EQ(g->Now(), "fast");
    EXPECT_EQ(Reach(g), "fast");
    // Slower now, but by less than the tolerance: kept.
    fast.SetDelay(400ms);
    slow.SetDelay(50ms);
    runtime::RunSync(g->groupHealthCheck());
    // About 400 ms against 50 ms is a gap of 350, inside the tolerance of 1000.
    EXPECT_EQ(g->Now(), "fast");
    // Beyond the tolerance: switched.
    fast.SetDelay(2500ms);
    runtime::RunSync(g->groupHealthCheck());
    // About 2500 ms against 50 ms is a gap of 2450, so the choice moves.
    EXPECT_EQ(g->Now(), "slow");
    EXPECT_EQ(Reach(g), "slow");
}

TEST(GroupsOverUpstreams, FallbackSwitchesWhenItsServerDiesAndReturns) {
    Upstream up1("one", 0ms), up2("two", 0ms);
    auto p = Provider({Member("up1", up1), Member("up2", up2)});
    auto g = *NewFallback(Compatible(), {p}, Option("fb", p->url));
    // Sets the check counter to 1, so the check started by the failed dial is the second.
    Check(p);
    EXPECT_EQ(Reach(g), "one");

    up1.Stop();
    // The refused dial starts the providers' health check at once, which marks up1 dead.
    EXPECT_EQ(Reach(g), "");
    // The counter goes up when the check starts, so the wait also asks for the new choice that its
    // results bring.
    EXPECT_TRUE(tests::Eventually([&] { return p->checks.load() == 2 && g->Now() == "up2"; }));
    EXPECT_EQ(Reach(g), "two");

    up1.Start();
    Check(p);
    // A returning earlier member takes over again as soon as a check finds it alive.
    EXPECT_EQ(g->Now(), "up1");
    EXPECT_EQ(Reach(g), "one");
}

TEST(GroupsOverUpstreams, LoadBalanceSpreadsByStrategy) {
    Upstream up1("one", 0ms), up2("two", 0ms), up3("three", 0ms);
    auto members = std::vector<ProxyPtr>{Member("up1", up1), Member("up2", up2), Member("up3", up3)};

    auto rr = *NewLoadBalance("round-robin", Compatible(), {Provider(members)}, Option("rr"));
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(Reach(rr));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "one"}));

    // The empty strategy name stands for consistent hashing.
    auto ch = *NewLoadBalance("", Compatible(), {Provider(members)}, Option("ch"));
    std::set<std::string> spread;
    for (int i = 0; i < 30; ++i) {
        std::string host = "h" + std::to_string(i) + ".test";
        std::string first = Reach(ch, host);
        EXPECT_EQ(Reach(ch, "www." + host), first);  // same registrable domain, same member
        spread.insert(first);
    }
    // Thirty different domains are enough here to reach each of the three members.
    EXPECT_EQ(spread.size(), 3u);

    auto sticky = *NewLoadBalance("sticky-sessions", Compatible(), {Provider(members)}, Option("st"));
    std::set<std::string> perSource;
    for (int i = 0; i < 30; ++i) {
        std::string src = "10.0.1." + std::to_string(i);
        std::string first = Reach(sticky, "example.com", src);
        // The host is the same for all sources, so only the source address separates the sessions;
        // repeats must come from the cache.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(Reach(sticky, "example.com", src), first);
        perSource.insert(first);
    }
    EXPECT_GT(perSource.size(), 1u);
}

// The tables the configuration hands the parser: the built-ins and three proxies.
struct Tables {
    ProxyTable proxies;
    ProviderTable providers;
    // Both name lists are in ascending order, as ParseProxyGroup expects of its caller.
    std::vector<std::string> allProxies{"hk-1", "jp-1", "us-1"};
    std::vector<std::string> allProviders{"pa", "pb"};
    std::shared_ptr<TinyProvider> pa = Provider({Stub("pa-1")}), pb = Provider({Stub("pb-1")});

    Tables() {
        // Must be present for groups that name no empty fallback: it stands in when their filters
        // leave nothing.
        proxies["COMPATIBLE"] = Compatible();
        proxies["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
        proxies["REJECT"] = adapter::NewProxy(outbound::NewReject());
        for (const std::string& n : allProxies) proxies[n] = Stub(n);
        pa->url = "http://pa.test/";
        // Left without a URL so that tests can see which provider a group takes its own from.
        pb->url = "";
        providers["pa"] = pa;
        providers["pb"] = pb;
    }
    // A successful parse adds the group's own provider to the table, so parsing the same name
    // twice on one Tables would meet a duplicate.
    Result<ProxyGroupPtr> Parse(const std::string& text) {
        auto v = yaml::Parse(text);
        EXPECT_TRUE(v.Ok() && v->IsMapping()) << text;
        return ParseProxyGroup(v->AsMapping(), proxies, providers, allProxies, allProviders);
    }
    // Throws rather than only recording a failure, so a test does not go on with a group it never
    // got.
    ProxyGroupPtr Must(const std::string& text) {
        auto g = Parse(text);
        if (!g.Ok()) throw std::runtime_error(text + ": " + g.Err().Message());
        return *g;
    }
};

TEST(ParseProxyGroup, RefusesWithTheDescribedErrors) {
    struct Case {
        // An empty err asks only for a failure, without comparing its text.
        std::string text, err;
    };
    const std::vector<Case> cases = {
        {"{type: select, proxies: [hk-1]}", "format error"},
        {"{name: g, proxies: [hk-1]}", "format error"},
        {"{name: g, type: select, proxies: {hk-1: 2}}", "format error"},
        {"{name: g, type: select}", "g: `use` or `proxies` missing"},
        {"{name: g, type: select, proxies: [nope]}", "g: 'nope' not found"},
        {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
        {"{name: g, type: select, proxies: [hk-1], empty-fallback: nope}",
         "g: empty fallback proxy 'nope' not found"},
        {"{name: g, type: select, proxies: [hk-1], expected-status: 'x'}", ""},
        {"{name: pa, type: select, proxies: [hk-1]}", "pa: duplicate provider name"},
        {"{name: g, type: relay, proxies: [hk-1]}",
         "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
        {"{name: g, type: random, proxies: [hk-1]}", "unsupported type: random"},
        {"{name: g, type: load-balance, strategy: Round-Robin, proxies: [hk-1]}",
         "unsupported strategy: Round-Robin"},
        {"{name: g, type: select, proxies: [hk-1], filter: '(x'}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // New tables for every case, so that the name g left by one cannot make the next fail as a
        // duplicate.
        Tables t;
        auto g = t.Parse(c.text);
        ASSERT_FALSE(g.Ok()) << c.text;
        if (!c.err.empty()) {
            EXPECT_EQ(g.Err().Message(), c.err) << c.text;
        }
    }

    // A group's own provider cannot be used by another group, and a group cannot stand in.
    Tables t;
    ProxyGroupPtr first = t.Must("{name: first, type: select, proxies: [hk-1]}");
    // first is now a known proxy, so the "not found" below is about its being a group and not
    // about a missing name.
    t.proxies["first"] = adapter::NewProxy(first);
    // Parsing first put its own provider into the table under its name; found there, it is still
    // refused.
    EXPECT_EQ(t.Parse("{name: g, type: select, use: [first]}").Err().Message(),
              "g: proxy group first can't contains in `use`");
    EXPECT_EQ(t.Parse("{name: g, type: select, proxies: [hk-1], empty-fallback: first}").Err().Message(),
              "g: empty fallback proxy 'first' not found");
}

TEST(ParseProxyGroup, MembersProvidersAndDefaults) {
    {
        Tables t;
        auto g = t.Must("{name: g, type: select, include-all: true, filter: 'zzz'}");
        // include-all alone is enough to satisfy the need for members, and the filter then leaves
        // none of them.
        EXPECT_EQ(Names(g->Proxies()), std::vector<std::string>{"COMPATIBLE"});
    }
    {
        // Both patterns match jp-1, which is listed twice; the written `use` gives way to all providers.
        Tables t;
        auto g = t.Must(
            "{name: g, type: select, include-all-proxies: true, include-all-providers: true, "
            "use: [pb], filter: 'jp`1'}");
        auto own = std::dynamic_pointer_cast<provider::CompatibleProvider>(t.providers.at("g"));
        ASSERT_TRUE(own);
        // The list runs by proxy and takes one entry for each pattern that matches: hk-1 and us-1
        // match only the second, jp-1 matches both.
        EXPECT_EQ(Names(std::make_shared<const std::vector<ProxyPtr>>(own->Proxies())),
                  (std::vector<std::string>{"hk-1", "jp-1", "jp-1", "us-1"}));
        // The group's own provider comes first, then the configured ones by name; with the written
        // use alone there would be two.
        ASSERT_EQ(g->Providers().size(), 3u);
        EXPECT_EQ(g->Providers()[1], t.pa);
        EXPECT_EQ(g->Providers()[2], t.pb);
        // A select group's own provider never checks periodically.
        EXPECT_EQ(own->GetHealthCheck()->interval(), std::chrono::seconds(0));
        EXPECT_EQ((*g->MarshalJSON())["testUrl"], "http://pa.test/");  // the first provider's URL
        EXPECT_EQ(own->GetHealthCheck()->url(), "http://pa.test/");
    }
    {
        Tables t;
        auto g = t.Must("{name: g, type: fallback, proxies: [hk-1, us-1], expected-status: ' 204 '}");
        auto own = std::dynamic_pointer_cast<provider::CompatibleProvider>(t.providers.at("g"));
        // No interval was written, so a fallback group's own provider checks every 300 s.
        EXPECT_EQ(own->GetHealthCheck()->interval(), std::chrono::seconds(300));
        EXPECT_EQ(own->GetHealthCheck()->url(), DefaultTestURL());
        // The blanks around the configured status are trimmed.
        EXPECT_EQ((*g->MarshalJSON())["expectedStatus"], "204");
        EXPECT_EQ(g->Now(), "hk-1");
    }
    {
        // Without a URL the first provider's own; with one it is registered with every provider.
        Tables t;
        auto g = t.Must("{name: g, type: url-test, use: [pb, pa], tolerance: '30'}");
        // pb comes first but has no URL, so pa's is taken. The quoted tolerance also shows that a
        // string is accepted for a number.
        EXPECT_EQ((*g->MarshalJSON())["testUrl"], "http://pa.test/");
        t.Must(
            "{name: g2, type: url-test, use: [pa, pb], url: 'http://g2.test/', interval: 60, filter: 'r-', "
            "expected-status: '200/204'}");
        // The group passes its filter, interval and status along with the URL; 200/204 counts as
        // two ranges.
        EXPECT_EQ(t.pa->registered, "http://g2.test/ r- 60 2");
        EXPECT_EQ(t.pb->registered, "http://g2.test/ r- 60 2");
    }
    {
        Tables t;
        auto g = t.Must(
            "{name: g, type: select, proxies: [hk-1, us-1], default-selected: us-1, hidden: true, "
            "icon: i.png}");
        // The default pick is the second member, so this is not just the first one by position.
        EXPECT_EQ(g->Now(), "us-1");
        EXPECT_TRUE(g->Hidden());
        EXPECT_EQ(g->Icon(), "i.png");
        auto lb = t.Must("{name: lb, type: load-balance, proxies: [hk-1], strategy: sticky-sessions}");
        EXPECT_EQ(lb->Type(), AdapterType::LoadBalance);
    }
}

TEST(ParseProxyGroup, RemovedKeysAreLoggedAndIgnored) {
    // Created before the parse, so that the lines it logs are caught.
    tests::support::LogLines lines;
    Tables t;
    auto g = t.Parse(
        "{name: g, type: select, proxies: [hk-1], routing-mark: 3, interface-name: eth0, "
        "dialer-proxy: x}");
    // The keys do not make the group invalid; each leaves one line in the log and nothing else.
    ASSERT_TRUE(g.Ok());
    EXPECT_EQ(lines.Count("The group [g] with routing-mark configuration was removed"), 1);
    EXPECT_EQ(lines.Count("The group [g] with interface-name configuration was removed"), 1);
    EXPECT_EQ(lines.Count("The group [g] with dialer-proxy configuration is not allowed"), 1);
}

// The group's own list as a compatible provider with its health check, over real upstreams.
TEST(GroupsOverUpstreams, ParsedFallbackChecksItsOwnProvider) {
    Upstream up1("one", 0ms), up2("two", 0ms);
    Tables t;
    t.proxies["up1"] = Member("up1", up1);
    t.proxies["up2"] = Member("up2", up2);
    // A check time-out far beyond the default 5 s, which a loaded machine used up on a live
    // member; a dead member refuses at once.
    auto g = t.Must(
        "{name: fb, type: fallback, proxies: [up1, up2], url: 'http://127.0.0.1:9/generate_204', timeout: "
        "30000}");
    // The provider that the parser made from the group's list, found under the group's name.
    auto own = t.providers.at("fb");
    runtime::RunSync(own->HealthCheck());
    EXPECT_EQ(Reach(g), "one");
    up1.Stop();
    std::this_thread::sleep_for(1100ms);  // the provider checks at most once a second
    EXPECT_EQ(Reach(g), "");              // refused: the failure counter checks the providers at once
    // This polls because the refused dial only starts the check; up1 counts as alive until its
    // result is in.
    EXPECT_TRUE(tests::Eventually([&] { return g->Now() == "up2"; }));
    EXPECT_EQ(Reach(g), "two");
}

}  // namespace
}  // namespace core::adapter::outboundgroup
