/*
 * Exercises the path from a connection's metadata to the outbound chosen for it: parsing the mode
 * text, moving literal hosts into the address, restoring names from fake or mapped addresses, then
 * walking the rules. Each test publishes proxies and rules through the tunnel's process-wide state
 * and then resolves one metadata object at a time. Results are read in three places: the returned
 * choice, the metadata that the resolution changed in place, and the captured log lines. Because
 * the resolver defaults are also process-wide, the fixture clears them after each test.
 */
#include <filesystem>
#include <unordered_map>

#include "core/engine/component/resolver/resolver.h"
#include "core/engine/tunnel/testing.h"
#include "tests/support/loopback_tcp.h"

namespace core::tunnel {
namespace {

using namespace testing_support;

// Blocks until the coroutine finishes, so capturing m by reference is sound. The metadata is
// shared with the resolver, and tests can look at its Process or RematchName afterwards.
Choice Resolve(const constant::MetadataPtr& m) {
    return runtime::RunSync([&]() -> Task<Choice> { co_return co_await resolveMetadata(m); });
}

// A failed resolution carries a null proxy; the placeholder lets an expectation print a mismatch
// instead of dereferencing null.
std::string ChosenName(const Choice& c) { return c.proxy ? c.proxy->Name() : std::string("<none>"); }

// A stand-in for the DNS subsystem's fake-IP and mapping tables.
class fakeEnhancer final : public resolver::Enhancer {
  public:
    bool FakeIPEnabled() const override { return true; }
    // Keys are the textual form of the address, so entries in hosts must be spelled the way
    // Addr::String prints them.
    std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const override {
        auto it = hosts.find(ip.String());
        if (it == hosts.end()) return {"", false};
        return {it->second, true};
    }
    Error FlushFakeIP() override { return {}; }
    void InsertHostByIP(const netip::Addr&, const std::string&) override {}
    bool IsExistFakeIP(const netip::Addr& ip) const override { return IsFakeIP(ip); }
    bool IsFakeBroadcastIP(const netip::Addr&) const override { return false; }
    bool IsFakeIP(const netip::Addr& ip) const override { return ip.String().rfind("198.18.", 0) == 0; }
    // Must be true, or needLookupIP would skip the reverse lookup that these tests are about.
    bool MappingEnabled() const override { return true; }
    void StoreFakePoolState() override {}
    std::unordered_map<std::string, std::string> hosts;
};

class Matching : public TunnelTest {
  protected:
    // Both defaults outlive a test, so a leftover enhancer or hosts table would change how the
    // next test's metadata is resolved.
    void TearDown() override {
        resolver::SetDefaultEnhancer(nullptr);
        resolver::SetDefaultHosts(nullptr);
        TunnelTest::TearDown();
    }
};

// Case is folded but nothing is trimmed: "RULE" parses, while "rule " with its trailing space, the
// empty text and "globals" are refused.
TEST_F(Matching, ModeTexts) {
    for (auto [text, want] : {std::pair{"global", TunnelMode::Global}, std::pair{"RULE", TunnelMode::Rule},
                              std::pair{"Direct", TunnelMode::Direct}}) {
        TunnelMode m = TunnelMode::Global;
        EXPECT_FALSE(UnmarshalText(m, text)) << text;
        EXPECT_EQ(m, want) << text;
    }
    EXPECT_EQ(MarshalText(TunnelMode::Direct), "direct");
    for (const char* bad : {"rule ", "", "globals"}) {
        TunnelMode m = TunnelMode::Direct;
        Error err = UnmarshalText(m, bad);
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err.Message(), "invalid mode");
        // A refused text leaves the previous mode in place, so a caller can keep using the
        // variable after an error.
        EXPECT_EQ(m, TunnelMode::Direct);
    }
    // A value outside the three modes falls through the switch to the fallback text.
    EXPECT_EQ(String(static_cast<TunnelMode>(3)), "Unknown");
}

// A host that parses as an address ends up in DstIP with Host emptied, and IPv4-mapped IPv6 forms
// are reduced to IPv4 from either field. "invalid IP" is how an unset address prints, so the
// example.com row shows that a real name leaves the address untouched.
TEST_F(Matching, FixMetadataMovesLiteralHostsIntoTheAddress) {
    struct Case {
        const char* host;
        const char* ip;
        const char* wantHost;
        const char* wantIP;
    } cases[] = {
        {"10.0.0.1", "", "", "10.0.0.1"},
        {"::ffff:10.0.0.2", "", "", "10.0.0.2"},
        {"example.com", "", "example.com", "invalid IP"},
        {"", "::ffff:192.0.2.1", "", "192.0.2.1"},
    };
    for (const Case& c : cases) {
        auto m = Meta(c.host, c.ip, 80);
        fixMetadata(*m);
        EXPECT_EQ(m->Host, c.wantHost) << c.host;
        EXPECT_EQ(m->DstIP.String(), c.wantIP) << c.host;
    }
}

// Covers the outcomes of the reverse lookup: a fake address with a name, a fake one without, a
// mapped real address, and a mapped one whose name the hosts table redirects.
TEST_F(Matching, FakeAndMappedAddressesGetTheirNamesBack) {
    auto e = std::make_shared<fakeEnhancer>();
    e->hosts = {{"198.18.0.5", "fake.test"}, {"203.0.113.9", "mapped.test"}, {"203.0.113.10", "hosted.test"}};
    resolver::SetDefaultEnhancer(e);
    auto hosts = std::make_shared<resolver::Hosts>();
    // Insert returns an Error that tests true on failure, so false here means the entry was
    // stored.
    ASSERT_FALSE(hosts->Insert("hosted.test", *resolver::NewHostValue({"192.0.2.77"})));
    resolver::SetDefaultHosts(hosts);

    // The check without a copy refuses exactly what the preparation refuses, and changes nothing.
    for (const char* ip : {"198.18.0.5", "198.18.0.9", "203.0.113.9", "203.0.113.10", "192.0.2.1"}) {
        // Built anew for each address because preHandleMetadata rewrites its argument; the two
        // checks before that call need the untouched values.
        auto m = Meta("", ip, 443);
        Error refusal = preHandleRefusal(*m);
        EXPECT_EQ(m->Host, "") << ip;
        EXPECT_EQ(m->DstIP.String(), ip);
        Error err = preHandleMetadata(*m);
        EXPECT_EQ(refusal.Message(), err.Message()) << ip;
    }

    auto fake = Meta("", "198.18.0.5", 443);
    EXPECT_FALSE(preHandleMetadata(*fake));
    EXPECT_EQ(fake->Host, "fake.test");
    // The fake address means nothing outside this process, so it is dropped and the name alone
    // identifies the destination.
    EXPECT_FALSE(fake->DstIP.IsValid());
    EXPECT_EQ(fake->DNSMode, constant::DNSMode::FakeIP);

    // In the fake range but absent from hosts: with no name to go back to, the connection has to
    // be refused.
    auto lost = Meta("", "198.18.0.9", 443);
    Error err = preHandleMetadata(*lost);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "fake DNS record 198.18.0.9 missing");

