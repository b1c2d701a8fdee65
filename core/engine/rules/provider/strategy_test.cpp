/*
 * Tests how rule-set content is read, matched, dumped and written. Payloads in YAML, text, inline
 * and compressed binary form go through the parsing functions into a strategy, which is then asked
 * about hosts and addresses. Binary inputs are put together by hand from a header and a body taken
 * from WriteMrs, so single fields can be damaged at known offsets. The last tests cover truncated
 * data and the limit on decompressed size.
 */
#include "core/engine/rules/provider/strategy.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engine/log/log.h"
#include "core/engine/rules/parser.h"
#include "tests/support/eventually.h"

namespace core::rules::provider {
namespace {

using constant::Metadata;

// Returns an empty strategy after recording a failure, so callers can dereference the result
// either way and the test goes on to its own checks.
RuleStrategyPtr Fill(RuleBehavior b, std::string_view payload, RuleFormat f) {
    auto r = rulesParse(payload, NewStrategy(b, ParseRule), f);
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
    return r.Ok() ? *r : NewStrategy(b, ParseRule);
}

// Passes an empty helper, so there is no ResolveIP and the answer rests on the host alone.
bool HostMatches(const ruleStrategy& s, std::string host) {
    Metadata m;
    m.Host = std::move(host);
    return s.Match(m, {});
}

bool IpMatches(const ruleStrategy& s, std::string_view ip) {
    Metadata m;
    m.DstIP = *netip::ParseAddr(ip);
    return s.Match(m, {});
}

// Always gives eight bytes, the width of int64_t; the offsets used in BadInput depend on that.
std::string BigEndian(int64_t v) {
    std::string out;
    io::StringWriter w(out);
    (void)io::WriteBigEndian(w, v);
    return out;
}

// Lays out the decompressed content: magic at bytes 0 to 3, behaviour at 4, rule count at 5 to 12,
// length of the extra block at 13 to 20, then the extra block and the body. Count and behaviour
// are written as given, so a header can disagree with its body.
std::string MrsContent(uint8_t behavior, int64_t count, std::string_view extra, std::string_view body,
                       std::string_view magic = std::string_view("MRS\x01", 4)) {
    std::string c(magic);
    c += static_cast<char>(behavior);
    c += BigEndian(count);
    c += BigEndian(static_cast<int64_t>(extra.size()));
    c += extra;
    c += body;
    return c;
}

// ZSTD_compressBound gives the worst-case size, so the buffer suffices for one call; it is then
// cut to the bytes really written.
std::string Compress(std::string_view content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// The strategy must be finished first, since WriteMrs fails without a set. An Error is true when
// something went wrong, hence EXPECT_FALSE.
std::string Body(const mrsRuleStrategy& s) {
    std::string out;
    io::StringWriter w(out);
    EXPECT_FALSE(s.WriteMrs(w));
    return out;
}

// One pattern of each kind: +. covers the name itself and everything below it, a bare name only
// itself, *. exactly one label in front, and a leading dot everything below but not the name
// itself.
const std::vector<std::string> kDomains = {"+.shop.test", "exact.example", "*.wild.example", ".deep.example"};

struct Probe {
    std::string host;
    bool want;
};
// Probes both sides of each pattern's edge. myshop.test shows that +.shop.test matches whole
// labels and not a string suffix, a.b.wild.example has one label too many for the star, and
// EXACT.Example shows that case is ignored.
const Probe kProbes[] = {
    {"shop.test", true},        {"a.b.shop.test", true},     {"myshop.test", false},
    {"exact.example", true},    {"x.exact.example", false},  {"a.wild.example", true},
    {"wild.example", false},    {"a.b.wild.example", false}, {"deep.example", false},
    {"x.y.deep.example", true}, {"EXACT.Example", true},     {"", false},
};

void ExpectDomainAnswers(const ruleStrategy& s, std::string_view form) {
    for (const auto& p : kProbes) EXPECT_EQ(HostMatches(s, p.host), p.want) << form << ": " << p.host;
}

TEST(RuleSetFormats, DomainFormsMatchTheSameHosts) {
    std::string yaml = "# a domain set\n\npayload:\n";
    std::string text = "# note\n// note\n\n";
    for (const auto& d : kDomains) {
        yaml += "  - '" + d + "' # note\n";
        text += "  " + d + "  \n";
    }
    auto fromYaml = Fill(RuleBehavior::Domain, yaml, RuleFormat::YamlRule);
    auto fromText = Fill(RuleBehavior::Domain, text, RuleFormat::TextRule);
    // A domain strategy never calls the rule parser, so nullptr will do here.
    auto inlineSet = rulesParseInline(kDomains, NewStrategy(RuleBehavior::Domain, nullptr));
    for (const auto* s : {fromYaml.get(), fromText.get(), inlineSet.get()}) EXPECT_EQ(s->Count(), 4);
    ExpectDomainAnswers(*fromYaml, "yaml");
    ExpectDomainAnswers(*fromText, "text");
    ExpectDomainAnswers(*inlineSet, "inline");

    // The binary form of the same set answers the same.
    auto& mrs = dynamic_cast<mrsRuleStrategy&>(*fromText);
    // The body comes from the set filled from text, wrapped in a header with behaviour byte 0 and
    // count 4, so the same probes must get the same answers after the round trip.
    auto loaded = rulesParse(Compress(MrsContent(0, 4, "", Body(mrs))),
                             NewStrategy(RuleBehavior::Domain, nullptr), RuleFormat::MrsRule);
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
    ExpectDomainAnswers(**loaded, "mrs");

    // The sniffed host is what a domain set matches when there is one.
    Metadata m;
    // other.test fits none of the patterns, so a match can only come from SniffHost.
    m.Host = "other.test";
    m.SniffHost = "shop.test";
    EXPECT_TRUE(fromText->Match(m, {}));
}

TEST(RuleSetFormats, TextAndYamlLines) {
    // Comment lines and the blank line are not counted, and the spaces around the pattern are
    // trimmed: four lines give a count of 1.
    auto text = Fill(RuleBehavior::Domain, "# note\n// note\n\n   +.b.c   \n", RuleFormat::TextRule);
    EXPECT_EQ(text->Count(), 1);
    EXPECT_TRUE(HostMatches(*text, "a.b.c"));

    auto yaml = Fill(RuleBehavior::Domain, "# lead\n\npayload:\n  - '+.b.c'\n  - 'x.c' # note\n",
                     RuleFormat::YamlRule);
    EXPECT_EQ(yaml->Count(), 2);
    EXPECT_TRUE(HostMatches(*yaml, "x.c"));
    EXPECT_TRUE(HostMatches(*yaml, "b.c"));

    // The list is accepted under the key rules as well as under payload.
    auto rules =
        Fill(RuleBehavior::Classical, "rules:\n  - DOMAIN,b.c\n  - DST-PORT,443\n", RuleFormat::YamlRule);
    EXPECT_EQ(rules->Count(), 2);
    EXPECT_TRUE(HostMatches(*rules, "b.c"));

    // An item spread over several lines does not parse line by line and is skipped; numbers are
    // read as their text.
    auto odd =
        Fill(RuleBehavior::Domain, "payload:\n  - [\n    'a.c' ]\n  - 42\n  - b.c\n", RuleFormat::YamlRule);
    // The two counted items are 42 and b.c.
    EXPECT_EQ(odd->Count(), 2);
    EXPECT_TRUE(HostMatches(*odd, "42"));

    // A complete first line without the wanted key loads as an empty set. The same text without
    // its line feed, below, is an error instead, so the final newline decides between the two
    // outcomes.
    auto none = Fill(RuleBehavior::Domain, "something: else\n", RuleFormat::YamlRule);
    EXPECT_EQ(none->Count(), 0);
    EXPECT_FALSE(HostMatches(*none, "else"));
    auto noLf =
        rulesParse("something: else", NewStrategy(RuleBehavior::Domain, nullptr), RuleFormat::YamlRule);
    ASSERT_FALSE(noLf.Ok());
    EXPECT_EQ(noLf.Err().Message(), "file must have a `payload` field");
    // Once the key has been seen, a last item without a line feed still counts.
    auto lastItem = Fill(RuleBehavior::Domain, "payload:\n  - a.c", RuleFormat::YamlRule);
    EXPECT_EQ(lastItem->Count(), 1);
    EXPECT_EQ(rulesParse("x", NewStrategy(RuleBehavior::Domain, nullptr), static_cast<RuleFormat>(7))
                  .Err()
                  .Message(),
              "invalid format");
}

TEST(RuleSetFormats, LinesThatDoNotFitAreSkipped) {
    // The first line is refused for its slash and a..b by the trie, for its empty label. Only b.c
    // is left, which gives the count of 1.
    auto domains = Fill(RuleBehavior::Domain, "10.0.0.0/8\nb.c\na..b\n", RuleFormat::TextRule);
    EXPECT_EQ(domains->Count(), 1);
    auto ips = Fill(RuleBehavior::IPCIDR, "b.c\n10.0.0.0/8\n2001:db8::/32\n", RuleFormat::TextRule);
    EXPECT_EQ(ips->Count(), 2);
    EXPECT_TRUE(IpMatches(*ips, "10.1.1.1"));
    EXPECT_TRUE(IpMatches(*ips, "2001:db8::1"));
    EXPECT_FALSE(IpMatches(*ips, "11.0.0.1"));

    // Three lines are refused for their type and BOGUS by the rule parser, so two of six remain.
    // The no-resolve parameter does not keep the last line out.
    auto classical = Fill(
        RuleBehavior::Classical,
        "MATCH,x\nRULE-SET,x\nSUB-RULE,(DOMAIN,a),x\nBOGUS,1\nDOMAIN,b.c\nIP-CIDR,10.0.0.0/8,no-resolve\n",
        RuleFormat::TextRule);
    EXPECT_EQ(classical->Count(), 2);
    EXPECT_TRUE(HostMatches(*classical, "b.c"));

    // A payload in which no line fits still loads successfully; the result is a set that matches
    // nothing.
    auto refused = Fill(RuleBehavior::Domain, "a..b\n/\n", RuleFormat::TextRule);
    EXPECT_EQ(refused->Count(), 0);
    EXPECT_FALSE(HostMatches(*refused, "a.b"));
}

TEST(RuleSetFormats, SkippedLinesAreLoggedAsWarnings) {
    // The test expects subscribers to receive entries even at the silent level. Subscribing has to
    // come before the fills, or their entries would be missed.
    log::SetLevel(log::LogLevel::kSilent);
    auto sub = log::Subscribe();
    ASSERT_NE(sub, nullptr);
    (void)Fill(RuleBehavior::Domain, "10.0.0.0/8\n", RuleFormat::TextRule);
    (void)Fill(RuleBehavior::IPCIDR, "b.c\n", RuleFormat::TextRule);
    (void)Fill(RuleBehavior::Classical, "MATCH,x\nBOGUS,1\n", RuleFormat::TextRule);
    const std::vector<std::string> want = {
        "invalid domain:[10.0.0.0/8]",
        "invalid Ipcidr:[b.c]",
        "parse classical rule [MATCH,x] error: unsupported rule type on classical rule-set: MATCH",
        "parse classical rule [BOGUS,1] error: unsupported rule type: BOGUS",
    };
    // The stream may still deliver entries of earlier tests first; ours arrive in order.
    size_t found = 0;
    EXPECT_TRUE(tests::Eventually([&] {
        while (auto e = sub->TryRecv()) {
            // Compares only with the next expected message, so foreign entries are passed over and
            // a wrong order never reaches the full count.
            if (found < want.size() && e->Payload == want[found]) {
                EXPECT_EQ(e->LogLevel, log::LogLevel::kWarning);
                ++found;
            }
        }
        return found == want.size();
    })) << found;
    log::UnSubscribe(sub);
    log::SetLevel(log::LogLevel::kInfo);
}

TEST(RuleSetFormats, DumpMrs) {
    auto s = Fill(RuleBehavior::Domain, "+.b.c\nx.y\n", RuleFormat::TextRule);
    std::vector<std::string> lines;
    dynamic_cast<mrsRuleStrategy&>(*s).DumpMrs([&](const std::string& l) {
        lines.push_back(l);
        return true;
    });
    // The domain dump is sorted by the strategy, so the exact order can be compared.
    EXPECT_EQ(lines, (std::vector<std::string>{"+.b.c", "x.y"}));
    auto ips = Fill(RuleBehavior::IPCIDR, "10.0.0.0/24\n10.0.1.0/24\n", RuleFormat::TextRule);
    lines.clear();
    dynamic_cast<mrsRuleStrategy&>(*ips).DumpMrs([&](const std::string& l) {
        lines.push_back(l);
        return true;
    });
    // The two adjacent /24 prefixes were merged when the fill finished, so the dump lists one /23
    // and not the inserted lines.
    EXPECT_EQ(lines, std::vector<std::string>{"10.0.0.0/23"});
    auto& ipStrategy = dynamic_cast<ipcidrStrategy&>(*ips);
    ASSERT_TRUE(ipStrategy.ToIpCidr().has_value());
    EXPECT_EQ(ipStrategy.ToIpCidr()->Prefixes().size(), 1u);
}

// Compresses the content with the zstd command-line tool, as rule-set files are made.
std::string CompressWithTool(const std::string& content) {
    // mkdtemp replaces the six X characters in place, so the array must be writable and holds the
    // real directory name afterwards.
    char dir[] = "/tmp/mrs-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::filesystem::path in = std::filesystem::path(dir) / "set.raw",
                          out = std::filesystem::path(dir) / "set.mrs";
    std::ofstream(in, std::ios::binary) << content;
    std::string cmd = "zstd -q -19 -f '" + in.string() + "' -o '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::stringstream file;
    file << std::ifstream(out, std::ios::binary).rdbuf();
    std::filesystem::remove_all(dir);
    return file.str();
}

TEST(MrsFile, WrittenByTheCommandLineToolLoads) {
    if (std::system("zstd --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the zstd command-line tool is missing";
    auto ips = Fill(RuleBehavior::IPCIDR, "10.0.0.0/8\n192.168.0.0/16\n", RuleFormat::TextRule);
    auto domains = Fill(RuleBehavior::Domain, "+.shop.test\n*.wild.example\n", RuleFormat::TextRule);
    // Pairs a filled source with the header to write for it. The count differs on purpose from the
    // two lines in each source, and other is a behaviour the file must be refused for.
    struct Case {
        RuleBehavior behavior, other;
        const ruleStrategy* source;
        int64_t count;
        std::string extra;
    };
    const Case cases[] = {
        {RuleBehavior::IPCIDR, RuleBehavior::Domain, ips.get(), 1234, "abc"},
        {RuleBehavior::Domain, RuleBehavior::IPCIDR, domains.get(), 7, ""},
    };
    for (const auto& c : cases) {
        const std::string file =
            CompressWithTool(MrsContent(constant::provider::Byte(c.behavior), c.count, c.extra,
                                        Body(dynamic_cast<const mrsRuleStrategy&>(*c.source))));
        auto loaded = rulesParse(file, NewStrategy(c.behavior, nullptr), RuleFormat::MrsRule);
        ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
        EXPECT_EQ((*loaded)->Count(), c.count);  // the header's count, whatever the body holds
        // Hosts and addresses are put to both kinds of set, and the source's own answer is the
        // expected one. A CIDR set asked about a host has no destination address to look up, and
        // the loaded copy must behave the same way.
        for (std::string_view host : {"a.shop.test", "x.wild.example", "shop.example", "wild.example"}) {
            EXPECT_EQ(HostMatches(**loaded, std::string(host)), HostMatches(*c.source, std::string(host)))
                << host;
        }
        for (std::string_view ip : {"192.168.3.4", "10.1.1.1", "172.16.0.1"})
            EXPECT_EQ(IpMatches(**loaded, ip), IpMatches(*c.source, ip)) << ip;

        // The behaviour byte in the file is compared with the strategy given, so a valid file
        // still fails when read into the other kind.
        auto wrong = rulesParse(file, NewStrategy(c.other, nullptr), RuleFormat::MrsRule);
        ASSERT_FALSE(wrong.Ok());
        EXPECT_EQ(wrong.Err().Message(), "invalid behavior");
    }
    // The loop only compares two answers, which would also agree if both were no; these checks pin
    // a yes for each source.
    EXPECT_TRUE(IpMatches(*ips, "192.168.3.4"));
    EXPECT_TRUE(HostMatches(*domains, "a.shop.test"));
}

TEST(MrsFile, BadInput) {
    auto domains = Fill(RuleBehavior::Domain, "b.c\n", RuleFormat::TextRule);
    const std::string body = Body(dynamic_cast<mrsRuleStrategy&>(*domains));
    // Returns only the error of the load, which is nil on success.
    auto load = [](std::string_view file, RuleBehavior b = RuleBehavior::Domain) {
        return rulesParse(file, NewStrategy(b, ParseRule), RuleFormat::MrsRule).Err();
    };
    EXPECT_TRUE(load(Compress(MrsContent(0, 1, "", body))).IsNil());
    EXPECT_TRUE(load(Compress(MrsContent(0, 1, "xyz", body))).IsNil());  // E = 3 skips three bytes
    // A classical strategy has no binary form, so it is refused although the file itself is well
    // formed.
    EXPECT_EQ(load(Compress(MrsContent(0, 1, "", body)), RuleBehavior::Classical).Message(),
              "invalid format");
    EXPECT_EQ(load(Compress(MrsContent(0, 1, "", body, "MRS\x02"))).Message(), "invalid MrsMagic bytes");
    std::string negative = MrsContent(0, 1, "", body);
    // Offset 13 is the length of the extra block, after 4 bytes of magic, 1 of behaviour and 8 of
    // count. Replacing eight bytes with eight keeps all later offsets in place.
    negative.replace(13, 8, BigEndian(-1));
    EXPECT_EQ(load(Compress(negative)).Message(), "length is invalid");
    std::string badCount = MrsContent(0, 1, "", body);
    // Offset 5 is the rule count, right after the behaviour byte.
    badCount.replace(5, 8, BigEndian(-7));
    EXPECT_EQ(load(Compress(badCount)).Message(), "rule count is invalid");

    // Cut anywhere, the content fails with an end-of-data error; cut inside the zstd stream too.
    const std::string content = MrsContent(0, 1, "", body);
    // Each shortened content is compressed as a complete zstd stream, so decompression succeeds
    // and the failure must come from reading the header, the extra block or the body. At cut 0 the
    // stream holds nothing at all.
    for (size_t cut = 0; cut < content.size(); ++cut) {
        Error err = load(Compress(content.substr(0, cut)));
        EXPECT_TRUE(errors::Is(err, errors::ErrEOF) || errors::Is(err, errors::ErrUnexpectedEOF))
            << cut << ": " << err.Message();
    }
    const std::string file = Compress(content);
    // Here the compressed bytes themselves are cut. Any error will do, since the failure may come
    // from the decompressor.
    for (size_t cut = 0; cut + 1 < file.size(); ++cut) EXPECT_FALSE(load(file.substr(0, cut)).IsNil()) << cut;
    EXPECT_FALSE(load("not zstd at all").IsNil());
    EXPECT_FALSE(load("").IsNil());
}

TEST(MrsFile, DecompressionIsBounded) {
    // A few kilobytes that expand beyond the bound: the extra block announces more than the bound
    // and the stream really holds it.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::string file;
    std::string header = MrsContent(0, 1, "", "");
    // Announces 256 MiB plus 1 MiB, or 269484032 bytes, as the length of the extra block, so
    // skipping that block has to run past the limit.
    header.replace(13, 8, BigEndian(static_cast<int64_t>(kMaxMrsContent + (1 << 20))));
    const std::string zeros(1 << 20, '\0');
    std::string out(ZSTD_CStreamOutSize(), '\0');
    // Pushes one chunk through the compressor and appends whatever comes out. With ZSTD_e_continue
    // it stops once the input is consumed, as output may stay buffered inside; with ZSTD_e_end it
    // repeats until zero bytes are left to flush, which completes the frame.
    auto feed = [&](std::string_view chunk, ZSTD_EndDirective end) {
        ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
        for (;;) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            size_t left = ZSTD_compressStream2(cctx, &o, &in, end);
            ASSERT_FALSE(ZSTD_isError(left));
            file.append(out.data(), o.pos);
            if (end == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
        }
    };
    feed(header, ZSTD_e_continue);
    // Sends 256 + 2 chunks of 1 MiB, more than the 257 MiB announced, so the load cannot fail
    // merely because the data runs out.
    for (uint64_t i = 0; i < (kMaxMrsContent >> 20) + 2; ++i) feed(zeros, ZSTD_e_continue);
    feed({}, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    // Confirms that the file stays below 1 MiB, so its compressed size gives no hint of the
    // expansion and the limit must apply to the decompressed bytes.
    ASSERT_LT(file.size(), size_t{1} << 20);
    Error err = rulesParse(file, NewStrategy(RuleBehavior::Domain, nullptr), RuleFormat::MrsRule).Err();
    // 268435456 is kMaxMrsContent, 256 shifted left by 20; changing the constant changes this
    // message too.
    EXPECT_EQ(err.Message(), "decompressed rule set is larger than 268435456 bytes");
}

}  // namespace
}  // namespace core::rules::provider
