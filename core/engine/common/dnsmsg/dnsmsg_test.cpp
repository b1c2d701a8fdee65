/*
 * Checks the DNS code by packing built messages and reading the bytes back, and by feeding Unpack
 * damaged bytes that have to fail. Several tests start from Reply, a response whose A records
 * repeat the question's name, so packed sizes can be worked out by hand. Errors and results are
 * tested as booleans: a set Error is true, a Result is true when it holds a value. ASSERT guards
 * the steps whose result is dereferenced or indexed next, EXPECT the independent checks.
 */
#include "core/engine/common/dnsmsg/dnsmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::dnsmsg {
namespace {

// Dereferences the parse result unchecked, so it is only for literals known to parse.
netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }

Msg Reply(int answers, const std::string& name = "many.example.") {
    Msg m;
    m.SetQuestion(name, TypeA);
    m.Response = true;
    for (int i = 0; i < answers; i++) {
        m.Answer.push_back(
            NewA({name, TypeA, ClassINET, 60}, netip::Addr::From4({10, 0, uint8_t(i >> 8), uint8_t(i)})));
    }
    return m;
}

TEST(Msg, RoundTripKeepsEverything) {
    Msg m = Reply(3, "Mixed.Case.example.");
    m.Id = 0x1234;
    m.Authoritative = m.RecursionAvailable = m.CheckingDisabled = true;
    m.Rcode = RcodeNameError;
    auto cname = NewCNAME({"alias.example.", TypeCNAME, ClassINET, 30}, "target.Mixed.Case.example.");
    ASSERT_TRUE(cname);
    m.Answer.push_back(*cname);
    // The header has no constant for type 99, so its data must come back as the same raw bytes.
    m.Ns.push_back({{"example.", 99, ClassINET, 5}, {1, 2, 3}});
    m.SetEdns0(4096, true);
    for (bool compress : {false, true}) {
        m.Compress = compress;
        auto wire = m.Pack();
        ASSERT_TRUE(wire) << wire.Err().Message();
        Msg back;
        ASSERT_FALSE(back.Unpack(*wire));
        EXPECT_EQ(back.Id, 0x1234);
        EXPECT_TRUE(back.Response && back.Authoritative && back.RecursionAvailable && back.CheckingDisabled);
        EXPECT_EQ(back.Rcode, RcodeNameError);
        ASSERT_EQ(back.Question.size(), 1u);
        EXPECT_EQ(back.Question[0].Name, "Mixed.Case.example.");
        ASSERT_EQ(back.Answer.size(), 4u);
        EXPECT_EQ(RRAddr(back.Answer[2]).String(), "10.0.0.2");
        EXPECT_EQ(*CNAMETarget(back.Answer[3]), "target.Mixed.Case.example.");
        EXPECT_EQ(back.Ns[0].Data, (std::vector<uint8_t>{1, 2, 3}));
        const RR* opt = back.IsEdns0();
        ASSERT_NE(opt, nullptr);
        EXPECT_EQ(OPTUDPSize(*opt), 4096);
        EXPECT_TRUE(OPTDo(*opt));
    }
    // Compression makes the repeated owner names two bytes each.
    m.Compress = false;
    // The owner name of the three A records is 20 bytes on the wire. As two-byte pointers they
    // save 54 bytes together, which alone clears the margin of 40 below.
    size_t plain = m.Pack()->size();
    m.Compress = true;
    EXPECT_LT(m.Pack()->size() + 40, plain);
}

// The message header has room for only four rcode bits. 16 is 0x10, so the header carries 0 and
// the OPT record carries 1; without an OPT record packing must fail.
TEST(Msg, ExtendedRcodeTravelsInOPT) {
    Msg m = Reply(0);
    m.Rcode = 16;  // BADVERS
    EXPECT_TRUE(m.Pack().Err());
    m.SetEdns0(1232, false);
    auto wire = m.Pack();
    ASSERT_TRUE(wire);
    Msg back;
    ASSERT_FALSE(back.Unpack(*wire));
    EXPECT_EQ(back.Rcode, 16);
}