    auto mapped = Meta("", "203.0.113.9", 443);
    EXPECT_FALSE(preHandleMetadata(*mapped));
    EXPECT_EQ(mapped->Host, "mapped.test");
    EXPECT_EQ(mapped->DstIP.String(), "203.0.113.9");
    EXPECT_EQ(mapped->DNSMode, constant::DNSMode::RedirHost);

    auto hosted = Meta("", "203.0.113.10", 443);
    EXPECT_FALSE(preHandleMetadata(*hosted));
    EXPECT_EQ(hosted->Host, "hosted.test");
    EXPECT_EQ(hosted->DstIP.String(), "192.0.2.77");
}

// The first two rules reach PASS, directly and through a group, and each logs a skip. The third
// names no proxy and is passed over without that log line, so the fourth decides. The UDP rule
// doesn't apply.
TEST_F(Matching, PassRulesSkipAndMissingTargetsAreSilent) {
    auto passGroup = Wrap(std::make_shared<testGroup>("via-pass", MakeProxies()->at("PASS")));
    auto passRuleGroup = Wrap(std::make_shared<testGroup>("via-pass-rule", MakeProxies()->at("PASS-RULE")));
    UpdateProxies(MakeProxies({passGroup, passRuleGroup}), nullptr);
    UpdateRules(Rules({"DOMAIN,a.test,PASS", "DOMAIN,a.test,via-pass", "DOMAIN,a.test,nowhere",
                       "DOMAIN,a.test,REJECT", "NETWORK,udp,REJECT"}),
                nullptr, nullptr);
    Choice c = Resolve(Meta("a.test", "", 80));
    EXPECT_EQ(ChosenName(c), "REJECT");
    ASSERT_TRUE(c.rule);
    EXPECT_EQ(c.rule->Payload(), "a.test");
    EXPECT_EQ(logs.Count("PASS match Pass rule"), 2);

    // Nothing matches: DIRECT, no rule.
    Choice none = Resolve(Meta("b.test", "", 80));
    EXPECT_EQ(ChosenName(none), "DIRECT");
    EXPECT_FALSE(none.rule);

    Config config = *CurrentConfig();
    // PASS-RULE is recognised by name and also behind a group. A group leading to plain PASS
    // doesn't count, and an unknown name is simply false.
    EXPECT_TRUE(checkPassRule(config.proxies, constant::Metadata(), "via-pass-rule"));
    EXPECT_TRUE(checkPassRule(config.proxies, constant::Metadata(), "PASS-RULE"));
    EXPECT_FALSE(checkPassRule(config.proxies, constant::Metadata(), "via-pass"));
    EXPECT_FALSE(checkPassRule(config.proxies, constant::Metadata(), "nowhere"));
}

