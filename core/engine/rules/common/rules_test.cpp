/*
 * Exercises the rules through their public constructors: each test builds rules from text, matches
 * them against hand-filled metadata and compares verdicts, payloads and error messages. Must
 * unwraps a constructor's result and Matches runs a rule on a copy of the metadata. Tests whose
 * look-up hooks write into the metadata call Match directly, since the hook and the rule have to
 * share one record. The process test looks up a real loopback socket and depends on the name and
 * directory of the test binary.
 */
#include "core/engine/rules/common/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/engine/rules/common/regexp.h"
#include "platform/procfs/procfs.h"
#include "tests/support/loopback_tcp.h"

namespace core::rules::common {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

// Dereferences the parse result unchecked, so it is only for literals known to parse.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

Metadata Host(std::string host, std::string sniff = {}) {
    Metadata m;
    m.Host = std::move(host);
    m.SniffHost = std::move(sniff);
    return m;
}

// The metadata is taken by value because Match may change it, and the case tables reuse their
// records. A hook that captured the caller's record would write there and not into this copy.
bool Matches(const RulePtr& r, Metadata m, const RuleMatchHelper& h = {}) {
    auto res = r->Match(m, h);
    // Each hit also checks that the result carries the rule's own adapter.
    if (res.matched) {
        EXPECT_EQ(res.adapter, r->Adapter());
    }
    return res.matched;
}

// A failed construction is recorded and replaced by a catch-all rule, so the test goes on without
// dereferencing an empty result.
RulePtr Must(Result<RulePtr> r) {
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
    return r.Ok() ? *r : NewMatch("unexpected");
}

TEST(HostRules, Match) {
    struct Case {
        RulePtr rule;
        Metadata meta;
        bool want;
    };
    // A suffix matches the name itself and names below it, but only at a dot: a.shop.test hits and
    // ashop.test does not. An empty host fails the exact, suffix and keyword rules, yet the
    // wildcard * and the expression ^$ accept it.
    const Case cases[] = {
        {NewDomainSuffix("Shop.TEST", "P"), Host("shop.test"), true},
        {NewDomainSuffix("Shop.TEST", "P"), Host("a.shop.test"), true},
        {NewDomainSuffix("Shop.TEST", "P"), Host("ashop.test"), false},
        {NewDomainSuffix("shop.test", "P"), Host(""), false},
        {NewDomain("Shop.Test", "P"), Host("shop.test"), true},
        {NewDomain("shop.test", "P"), Host("a.shop.test"), false},
        {NewDomain("shop.test", "P"), Host(""), false},
        {NewDomainKeyword("SHOP", "P"), Host("myshop.test"), true},
        {NewDomainKeyword("shop", "P"), Host(""), false},
        // A sniffed host wins over the requested one.
        {NewDomain("sniffed.test", "P"), Host("asked.test", "sniffed.test"), true},
        {NewDomain("asked.test", "P"), Host("asked.test", "sniffed.test"), false},
        {NewDomainWildcard("*", "P"), Host(""), true},
        {NewDomainWildcard("*.shop.test", "P"), Host("shop.test"), false},
        {NewDomainWildcard("*.SHOP.test", "P"), Host("a.b.shop.test"), true},
        {Must(NewDomainRegex("^$", "P")), Host(""), true},
        {Must(NewDomainRegex("shop\\.(test|example)$", "P")), Host("A.SHOP.TEST"), true},
        {Must(NewDomainRegex("^(?!ads\\.).*\\.test$", "P")), Host("ads.shop.test"), false},
        {Must(NewDomainRegex("^(\\w)\\1\\.test$", "P")), Host("aa.test"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Matches(c.rule, c.meta), c.want) << c.rule->Payload() << " vs " << c.meta.Host;
    }
    EXPECT_EQ(NewDomainSuffix("Shop.TEST", "Proxy")->Payload(), "shop.test");
    EXPECT_EQ(NewDomainSuffix("Shop.TEST", "Proxy")->Adapter(), "Proxy");
    // A regex payload keeps its case, since lower-casing could change its meaning, for instance \W
    // into \w.
    EXPECT_EQ(Must(NewDomainRegex("A{1,3}", "P"))->Payload(), "A{1,3}");
}

TEST(HostRules, BadRegexNamesTheRule) {
    auto r = NewDomainRegex("(ab", "P");
    ASSERT_FALSE(r.Ok());
    // Offset 3 is the end of the three-character pattern, where the closing parenthesis was still
    // expected.
    EXPECT_EQ(r.Err().Message(),
              "invalid DOMAIN-REGEX pattern `(ab`: missing closing parenthesis at offset 3");
    auto p = NewProcess("[a", "P", RuleType::ProcessNameRegex);
    ASSERT_FALSE(p.Ok());
    EXPECT_NE(p.Err().Message().find("PROCESS-NAME-REGEX"), std::string::npos);
    // One byte over the limit is enough to be refused.
    auto huge = NewDomainRegex(std::string(Regexp::kMaxPatternLength + 1, 'a'), "P");
    ASSERT_FALSE(huge.Ok());
    EXPECT_EQ(huge.Err().Message(), "invalid DOMAIN-REGEX pattern: longer than 8192 bytes");
    // These 600 bytes are well below the length limit, so the refusal comes from compiling the
    // deeply nested groups and not from the size check.
    EXPECT_FALSE(NewDomainRegex(std::string(300, '(') + std::string(300, ')'), "P").Ok());
}

TEST(HostRules, RunawayRegexIsNoMatch) {
    // Catastrophic backtracking hits the match limit and counts as no match.
    auto r = Must(NewDomainRegex("^(a|aa)+$", "P"));
    // The run of a's can be split into a and aa in exponentially many ways, and the final b makes
    // each of them fail.
    std::string evil(5000, 'a');
    evil.push_back('b');
    EXPECT_FALSE(Matches(r, Host(evil)));
    // The same rule still matches a short host, so the miss above comes from the text and not from
    // a broken expression.
    EXPECT_TRUE(Matches(r, Host("aaaa")));
    // Invalid UTF-8 in a sniffed host does not break matching.
    EXPECT_TRUE(Matches(Must(NewDomainRegex("test$", "P")), Host("\xff\xfe.test")));
}

TEST(HostRules, OneCompiledRegexServesManyThreads) {
    auto r = Must(NewDomainRegex("^(www\\.)?shop\\.test$", "P"));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Adding the thread number to the counter makes neighbouring threads start on
                // different hosts, so hits and misses are mixed on the shared expression. An odd
                // sum gives the host that matches.
                Metadata m = Host((i + t) % 2 ? "www.shop.test" : "www.shop.example");
                // Workers only count errors in the atomic; the verdict is checked after all of
                // them are joined.
                if (r->Match(m, {}).matched != ((i + t) % 2 == 1)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(AddressRules, ResolveSteps) {
    int resolves = 0;
    RuleMatchHelper resolver;
    Metadata m = Host("shop.test");
    // The hook writes the address into m itself, so the calls below must pass that same object to
    // Match.
    resolver.ResolveIP = [&] {
        ++resolves;
        m.DstIP = A("10.1.2.3");
    };
    auto noResolve = Must(NewIPCIDR("10.0.0.0/8", "P", {WithIPCIDRNoResolve(true)}));
    auto resolve = Must(NewIPCIDR("10.0.0.0/8", "P"));
    // The no-resolve rule has to run first, while the record has no address; otherwise it would
    // find the one resolved for the other rule.
    EXPECT_FALSE(noResolve->Match(m, resolver).matched);
    EXPECT_EQ(resolves, 0);
    EXPECT_TRUE(resolve->Match(m, resolver).matched);
    EXPECT_EQ(resolves, 1);
    // Later rules see what an earlier one resolved, even with no-resolve.
    EXPECT_TRUE(noResolve->Match(m, resolver).matched);

    // A deferred look-up leaves no answer; asked again after the look-up, the rule answers.
    bool deferred = false;
    Metadata d = Host("shop.test");
    RuleMatchHelper later;
    later.Deferred = &deferred;
    // Stands in for an asynchronous look-up: with no address known it only raises the flag that
    // the helper points to.
    later.ResolveIP = [&] {
        if (!d.DstIP.IsValid()) deferred = true;
    };
    EXPECT_FALSE(resolve->Match(d, later).matched);
    EXPECT_TRUE(deferred);
    // From here the test plays the caller: it clears the flag, stores the address and asks the
    // same rule again. The hook now finds a valid address and leaves the flag down.
    deferred = false;
    d.DstIP = A("10.9.9.9");
    EXPECT_TRUE(resolve->Match(d, later).matched);
}

TEST(AddressRules, Match) {
    Metadata m;
    m.SrcIP = A("192.168.1.7");
    m.DstIP = A("10.20.30.1");
    Metadata v6;
    v6.DstIP = A("fe80::1%eth0");
    Metadata mapped;
    // The mapped form of m's destination, kept at 16 bytes. It shows that IPv4 prefixes and
    // suffixes do not reach into mapped addresses.
    mapped.DstIP = A("::ffff:10.20.30.1");
    struct Case {
        RulePtr rule;
        const Metadata* meta;
        bool want;
    };
    const Case cases[] = {
        {Must(NewIPCIDR("10.0.0.0/8", "P")), &m, true},
        {Must(NewIPCIDR("10.0.0.0/8", "P")), &mapped, false},
        {Must(NewIPCIDR("::ffff:10.0.0.0/104", "P")), &mapped, true},
        {Must(NewIPCIDR("fe80::/10", "P")), &v6, true},  // the zone is dropped
        {Must(NewIPCIDR("192.168.0.0/16", "P", {WithIPCIDRSourceIP(true)})), &m, true},
        {Must(NewIPCIDR("10.0.0.0/8", "P", {WithIPCIDRSourceIP(true)})), &m, false},
        {Must(NewIPSuffix("0.0.0.1/8", "P", false, false)), &m, true},
        {Must(NewIPSuffix("0.0.0.2/8", "P", false, false)), &m, false},
        {Must(NewIPSuffix("0.0.0.17/4", "P", false, false)), &m, true},  // lowest four bits of 1 and 17
        {Must(NewIPSuffix("0.0.0.2/4", "P", false, false)), &m, false},
        {Must(NewIPSuffix("0.0.0.0/0", "P", false, false)), &m, true},
        {Must(NewIPSuffix("0.0.0.1/8", "P", false, false)), &v6, false},
        {Must(NewIPSuffix("0.0.0.1/8", "P", false, false)), &mapped, false},
        {Must(NewIPSuffix("::1/16", "P", false, false)), &v6, true},
        {Must(NewIPSuffix("0.0.0.7/8", "P", true, true)), &m, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Matches(c.rule, *c.meta), c.want) << c.rule->Payload() << " vs " << c.meta->DstIP.String();
    }
    // The payload keeps the host bits as written, although they play no part in matching.
    EXPECT_EQ(Must(NewIPCIDR("10.1.2.3/8", "P"))->Payload(), "10.1.2.3/8");
    EXPECT_EQ(Must(NewIPCIDR("10.1.2.3/8", "P", {WithIPCIDRSourceIP(true)}))->RuleType(),
              RuleType::SrcIPCIDR);
    EXPECT_EQ(Must(NewIPSuffix("0.0.0.1/8", "P", true, true))->RuleType(), RuleType::SrcIPSuffix);
    EXPECT_EQ(Must(NewIPSuffix("0.0.0.1/8", "P", false, false))->Payload(), "0.0.0.1/8");
    // In turn: no prefix length, a length above 32, a zone inside a prefix, a host name, and no
    // text at all.
    for (std::string_view bad : {"10.0.0.0", "10.0.0.0/33", "fe80::1%eth0/64", "b.c/8", ""}) {
        EXPECT_EQ(NewIPCIDR(bad, "P").Err().Message(), "payloadRule error") << bad;
        EXPECT_EQ(NewIPSuffix(bad, "P", false, false).Err().Message(), "payloadRule error") << bad;
    }
}

TEST(PortAndDSCP, MatchAndErrors) {
    // A slash separates the entries and a dash joins the two ends of a range.
    auto ports = Must(NewPort("443/8000-9000", "P", RuleType::DstPort));
    Metadata m;
    // Both ends of the range, 8000 and 9000, belong to it.
    for (uint16_t p : {443, 8080, 8000, 9000}) {
        m.DstPort = p;
        EXPECT_TRUE(Matches(ports, m)) << p;
    }
    m.DstPort = 80;
    EXPECT_FALSE(Matches(ports, m));
    m.SrcPort = 8500;
    // The ends may come in either order: 8500 lies within 9000-8000.
    EXPECT_TRUE(Matches(Must(NewPort("9000-8000", "P", RuleType::SrcPort)), m));
    m.InPort = 7890;
    EXPECT_TRUE(Matches(Must(NewPort("7890", "P", RuleType::InPort)), m));
    EXPECT_EQ(ports->Payload(), "443/8000-9000");

    std::string many;
    // Builds 1/2/3 and so on up to 29, one entry more than the parser accepts.
    for (int i = 1; i <= 29; ++i) many += (i > 1 ? "/" : "") + std::to_string(i);
    EXPECT_EQ(NewPort(many, "P", RuleType::DstPort).Err().Message(),
              "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges");
    Error invalid = NewPort("70000", "P", RuleType::DstPort).Err();
    EXPECT_EQ(invalid.Message(), "payloadRule error, invalid range: 70000");
    EXPECT_TRUE(errors::Is(invalid, ErrPayloadRule));
    // The star parses without an error but yields no ranges, so the message has no parser reason
    // after it.
    EXPECT_EQ(NewPort("*", "P", RuleType::DstPort).Err().Message(), "payloadRule error");

    auto any = Must(NewDSCP("*", "P"));
    m.DSCP = 46;
    EXPECT_TRUE(Matches(any, m));
    EXPECT_TRUE(Matches(Must(NewDSCP("40-50", "P")), m));
    // 0/8 is a list of the two marks 0 and 8, not a range or a prefix, so 46 misses.
    EXPECT_FALSE(Matches(Must(NewDSCP("0/8", "P")), m));
    EXPECT_EQ(NewDSCP("64", "P").Err().Message(), "DSCP couldn't be negative or exceed 63");
    // 64 fits the byte type and meets the DSCP limit, while 300 fails earlier, in the range
    // parser, and gets the other message.
    EXPECT_EQ(NewDSCP("300", "P").Err().Message(), "parse DSCP rule fail: invalid range: 300");
}

TEST(ConnectionRules, MatchAndErrors) {
    Metadata udp;
    udp.NetWork = constant::NetWork::UDP;
    udp.Type = constant::Type::Socks5;
    udp.InUser = "alice";
    udp.InName = "mixed-in";
    udp.RematchName = "again";
    auto tcp = Must(NewNetworkType("tcp", "P"));
    auto TCP = Must(NewNetworkType("TCP", "P"));
    EXPECT_EQ(tcp->Payload(), "tcp");
    // The payload is normalised to lower case, whichever way the rule was written.
    EXPECT_EQ(TCP->Payload(), "tcp");
    EXPECT_FALSE(Matches(tcp, udp));
    EXPECT_TRUE(Matches(Must(NewNetworkType("uDp", "P")), udp));
    EXPECT_EQ(NewNetworkType("all", "P").Err().Message(), "unsupported network type, only TCP/UDP");

    // The single word socks covers both SOCKS versions, as the Socks5 and Socks4 records show, and
    // this payload is normalised to upper case.
    auto socks = Must(NewInType("socks/Http", "P"));
    EXPECT_EQ(socks->Payload(), "SOCKS/HTTP");
    EXPECT_TRUE(Matches(socks, udp));
    udp.Type = constant::Type::Socks4;
    EXPECT_TRUE(Matches(socks, udp));
    udp.Type = constant::Type::Tun;
    EXPECT_FALSE(Matches(socks, udp));
    EXPECT_EQ(NewInType("Http//socks", "P").Err().Message(), "in type couldn't be empty");
    EXPECT_EQ(NewInType("http/bogus", "P").Err().Message(), "unknown type: BOGUS");

    // Blanks around an entry are trimmed, but the comparison of user names is case-sensitive.
    EXPECT_TRUE(Matches(Must(NewInUser("bob / alice", "P")), udp));
    EXPECT_FALSE(Matches(Must(NewInUser("Alice", "P")), udp));
    EXPECT_TRUE(Matches(Must(NewInName("mixed-in", "P")), udp));
    EXPECT_TRUE(Matches(Must(NewRematchName("x/again", "P")), udp));
    // An entry made only of a blank is empty after trimming and is refused like a missing one.
    EXPECT_EQ(NewInUser("a/ /b", "P").Err().Message(), "in user couldn't be empty");
    EXPECT_EQ(NewInName("/", "P").Err().Message(), "in name couldn't be empty");
    EXPECT_EQ(NewRematchName("a/", "P").Err().Message(), "rematch name couldn't be empty");

    EXPECT_TRUE(Matches(NewMatch("DIRECT"), Metadata()));
    EXPECT_EQ(NewMatch("DIRECT")->Payload(), "");
    EXPECT_EQ(NewUid("1000", "P").Err().Message(), "uid rule not support this platform");
}

// FindProcess as the tunnel builds it: the platform's socket-owner look-up on the source address.
RuleMatchHelper ProcessFinder(Metadata& m, int& calls) {
    RuleMatchHelper h;
    h.FindProcess = [&m, &calls] {
        ++calls;
        // A record that already has a name is not looked up again, but the call has been counted,
        // so calls gives the number of matches and not of socket searches.
        if (!m.Process.empty()) return;
        auto owner = platform::procfs::FindSocketOwner(platform::procfs::Protocol::TCP,
                                                       {m.SrcIP.Data(), m.SrcIP.Size()}, m.SrcPort);
        if (!owner) return;
        m.ProcessPath = owner->path;
        // Keeps what follows the last slash. Without a slash, rfind returns npos, adding 1 wraps
        // to 0, and the whole path becomes the name.
        m.Process = owner->path.substr(owner->path.rfind('/') + 1);
        m.Uid = owner->uid;
    };
    return h;
}

TEST(ProcessRules, MatchTheOwnerOfARealSocket) {
    auto conn = tests::ConnectLoopbackTcp();
    ASSERT_TRUE(conn.ok);

    Metadata m;
    m.SrcIP = A("127.0.0.1");
    // The client end of the connection was opened by this process, so the owner found for its port
    // is the test binary.
    m.SrcPort = conn.clientPort;
    int calls = 0;
    RuleMatchHelper h = ProcessFinder(m, calls);
    // This must equal the file name of the test binary; renaming the build target breaks the
    // checks below.
    const std::string self = "engine_rules_common_test";
    struct Case {
        RulePtr rule;
        bool want;
    };
    // The path expression may match anywhere in the path and is tied to its end by the dollar
    // sign. The exact path rule in the last case fails because it is given only the file name.
    const Case cases[] = {
        {Must(NewProcess("ENGINE_rules_common_TEST", "P", RuleType::ProcessName)), true},
        {Must(NewProcess("other", "P", RuleType::ProcessName)), false},
        {Must(NewProcess("^engine_.*_test$", "P", RuleType::ProcessNameRegex)), true},
        {Must(NewProcess("/engine_rules_common_test$", "P", RuleType::ProcessPathRegex)), true},
        {Must(NewProcess("engine_*_TEST", "P", RuleType::ProcessNameWildcard)), true},
        {Must(NewProcess("*/rules/common/*", "P", RuleType::ProcessPathWildcard)), true},
        {Must(NewProcess("engine_rules_common_test", "P", RuleType::ProcessPath)), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rule->Match(m, h).matched, c.want) << c.rule->Payload();
    }
    EXPECT_EQ(m.Process, self);
    // Each rule calls the hook once per match. The check stands before the next line, which adds
    // another call.
    EXPECT_EQ(calls, static_cast<int>(std::size(cases)));
    EXPECT_TRUE(Must(NewProcess(m.ProcessPath, "P", RuleType::ProcessPath))->Match(m, h).matched);

    // Without the look-up the rules test what the record holds: nothing.
    Metadata none;
    // The star also matches an empty name, so this rule hits even when no process is known.
    EXPECT_TRUE(Matches(Must(NewProcess("*", "P", RuleType::ProcessNameWildcard)), none));
    EXPECT_FALSE(Matches(Must(NewProcess("chrome.exe", "P", RuleType::ProcessName)), none));
    Metadata chrome;
    chrome.Process = "chrome.exe";
    EXPECT_TRUE(Matches(Must(NewProcess("Chrome.EXE", "P", RuleType::ProcessName)), chrome));
}

}  // namespace
}  // namespace core::rules::common