TEST(Msg, NamesWithEscapesRoundTrip) {
    // These are spelled just as WireToName writes them, since the comparison is on text: another
    // valid spelling of the same bytes would not match.
    const char* names[] = {"a\\.b.example.", "sp\\ ace.example.", "bin\\000\\255.example.", "."};
    for (const char* name : names) {
        auto wire = NameToWire(name);
        ASSERT_TRUE(wire) << name;
        EXPECT_EQ(*WireToName(*wire), name);
    }
    // In order: no name at all, an empty label in the middle, an empty first label, an escape
    // above 255, and a label of 64 bytes where 63 is the limit.
    std::vector<std::string> bad = {"", "a..b.", ".a.", "x\\256.", std::string(64, 'a').append(".")};
    for (const std::string& name : bad) EXPECT_FALSE(NameToWire(name)) << name;
    std::string longName;
    for (int i = 0; i < 51; i++) longName += "abcd.";
    EXPECT_FALSE(NameToWire(longName));  // 256 bytes with the root
    EXPECT_EQ(Fqdn("example.com"), "example.com.");
    EXPECT_EQ(Fqdn("example.com."), "example.com.");
    // The final dot is escaped, so it belongs to the label and does not end the name.
    EXPECT_FALSE(IsFqdn("a\\."));
}