// The same domain rule is skipped for UDP, with a log line, and taken for the default network, so
// the skip depends on the outbound's UDP support and not on the rule.
TEST_F(Matching, UDPFallsThroughOutboundsWithoutUDP) {
    auto tcpOnly = Wrap(std::make_shared<failingAdapter>("tcp-only", errors::New("unused")));
    UpdateProxies(MakeProxies({tcpOnly}), nullptr);
    UpdateRules(Rules({"DOMAIN,a.test,tcp-only", "MATCH,REJECT"}), nullptr, nullptr);
    auto udp = Meta("a.test", "", 53);
    udp->NetWork = constant::NetWork::UDP;
    EXPECT_EQ(ChosenName(Resolve(udp)), "REJECT");
    EXPECT_EQ(logs.Count("tcp-only UDP is not supported"), 1);
    EXPECT_EQ(ChosenName(Resolve(Meta("a.test", "", 53))), "tcp-only");
}

// A rematch outbound is not a final choice: it changes the rematch name or the sub-rule list on
// the metadata, and matching starts again with those values.
TEST_F(Matching, RematchRestartsTheWalkAndStopsAtACycle) {
    adapter::outbound::RematchOption toSub;
    toSub.Name = "to-sub";
    toSub.TargetSubRule = "inner";
    adapter::outbound::RematchOption renamed;
    renamed.Name = "renamed";
    renamed.TargetRematchName = "second";
    adapter::outbound::RematchOption loopA;
    loopA.Name = "loop-a";
    loopA.TargetRematchName = "a";
    adapter::outbound::RematchOption loopB;
    loopB.Name = "loop-b";
    loopB.TargetRematchName = "b";
    std::vector<constant::ProxyPtr> extra;
    for (auto* o : {&toSub, &renamed, &loopA, &loopB})
        extra.push_back(Wrap(*adapter::outbound::NewRematch(*o)));
    UpdateProxies(MakeProxies(extra), nullptr);

    auto sub = std::make_shared<std::unordered_map<std::string, std::vector<constant::RulePtr>>>();
    (*sub)["inner"] = Rules({"DOMAIN,s.test,REJECT"});
    UpdateRules(Rules({"REMATCH-NAME,second,DIRECT", "DOMAIN,s.test,to-sub", "DOMAIN,r.test,renamed",
                       "REMATCH-NAME,a,loop-b", "REMATCH-NAME,b,loop-a", "DOMAIN,loop.test,loop-a"}),
                sub, nullptr);

    // The domain rule picks to-sub, which switches to the list "inner", and REJECT comes from
    // there.
    Choice viaSub = Resolve(Meta("s.test", "", 80));
    EXPECT_EQ(ChosenName(viaSub), "REJECT");
    EXPECT_EQ(logs.Count("[Rule] use inner rules"), 1);
    // The log line's quotes come out escaped.
    EXPECT_EQ(
        logs.Count(R"([Rule] rematch proxy to-sub update metadata to rematch-name=\"\" sub-rule=\"inner\")"),
        1)
        << logs.All();

    // Kept in a variable because the new rematch name is written into the metadata and checked
    // below.
    auto r = Meta("r.test", "", 80);
    Choice viaName = Resolve(r);
    EXPECT_EQ(ChosenName(viaName), "DIRECT");
    ASSERT_TRUE(viaName.rule);
    EXPECT_EQ(viaName.rule->RuleType(), constant::RuleType::RematchName);
    EXPECT_EQ(r->RematchName, "second");

    // loop-a sets the name "a", whose rule picks loop-b; that sets "b", whose rule picks loop-a
    // again. The second visit ends the walk, and loop-a itself is returned.
    Choice cycle = Resolve(Meta("loop.test", "", 80));
    EXPECT_EQ(ChosenName(cycle), "loop-a");
    EXPECT_EQ(logs.Count("[Rule] rematch cycle detected on loop-a"), 1);

    // A special-rules name without a list uses the default rules.
    auto unknown = Meta("r.test", "", 80);
    unknown->SpecialRules = "absent";
    EXPECT_EQ(ChosenName(Resolve(unknown)), "DIRECT");
}

