// getConnections' answer read straight from its text against the general reader over the parsed
// value: where the text reader takes a text it must give the general reader's records, and every
// text it leaves goes to the general reader, which decides as before.

#include "app/core/connections_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/enum/errors.h"

namespace app::core {
namespace {

using models::TrackerInfo;

// An answer as the core writes it (its field order, escapes, null lists, a provider chain).
const std::string kCoreAnswer =
    R"({"downloadTotal":1536,"uploadTotal":512,"connections":[)"
    R"({"id":"5b0e1c1e-8f4a-4a43-9d55-0c7d3b1a2f10","metadata":{"network":"tcp","type":"HTTP Connect",)"
    R"("sourceIP":"127.0.0.1","destinationIP":"127.0.0.1","sourceGeoIP":null,"destinationGeoIP":["LAN"],)"
    R"("sourceIPASN":"","destinationIPASN":"","sourcePort":"40312","destinationPort":"8080","inboundIP":"127.0.0.1",)"
    R"("inboundPort":"7890","inboundName":"DEFAULT-MIXED","inboundUser":"","rematchName":"","host":"例え.jp",)"
    R"("dnsMode":"normal","uid":1000,"process":"curl","processPath":"/usr/bin/curl","specialProxy":"",)"
    R"("specialRules":"","remoteDestination":"127.0.0.1","dscp":0,"sniffHost":""},"upload":512,"download":1536,)"
    R"("start":"2026-12-20T14:55:01.123456789+01:00","chains":["DIRECT"],"providerChains":null,"rule":"Match",)"
    R"("rulePayload":""},)"
    R"({"id":"c0ffee00-0000-4000-8000-000000000002","metadata":{"network":"udp","type":"Socks5",)"
    R"("sourceIP":"::1","destinationIP":"203.0.113.7","sourceGeoIP":["CN","US"],"destinationGeoIP":null,)"
    R"("sourcePort":"5353","destinationPort":"443","host":"\u003cscript\u003e\u0026\u202e\ud83d\ude00\n",)"
    R"("dnsMode":"fake-ip","uid":0,"process":"","processPath":"C:\\Program Files\\x.exe","specialProxy":"G",)"
    R"("specialRules":"r","remoteDestination":""},"upload":-7,"download":0,"start":"1970-01-01T00:00:00Z",)"
    R"("chains":["B","G"],"providerChains":["p"],"rule":"DomainSuffix","rulePayload":"jp"}],"memory":1048576})";

// What the general route made of a text: the records when `failed` is false, otherwise the message
// of the exception that ended it.
struct General {
    bool failed = false;
    std::string error;
    std::vector<TrackerInfo> records;
};

// The path every answer took before: the parsed frame, then the records' JSON readers.
General ByTheGeneralReader(std::string_view text) {
    General g;
    try {
        // Parsing and record building share one try block, so `failed` covers a malformed text as
        // well as a well-formed one whose records are refused.
        const common::Json j = common::ParseJson(text);
        // A JSON null is passed as a null pointer, the form in which ConnectionsFromJson takes a
        // missing answer.
        g.records = ConnectionsFromJson(j.is_null() ? nullptr : &j);
    } catch (const std::exception& e) {
        g.failed = true;
        g.error = e.what();
    }
    return g;
}

// One entry with the required fields, `fields` after them and `metadata` as its metadata.
std::string Tracker(const std::string& fields, const std::string& metadata = "{}") {
    // Both arguments are pasted in unchecked, which lets the cases build malformed JSON. `fields`
    // therefore brings its own leading comma: ,"upload":5 gives
    // "rulePayload":"","upload":5,"metadata":{} and an empty one adds nothing.
    return R"({"connections":[{"id":"a","start":"2024-05-01T12:00:00Z","chains":[],"rule":"Match","rulePayload":"")" +
           fields + ",\"metadata\":" + metadata + "}]}";
}

// Runs each text through both routes. For a text marked plain the two must give equal records; for
// the others the test asks only that the text reader steps back, not what the general reader then
// decides.
TEST(ConnectionsReader, TakesThePlainFormAsTheGeneralReaderDoesAndLeavesTheRest) {
    // 204,800 bytes in a single string value.
    const std::string host(200 * 1024, 'h');
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += '[';
    // 100 lists opened and closed again, as the 300 of `deep` are below. Both are balanced, so
    // depth is the one thing that sets them apart from a plain unknown value. The answer, its list
    // and the entry add three levels around them, which makes 103 and 303.
    std::string shallow = deep.substr(0, 100) + std::string(100, ']');
    deep += std::string(300, ']');
    struct Case {
        const char* what;
        std::string text;
        bool plain;  // the text reader takes it
    } cases[] = {
        {"the core's own answer", kCoreAnswer, true},
        {"no connections", R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":1})", true},
        {"a null answer", "null", true},
        {"an answer that is no object", R"(["connections"])", true},
        {"connections that are no list", R"({"connections":{"id":"a"}})", true},
        {"entries that are no object are skipped", R"({"connections":[1,null,"x",[],true]})", true},
        {"optional fields missing or null", Tracker(R"(,"upload":null,"downloadSpeed":null)"), true},
        {"speeds", Tracker(R"(,"downloadSpeed":5,"uploadSpeed":-0)"), true},
        {"a 200 KB host", Tracker("", R"({"host":")" + host + "\"}"), true},
        {"escaped control bytes", Tracker(R"(,"x":"\u0000\u0001\b\f\t\r\/")"), true},
        {"unknown keys of any kind", Tracker(R"(,"x":{"y":[true,false,null,{"z":-1}]})"), true},
        {"nesting the text reader leaves", Tracker(",\"x\":" + shallow), false},
        {"nesting past the general reader's limit", Tracker(",\"x\":" + deep), false},
        {"a required field missing", R"({"connections":[{"id":"a","start":"2024-05-01T12:00:00Z","metadata":{},"chains":[],"rule":"Match"}]})", false},
        {"a required field null", R"({"connections":[{"id":null,"start":"2024-05-01T12:00:00Z","metadata":{},"chains":[],"rule":"Match","rulePayload":""}]})", false},
        {"a text where a number goes", Tracker(R"(,"upload":"5")"), false},
        {"a number where a text goes", Tracker("", R"({"host":5})"), false},
        {"a list of texts holding a number", Tracker("", R"({"sourceGeoIP":["a",1]})"), false},
        {"metadata that is no object", Tracker("", "[]"), false},
        {"metadata null", Tracker("", "null"), false},
        {"metadata fields null", Tracker("", R"({"host":null,"uid":null,"dnsMode":null,"sourceGeoIP":null})"), true},
        {"a bad start time", R"({"connections":[{"id":"a","start":"yesterday","metadata":{},"chains":[],"rule":"Match","rulePayload":""}]})", false},
        {"an unknown DNS mode", Tracker("", R"({"dnsMode":"odd"})"), false},
        {"a repeated metadata key", Tracker("", R"({"host":"a","host":"b"})"), false},
        {"a repeated key", Tracker(R"(,"upload":1,"upload":2)"), false},
        {"a repeated list", R"({"connections":[],"connections":null})", false},
        {"the largest plain integer", Tracker(R"(,"upload":999999999999999999)"), true},
        {"a 19-digit integer", Tracker(R"(,"upload":9223372036854775807)"), false},
        {"a 19-digit integer past 64 bits", Tracker(R"(,"upload":9999999999999999999)"), false},
        {"an integer past 64 bits", Tracker(R"(,"upload":99999999999999999999,"download":-99999999999999999999)"), false},
        {"a fraction", Tracker(R"(,"upload":1.9)"), false},
        {"an exponent past a double", Tracker(R"(,"upload":1e400)"), false},
        {"a leading zero", Tracker(R"(,"upload":01)"), false},
        {"a lone surrogate", Tracker(R"(,"x":"\ud83d")"), false},
        {"a low surrogate first", Tracker(R"(,"x":"\ude00\ud83d")"), false},
        {"a bad escape", Tracker(R"(,"x":"\q")"), false},
        {"invalid UTF-8", Tracker(",\"x\":\"\xff\""), false},
        {"an overlong UTF-8 form", Tracker(",\"x\":\"\xc0\xaf\""), false},
        {"an encoded surrogate", Tracker(",\"x\":\"\xed\xa0\x80\""), false},
        {"a raw control byte", Tracker(",\"x\":\"\x01\""), false},
        {"RTL and other scripts", Tracker("", "{\"host\":\"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\xe2\x80\x8f\xf0\x9f\x98\x80\"}"), true},
        {"a trailing comma", Tracker(R"(,"x":[1,])"), false},
        {"text after the value", kCoreAnswer + "x", false},
        {"white space around", " \n\t" + kCoreAnswer + "\r\n ", true},
        {"a literal cut short", Tracker(R"(,"x":tru)"), false},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since all cases share the same assertions.
        SCOPED_TRACE(c.what);
        const auto read = ReadConnectionsText(c.text);
        const General general = ByTheGeneralReader(c.text);
        // EXPECT rather than ASSERT, so a text taken against the table's word still has its
        // records compared below.
        EXPECT_EQ(read.has_value(), c.plain);
        // A text left to the general reader has no records to compare.
        if (!read) continue;
        // A text the fast route takes must not be one the general route fails on, or the app would
        // show records where an error is due. Being an ASSERT, it ends the test here, and later
        // cases do not run.
        ASSERT_FALSE(general.failed) << general.error;
        EXPECT_EQ(*read, general.records);
    }
}

// Agreement between the two routes would not reveal a mistake they share, so this test holds the
// text reader to values written out by hand.
TEST(ConnectionsReader, TheCoresAnswerGivesEveryField) {
    const auto read = ReadConnectionsText(kCoreAnswer);
    ASSERT_TRUE(read.has_value());
    // Has to stop the test when it fails, because both entries are indexed below.
    ASSERT_EQ(read->size(), 2u);
    const TrackerInfo& a = (*read)[0];
    EXPECT_EQ(a.id, "5b0e1c1e-8f4a-4a43-9d55-0c7d3b1a2f10");
    EXPECT_EQ(a.metadata.host, "例え.jp");
    EXPECT_EQ(a.metadata.uid, 1000);
    EXPECT_EQ(a.metadata.destinationGeoIP, models::StrList({"LAN"}));
    EXPECT_EQ(a.metadata.dnsMode, enums::DnsMode::normal);
    EXPECT_EQ(a.upload, 512);
    EXPECT_EQ(a.download, 1536);
    // Both sides go through the same parser, so this shows that the start text reaches it whole,
    // with its nine fraction digits and its offset, not that the parser is right.
    EXPECT_EQ(a.start, *models::DateTime::parse("2026-12-20T14:55:01.123456789+01:00"));
    EXPECT_EQ(a.chains, models::StrList({"DIRECT"}));
    const TrackerInfo& b = (*read)[1];
    EXPECT_EQ(b.metadata.host, "<script>&\xe2\x80\xae\xf0\x9f\x98\x80\n");
    // Each doubled backslash in the JSON text stands for one, and the C++ literal here doubles it
    // again.
    EXPECT_EQ(b.metadata.processPath, "C:\\Program Files\\x.exe");
    EXPECT_EQ(b.metadata.dnsMode, enums::DnsMode::fakeIp);
    EXPECT_EQ(b.metadata.sourceGeoIP, models::StrList({"CN", "US"}));
    // Negative counts are kept as they come, not clamped to 0.
    EXPECT_EQ(b.upload, -7);
    EXPECT_EQ(b.rulePayload, "jp");
}

// Every cut of an answer is malformed: the text reader never takes one.
TEST(ConnectionsReader, ATruncatedAnswerIsLeftToTheGeneralReader) {
    // Starts with the empty text and stops one byte short of the whole. The brace that closes the
    // answer is its last byte, so no cut is complete; some cuts fall inside an escape or a
    // multi-byte character.
    for (std::size_t n = 0; n < kCoreAnswer.size(); ++n) {
        const std::string cut = kCoreAnswer.substr(0, n);
        ASSERT_FALSE(ReadConnectionsText(cut).has_value()) << cut;
        // The general route must fail too, so that a cut answer ends in an error and not in a
        // shorter list of connections.
        ASSERT_TRUE(ByTheGeneralReader(cut).failed) << cut;
    }
}

}  // namespace
}  // namespace app::core