// Hand-made messages that must be refused without reading out of bounds or looping.
TEST(Msg, HostileInputIsRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
    };
    const std::vector<uint8_t> hdr1q = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // The tail begins at offset 12, right after the header, and pointer values in the cases count
    // from the start of the message. An empty head selects the one-question header.
    auto with = [&](std::vector<uint8_t> tail, std::vector<uint8_t> head = {}) {
        std::vector<uint8_t> b = head.empty() ? hdr1q : head;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The forward pointer lands on a zero byte inside the message, a valid root name, so only the
    // rule that pointers go backwards can refuse it.
    const Case cases[] = {
        {"short header", {0, 1, 0}},
        {"pointer to itself", with({0xc0, 12, 0, 1, 0, 1})},
        {"pointer forward", with({0xc0, 20, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"pointer loop through two", with({1, 'a', 0xc0, 16, 0xc0, 12, 0, 1, 0, 1})},
        {"label past the end", with({9, 'a', 'b'})},
        {"reserved label kind", with({0x40, 0, 1, 0, 1})},
        {"huge counts", {0, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0}},
        {"A record with 3 bytes", with({0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 3, 1, 2, 3},
                                       {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
        {"rdlength past the end",
         with({0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 200, 1, 2}, {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        Msg m;
        EXPECT_TRUE(m.Unpack(c.wire)) << c.what;
    }
    // Labels chained backwards by pointers, each one valid, make a name over the length limit. The
    // chain sits in the data of a record of an unknown kind; a second record's name points at it.
    std::vector<uint8_t> chain = {0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    std::vector<uint8_t> data = {0};
    // The first record's fixed part is 11 bytes with its root name, so its data starts at 17 + 11
    // = 28, where the chain's terminating root byte sits.
    size_t dataAt = chain.size() + 11, prev = dataAt;
    for (int i = 0; i < 200; i++) {
        // Taken before the insert, so it is the offset of the link about to be added. Links are 4
        // bytes: the first, at 29, points to 28, the next, at 33, points to 29, and the last is at
        // 825. Followed from there, the name has 200 two-byte labels plus the root, 401 bytes
        // against a limit of 255.
        size_t here = dataAt + data.size();
        data.insert(data.end(), {1, 'x', uint8_t(0xc0 | prev >> 8), uint8_t(prev)});
        prev = here;
    }
    chain.insert(chain.end(),
                 {0, 0xff, 0, 0, 1, 0, 0, 0, 0, uint8_t(data.size() >> 8), uint8_t(data.size())});
    chain.insert(chain.end(), data.begin(), data.end());
    chain.insert(chain.end(),
                 {uint8_t(0xc0 | prev >> 8), uint8_t(prev), 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
    Msg m;
    EXPECT_TRUE(m.Unpack(chain));
    // The unknown record is kept because its data is not read as names; the error comes from the
    // second record's owner name.
    EXPECT_EQ(m.Answer.size(), 1u);
}

TEST(Msg, TruncatedDatagramKeepsWhatWasRead) {
    Msg big = Reply(40);
    big.Truncated = true;
    auto wire = big.Pack();
    ASSERT_TRUE(wire);
    // The uncompressed message is 30 + 40 * 28 = 1150 bytes, so the cut falls inside the tenth
    // answer and nine whole ones remain.
    std::vector<uint8_t> cut(wire->begin(), wire->begin() + 300);
    Msg m;
    EXPECT_TRUE(m.Unpack(cut));
    EXPECT_TRUE(m.Truncated);
    EXPECT_EQ(m.Question.size(), 1u);
    EXPECT_GT(m.Answer.size(), 5u);
    EXPECT_LT(m.Answer.size(), 40u);
}

TEST(Msg, TruncateFitsTheSize) {
    struct Case {
        int answers;
        bool edns;
        size_t size;
        bool truncated;
    };
    // 100 answers with OPT need 2841 bytes plain but 1641 compressed, so 2048 is enough without
    // dropping any. 200 answers need 3241 even compressed and must lose some.
    const Case cases[] = {
        {3, false, 512, false},    {100, false, 512, true}, {200, true, 2048, true},
        {100, true, 2048, false},  {100, false, 100, true},  // below 512 counts as 512
        {100, true, 65535, false},
    };
    for (const Case& c : cases) {
        Msg m = Reply(c.answers);
        if (c.edns) m.SetEdns0(4096, false);
        m.Truncate(c.size);
        auto wire = m.Pack();
        ASSERT_TRUE(wire);
        EXPECT_LE(wire->size(), std::max<size_t>(c.size, 512)) << c.answers << " " << c.size;
        EXPECT_EQ(m.Truncated, c.truncated) << c.answers << " " << c.size;
        EXPECT_EQ(m.IsEdns0() != nullptr, c.edns);
        if (c.truncated) {
            // A compressed answer is 16 bytes, so a larger gap would mean that one more record
            // could have stayed.
            EXPECT_GT(wire->size(), std::max<size_t>(c.size, 512) - 16);
        }
    }
}

TEST(Msg, SetReplyCopiesTheRequestsFacts) {
    Msg req;
    req.SetQuestion("q.example.", TypeAAAA);
    req.Question.push_back({"second.example.", TypeA, ClassINET});
    req.CheckingDisabled = true;
    Msg r;
    // Set before the call to show that SetRcode leaves flags it does not copy from the request as
    // they were.
    r.Authoritative = true;
    r.SetRcode(req, RcodeRefused);
    EXPECT_EQ(r.Id, req.Id);
    EXPECT_TRUE(r.Response && r.RecursionDesired && r.CheckingDisabled && r.Authoritative);
    EXPECT_EQ(r.Rcode, RcodeRefused);
    ASSERT_EQ(r.Question.size(), 1u);
    EXPECT_EQ(r.Question[0].Name, "q.example.");
    EXPECT_EQ(r.Question[0].String(), ";q.example.\tIN\t AAAA");
}

TEST(Texts, TypesClassesRcodes) {
    EXPECT_EQ(TypeToString(TypeHTTPS), "HTTPS");
    EXPECT_EQ(TypeToString(65280), "TYPE65280");
    EXPECT_TRUE(KnownRRType(65));
    // 255 is ANY, which can be asked for but has no record kind of its own.
    EXPECT_FALSE(KnownRRType(255));
    EXPECT_FALSE(KnownRRType(1000));
    EXPECT_EQ(ClassToString(1), "IN");
    EXPECT_EQ(RcodeToString(2), "SERVFAIL");
    EXPECT_EQ(RcodeToString(5), "REFUSED");
}

TEST(RecordData, SubnetOptionAndSVCB) {
    // 25 bits need four address bytes, and only the top bit of the last one counts, so 129 becomes
    // 128.
    EXPECT_EQ(NewSubnetOption(IP("192.0.2.129"), 25, 0).Data,
              (std::vector<uint8_t>{0, 1, 25, 0, 192, 0, 2, 128}));
    EXPECT_EQ(NewSubnetOption(IP("2001:db8::1"), 32, 0).Data.size(), 4u + 4u);
    RR opt;
    opt.Hdr = {".", TypeOPT, 512, 0};
    SetOPTOptions(opt, {NewSubnetOption(IP("10.1.2.3"), 32, 0), {10, {1, 2, 3, 4, 5, 6, 7, 8}}});
    auto opts = OPTOptions(opt);
    ASSERT_TRUE(opts);
    ASSERT_EQ(opts->size(), 2u);
    EXPECT_EQ((*opts)[0].Code, EDNS0SUBNET);
    // The second option still announces 8 bytes but now has 7.
    opt.Data.pop_back();
    EXPECT_FALSE(OPTOptions(opt));

    // priority 1, target ".", alpn h2,h3 and an ECH value.
    RR https{{"svc.example.", TypeHTTPS, ClassINET, 60},
             {0, 1, 0, 0, 1, 0, 6, 2, 'h', '2', 2, 'h', '3', 0, 5, 0, 2, 0xab, 0xcd}};
    // Parameter values are views into the data of https, so they are read before that data is
    // resized below.
    auto s = ParseSVCB(https);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Priority, 1);
    EXPECT_EQ(s->Target, ".");
    ASSERT_EQ(s->Params.size(), 2u);
    EXPECT_EQ(ParseALPN(s->Params[0].Value), (std::vector<std::string>{"h2", "h3"}));
    EXPECT_EQ(s->Params[1].Key, SVCBECHConfig);
    // Leaves one byte for the last parameter, whose length says two.
    https.Data.resize(https.Data.size() - 1);
    EXPECT_FALSE(ParseSVCB(https));
}

}  // namespace
}  // namespace core::dnsmsg