// A named special proxy is looked up directly, ahead of the rules and of the process lookup. The
// "always" mode is set so that an empty Process proves the early return.
TEST_F(Matching, SpecialProxyBypassesEverything) {
    UpdateRules(Rules({"MATCH,DIRECT"}), nullptr, nullptr);
    SetFindProcessMode(process::FindProcessMode::always);
    auto m = Meta("a.test", "", 80);
    m->SpecialProxy = "REJECT";
    Choice c = Resolve(m);
    EXPECT_EQ(ChosenName(c), "REJECT");
    EXPECT_FALSE(c.rule);
    EXPECT_TRUE(m->Process.empty());
    m->SpecialProxy = "missing";
    EXPECT_EQ(Resolve(m).err.Message(), "proxy missing not found");
}

TEST_F(Matching, ProcessLookupFollowsTheModeAndFeedsProcessRules) {
    // Both ends belong to this process, so looking up the client port must find the test's own
    // executable.
    tests::LoopbackTcp conn = tests::ConnectLoopbackTcp();
    ASSERT_TRUE(conn.ok);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    // The domain rule comes first on purpose: in strict mode plain.test is decided before any rule
    // needs the process, so no lookup happens.
    UpdateRules(Rules({"DOMAIN,plain.test,DIRECT", "PROCESS-NAME," + self + ",REJECT"}), nullptr, nullptr);
    auto fromSelf = [&](const std::string& host) {
        auto m = Meta(host, "", 80);
        m->SrcPort = conn.clientPort;
        return m;
    };
    // "looked" tells whether Process must be filled in. With "always", plain.test is looked up
    // although its rule doesn't need it; inner connections are never looked up, even in that mode.
    struct Case {
        process::FindProcessMode mode;
        std::string host;
        bool inner;
        bool looked;
        std::string chosen;
    } cases[] = {
        {process::FindProcessMode::strict, "plain.test", false, false, "DIRECT"},
        {process::FindProcessMode::strict, "other.test", false, true, "REJECT"},
        {process::FindProcessMode::always, "plain.test", false, true, "DIRECT"},
        {process::FindProcessMode::off, "other.test", false, false, "DIRECT"},
        {process::FindProcessMode::always, "other.test", true, false, "DIRECT"},
    };
    for (const Case& c : cases) {
        SetFindProcessMode(c.mode);
        auto m = fromSelf(c.host);
        if (c.inner) m->Type = constant::Type::Inner;
        Choice choice = Resolve(m);
        EXPECT_EQ(ChosenName(choice), c.chosen) << process::String(c.mode) << " " << c.host;
        EXPECT_EQ(m->Process, c.looked ? self : "") << process::String(c.mode) << " " << c.host;
        if (c.looked) {
            EXPECT_EQ(std::filesystem::path(m->ProcessPath).filename(), self);
        }
    }

    // The full path routes as well.
    SetFindProcessMode(process::FindProcessMode::strict);
    std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    UpdateRules(Rules({"PROCESS-PATH," + path + ",REJECT", "MATCH,DIRECT"}), nullptr, nullptr);
    EXPECT_EQ(ChosenName(Resolve(fromSelf("any.test"))), "REJECT");
    auto stranger = fromSelf("any.test");
    // The lookup fails, the process fields stay empty, and matching moves on to the MATCH rule
    // instead of ending in an error.
    stranger->SrcPort = 1;  // no socket of this machine
    EXPECT_EQ(ChosenName(Resolve(stranger)), "DIRECT");
}

}  // namespace
}  // namespace core::tunnel
