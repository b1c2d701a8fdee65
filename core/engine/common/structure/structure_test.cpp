/*
 * Checks the structure decoder by turning short YAML texts into registered records and comparing
 * the resulting fields and the exact error text. A table of rows runs through one parameterised
 * test with weak typing on: Doc parses the text, a decoder fills a record that already holds one
 * default, and the row's own check, if it has one, reads the fields. Separate tests cover
 * embedded, squashed and leftover keys, strict typing, constants read from text, type names and
 * refused destinations.
 */
#include "core/engine/common/structure/structure.h"

#include <functional>

#include "core/engine/constant/dns.h"
#include "core/engine/constant/tun.h"

#include <gtest/gtest.h>

namespace core::structure {
namespace {

// A text-parsable type: "a.b.c.d/n".
struct Prefix {
    std::string text;
    // The member form of the text hook. It assigns text only after the slash has been found, so a
    // refused value leaves the object as it was.
    Error UnmarshalText(const std::string& s) {
        if (s.find('/') == std::string::npos) return errors::New("no slash in " + s);
        text = s;
        return Error();
    }
};

struct Level {
    // Starts at -1 so that 0, the value for "debug", can be told from a field that was never
    // decoded.
    int value = -1;
};
// The free-function form of the text hook, for a type without such a member. It sits in the same
// namespace as Level, where argument-dependent lookup finds it.
Result<void> UnmarshalText(Level& l, const std::string& s) {
    if (s == "debug") {
        l.value = 0;
        return {};
    }
    return errors::New("unknown level");
}

struct BasicOption {
    std::string DialerProxy;
    std::string Interface;
};
ZV_RECORD(BasicOption, ZV_FIELD(DialerProxy, "proxy:dialer-proxy,omitempty")
                           ZV_FIELD(Interface, "proxy:interface-name,omitempty"))

struct WsOptions {
    std::string Path;
    std::map<std::string, std::string> Headers;
};
ZV_RECORD(WsOptions, ZV_FIELD(Path, "proxy:path,omitempty") ZV_FIELD(Headers, "proxy:headers,omitempty"))

struct Socks5Option : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    bool UDP = false;
    bool SkipCertVerify = false;
    std::vector<std::string> ALPN;
    // Narrower than the integers the rows feed it, which shows the difference between wrapping a
    // number and range-checking a text.
    std::uint16_t Port16 = 0;
    std::int8_t Small = 0;
    std::string Text;
    std::vector<std::uint8_t> Bytes;
    std::optional<WsOptions> WsOpts;
    std::optional<Prefix> Pfx;
    std::vector<Prefix> Pfxs;
    Level LogLevel;
    std::vector<int> Ints;
    yaml::Value Any;
    double Real = 0;
    float Real32 = 0;
    std::uint64_t Big = 0;
    // The tag "-" takes this field out of decoding, so its initial text must survive even when the
    // document has a key named "-" or "Skipped".
    std::string Skipped = "untouched";
    // Registered as unexported: the key "hidden" matches its tag, yet the value must stay.
    std::string Hidden = "hidden";
    int AlterId = 0;
};
ZV_RECORD(Socks5Option,
          ZV_EMBED(BasicOption) ZV_FIELD(Name, "proxy:name group:name") ZV_FIELD(Server, "proxy:server")
              ZV_FIELD(Port, "proxy:port") ZV_FIELD(UDP, "proxy:udp,omitempty") ZV_FIELD(
                  SkipCertVerify, "proxy:skip-cert-verify,omitempty") ZV_FIELD(ALPN, "proxy:alpn,omitempty")
                  ZV_FIELD(Port16, "proxy:port16,omitempty") ZV_FIELD(Small, "proxy:small,omitempty")
                      ZV_FIELD(Text, "proxy:text,omitempty") ZV_FIELD(Bytes, "proxy:bytes,omitempty")
                          ZV_FIELD(WsOpts, "proxy:ws-opts,omitempty") ZV_FIELD(Pfx, "proxy:prefix,omitempty")
                              ZV_FIELD(Pfxs, "proxy:prefixes,omitempty") ZV_FIELD(LogLevel,
                                                                                  "proxy:log-level,omitempty")
                                  ZV_FIELD(Ints, "proxy:ints,omitempty") ZV_FIELD(Any, "proxy:any,omitempty")
                                      ZV_FIELD(Real, "proxy:real,omitempty")
                                          ZV_FIELD(Real32, "proxy:real32,omitempty")
                                              ZV_FIELD(Big, "proxy:big,omitempty")
                                                  ZV_FIELD(Skipped, "proxy:-")
                                                      ZV_UNEXPORTED(Hidden, "proxy:hidden,omitempty")
                                                          ZV_FIELD(AlterId, "proxy:alterId,omitempty"))

yaml::Value Doc(std::string_view text) {
    // A text that does not parse fails the test here but still yields an empty value, so the
    // caller goes on without dereferencing a failed result.
    auto v = yaml::Parse(text);
    EXPECT_TRUE(v.Ok()) << v.Err().Message();
    return v.Ok() ? *v : yaml::Value();
}

// Supplies the three keys of Socks5Option whose tags lack "omitempty". Without them each error
// would also carry the "unset fields" part.
constexpr const char* kBase = "name: n\nserver: s\nport: 1\n";

struct Case {
    const char* label;
    std::string doc;
    const char* err;  // empty for success
    // May stay null when the error text is all that a row has to prove.
    std::function<void(const Socks5Option&)> check = nullptr;
    // False passes a null normaliser, so "skip_cert_verify" no longer matches "skip-cert-verify",
    // while a key that differs only in case still does.
    bool normalizer = true;
};

class DecodeCases : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeCases, AcceptsConvertsAndReports) {
    const Case& c = GetParam();
    Decoder d = NewDecoder({"proxy", true, c.normalizer ? &DefaultKeyNormalizer : nullptr});
    Socks5Option opt;
    // Filled before decoding so that rows can tell a kept default from an overwritten one, and a
    // merged header map from a replaced one.
    opt.WsOpts = WsOptions{"/default", {{"Keep", "me"}}};
    Error err = d.Decode(Doc(c.doc), &opt);
    // Compares the whole message. Several failures arrive as one text, joined by a comma without a
    // space, so their order matters too.
    EXPECT_EQ(err.Message(), c.err);
    // Runs after a failed decode as well, because some rows check which fields were still filled.
    if (c.check) c.check(opt);
}

std::string With(const char* extra) { return std::string(kBase) + extra; }

// Text numbers follow their base prefix: '0x1BB' is 256 + 176 + 11 = 443, and '0o673' is 384 + 56
// + 3 = 443. Text and real numbers also differ in how they fail: a port of 2.9 is cut to 2,
// whereas the text '4.43e2' is refused as an integer.
const Case kCases[] = {
    {"unset fields sorted at the root", "name: n\nudp: maybe\n",
     "'udp' expected type 'bool', got unconvertible type 'string','' has unset fields: port, server"},
    {"optional key absent keeps default", kBase, "",
     [](const Socks5Option& o) { EXPECT_EQ(o.WsOpts->Path, "/default"); }},
    {"null value keeps default and is not missing", "name: n\nserver: ~\nport: 1\nws-opts:\n", "",
     [](const Socks5Option& o) { EXPECT_EQ(o.WsOpts->Path, "/default"); }},
    {"normalised and folded keys", "Name: n\nSERVER: s\nport: 1\nskip_cert_verify: true\n", "",
     [](const Socks5Option& o) { EXPECT_TRUE(o.SkipCertVerify); }},
    {"upper case with underscores", With("SKIP_CERT_VERIFY: true\n"), "",
     [](const Socks5Option& o) { EXPECT_TRUE(o.SkipCertVerify); }},
    {"no normaliser: case only", With("skip_cert_verify: true\nSkip-Cert-Verify: false\n"), "",
     [](const Socks5Option& o) { EXPECT_FALSE(o.SkipCertVerify); }, false},
    {"exact key wins", "name: n\nNAME: other\nserver: s\nport: 1\n", "",
     [](const Socks5Option& o) { EXPECT_EQ(o.Name, "n"); }},
    {"the first of two folded keys", With("Skip_Cert_Verify: true\nSKIP-CERT-VERIFY: false\n"), "",
     [](const Socks5Option& o) { EXPECT_TRUE(o.SkipCertVerify); }},
    {"a key outside ASCII folds by Unicode", With("\xc5\xbfkip-cert-verify: true\n"), "",
     [](const Socks5Option& o) { EXPECT_TRUE(o.SkipCertVerify); }},
    {"text true is not a bool", With("udp: 'true'\n"),
     "'udp' expected type 'bool', got unconvertible type 'string'"},
    {"integers are bools", With("udp: 1\nskip-cert-verify: 0\n"), "",
     [](const Socks5Option& o) { EXPECT_TRUE(o.UDP); }},
    {"hex text port", "name: n\nserver: s\nport: '0x1BB'\n", "",
     [](const Socks5Option& o) { EXPECT_EQ(o.Port, 443); }},
    {"octal text port", "name: n\nserver: s\nport: '0o673'\n", "",
     [](const Socks5Option& o) { EXPECT_EQ(o.Port, 443); }},
    {"decimal text port", "name: n\nserver: s\nport: '443'\n", "",
     [](const Socks5Option& o) { EXPECT_EQ(o.Port, 443); }},
    {"underscore after a base prefix", "name: n\nserver: s\nport: '0x_1_BB'\n", "",
     [](const Socks5Option& o) { EXPECT_EQ(o.Port, 443); }},
    {"text port with a blank", "name: n\nserver: s\nport: '443 '\n",
     "cannot parse 'port' as int: strconv.ParseInt: parsing \"443 \": invalid syntax"},
    {"exponent text port", "name: n\nserver: s\nport: '4.43e2'\n",
     "cannot parse 'port' as int: strconv.ParseInt: parsing \"4.43e2\": invalid syntax"},
    {"wide values keep low bits", With("port16: 70000\nsmall: 300\n"), "",
     [](const Socks5Option& o) {
         // 70000 - 65536 = 4464: a number that is too wide keeps its low 16 bits without an error,
         // while the text '70000' is reported as out of range.
         EXPECT_EQ(o.Port16, 4464);
         // 300 - 256 = 44, which fits the signed eight-bit field.
         EXPECT_EQ(o.Small, 44);
     }},
    {"negative into unsigned", With("port16: -1\nbig: -1\n"), "",
     [](const Socks5Option& o) {
         // -1 wraps to the largest value of the field's own width, 65535 here and the 64-bit
         // maximum below.
         EXPECT_EQ(o.Port16, 65535);
         EXPECT_EQ(o.Big, UINT64_MAX);
     }},
    {"real truncates", "name: n\nserver: s\nport: 2.9\n", "",
     [](const Socks5Option& o) { EXPECT_EQ(o.Port, 2); }},
    {"text range checked", With("port16: '70000'\n"),
     "cannot parse 'port16' as int: strconv.ParseUint: parsing \"70000\": value out of range"},
    {"real to text", With("text: 1.5\n"), "", [](const Socks5Option& o) { EXPECT_EQ(o.Text, "1.5E+00"); }},
    {"more reals to text", With("real: 1\ntext: 100.0\n"), "",
     [](const Socks5Option& o) {
         // Reals become text in exponent form with the fewest digits needed and at least two
         // exponent digits, so 100.0 gives "1E+02" and not "100".
         EXPECT_EQ(o.Text, "1E+02");
         EXPECT_EQ(o.Real, 1.0);
     }},
    {"integer to text", With("text: 8080\n"), "", [](const Socks5Option& o) { EXPECT_EQ(o.Text, "8080"); }},
    {"real forms", With("alpn: [0.1, -2.25, 1.0e+300, .inf, -.inf, .nan]\n"), "",
     [](const Socks5Option& o) {
         // The list covers a negative exponent, a sign, a three-digit exponent and the three
         // special values, which have spellings of their own.
         EXPECT_EQ(o.ALPN, (std::vector<std::string>{"1E-01", "-2.25E+00", "1E+300", "+Inf", "-Inf", "NaN"}));
     }},
    {"bool to text fails", With("text: true\n"),
     "'text' expected type 'string', got unconvertible type 'bool'"},
    {"text to real", With("real: '2.5'\nreal32: '0.1'\n"), "",
     [](const Socks5Option& o) {
         EXPECT_EQ(o.Real, 2.5);
         // The expected value has to be a float literal: 0.1 as a double is a different number and
         // would not compare equal.
         EXPECT_EQ(o.Real32, 0.1f);
     }},
    {"bad text to real", With("real: x\n"),
     "cannot parse 'real' as int: strconv.ParseFloat: parsing \"x\": invalid syntax"},
    {"text for a list", With("alpn: h2\n"), "'alpn' is not a slice"},
    {"base64 bytes", With("bytes: AQID\n"), "",
     [](const Socks5Option& o) {
         // A text for a byte vector is read as base64, four characters giving three bytes. The
         // list form in the next row is converted element by element.
         EXPECT_EQ(o.Bytes, (std::vector<std::uint8_t>{1, 2, 3}));
     }},
    {"list bytes", With("bytes: [1, 2, 3]\n"), "",
     [](const Socks5Option& o) {
         EXPECT_EQ(o.Bytes, (std::vector<std::uint8_t>{1, 2, 3}));
     }},
    {"bad base64", With("bytes: 'A*'\n"),
     "try decode 'bytes' by base64 error: illegal base64 data at input byte 1"},
    {"null list element is zero", With("ints: [1, ~, 3]\n"), "",
     [](const Socks5Option& o) {
         // The null becomes 0 and keeps its place, so later elements do not shift. With weak
         // typing off the same null is an error.
         EXPECT_EQ(o.Ints, (std::vector<int>{1, 0, 3}));
     }},
    {"list stops at first failure", With("ints: [1, x, y]\nalpn: [a]\n"),
     "cannot parse 'ints[1]' as int: strconv.ParseInt: parsing \"x\": invalid syntax",
     [](const Socks5Option& o) {
         // The 1 before the bad element is not kept: a list reaches the field only when it decodes
         // completely. The error names index 1 alone, so "y" was never tried.
         EXPECT_TRUE(o.Ints.empty());
         // A failure in one field does not stop the others.
         EXPECT_EQ(o.ALPN, std::vector<std::string>{"a"});
     }},
    {"null map entry", With("ws-opts:\n  headers: {Host: ~, A: b}\n"), "filed ws-opts.headers[Host] invalid",
     [](const Socks5Option& o) {
         // Only the null entry is refused; its neighbour in the same mapping is still stored.
         EXPECT_EQ(o.WsOpts->Headers.at("A"), "b");
         // Decoded entries are added to the map already in the record, so the header set before
         // decoding remains.
         EXPECT_EQ(o.WsOpts->Headers.at("Keep"), "me");
     }},
    {"text for a record", With("ws-opts: text\n"), "'ws-opts' expected a map, got 'string'"},
    {"text route", With("prefix: 1.2.3.0/24\nprefixes: [a/1, b/2]\nlog-level: debug\n"), "",
     [](const Socks5Option& o) {
         // The text hook also works through an optional, and in the next check through the
         // elements of a vector.
         EXPECT_EQ(o.Pfx->text, "1.2.3.0/24");
         EXPECT_EQ(o.Pfxs.size(), 2u);
         EXPECT_EQ(o.LogLevel.value, 0);
     }},
    {"text route failure", With("prefix: nope\n"),
     "cannot parse 'prefix' as core::structure::(anonymous namespace)::Prefix: no slash in nope"},
    {"text route steps aside", With("prefix: true\n"), "'prefix' expected a map, got 'bool'"},
    {"numbers reach the text route as text", With("prefixes: [1.5]\n"),
     "cannot parse 'prefixes[0]' as core::structure::(anonymous namespace)::Prefix: no slash in 1.5E+00"},
    {"embedded keys share the mapping", With("dialer-proxy: d\n"), "",
     [](const Socks5Option& o) { EXPECT_EQ(o.DialerProxy, "d"); }},
    {"any value kept as is", With("any: {a: [1, 2]}\n"), "",
     [](const Socks5Option& o) { EXPECT_EQ(o.Any.Find("a")->Size(), 2u); }},
    {"unknown keys ignored, dash and unexported skipped", With("bogus: 1\n'-': x\nSkipped: y\nhidden: z\n"),
     "",
     [](const Socks5Option& o) {
         // "Skipped" is the member's name, not a tag, so that key counts as unknown.
         EXPECT_EQ(o.Skipped, "untouched");
         EXPECT_EQ(o.Hidden, "hidden");
     }},
    {"camel-case key", With("alterId: 4\n"), "", [](const Socks5Option& o) { EXPECT_EQ(o.AlterId, 4); }},
    {"percent signs stay verbatim", "name: n\nserver: s\nport: '%d%s'\nudp: '%v'\n",
     "cannot parse 'port' as int: strconv.ParseInt: parsing \"%d%s\": invalid syntax,'udp' expected type "
     "'bool', got "
     "unconvertible type 'string'"},
    {"big unsigned", With("big: 18446744073709551615\n"), "",
     [](const Socks5Option& o) { EXPECT_EQ(o.Big, UINT64_MAX); }},
};

INSTANTIATE_TEST_SUITE_P(Structure, DecodeCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Names come from the position because the labels contain blanks and
                             // punctuation, which test names may not. The first row is "case0"; a
                             // row inserted in the middle renumbers those after it.
                             return "case" + std::to_string(info.index);
                         });

struct ListenerBase {
    std::string Name;
    // A default that stays when the optional key is absent.
    std::string Listen = "0.0.0.0";
};
ZV_RECORD(ListenerBase, ZV_FIELD(Name, "inbound:name") ZV_FIELD(Listen, "inbound:listen,omitempty"))

struct Squashed {
    std::string Extra;
};
ZV_RECORD(Squashed, ZV_FIELD(Extra, "inbound:extra"))

struct HttpListener : ListenerBase {
    int Port = 0;
    // With "squash" the members are read from the parent's own mapping, so the document says
    // "extra" and not "flat: {extra: ...}".
    Squashed Flat;
    int NotARecord = 0;
    std::map<std::string, yaml::Value> Rest;
};
ZV_RECORD(HttpListener, ZV_EMBED(ListenerBase) ZV_FIELD(Port, "inbound:port")
                            ZV_FIELD(Flat, "inbound:flat,squash") ZV_FIELD(Rest, "inbound:,remain"))

struct BadSquash {
    // An int has no members to spread into the parent, so the decoder must refuse the tag.
    int NotARecord = 0;
};
ZV_RECORD(BadSquash, ZV_FIELD(NotARecord, "inbound:x,squash"))

TEST(Structure, EmbeddedSquashAndRemain) {
    Decoder d = NewDecoder({"inbound", true, &DefaultKeyNormalizer});
    HttpListener l;
    // Both missing keys belong to nested parts, "extra" to the squashed record and "name" to the
    // base, yet they are reported together, sorted, under the root's empty path.
    EXPECT_EQ(d.Decode(Doc("port: 80\nlisten: '::'\n"), &l).Message(), "'' has unset fields: extra, name");
    // Port is filled although the decode as a whole reports an error.
    EXPECT_EQ(l.Port, 80);
    EXPECT_EQ(l.Listen, "::");
    HttpListener full;
    EXPECT_TRUE(d.Decode(Doc("name: in\nport: 80\nextra: e\nleft: 1\nover: x\n"), &full).IsNil());
    EXPECT_EQ(full.Flat.Extra, "e");
    // Of the five keys, name, port and extra are claimed by fields, which leaves "left" and
    // "over".
    EXPECT_EQ(full.Rest.size(), 2u);
    EXPECT_EQ(full.Rest.at("left").AsInt(), 1);
    BadSquash b;
    EXPECT_EQ(d.Decode(Doc("x: 1"), &b).Message(), "NotARecord: unsupported type for squash: int");
}

TEST(Structure, WeakTypingOff) {
    Decoder d = NewDecoder({"proxy", false, nullptr});
    Socks5Option o;
    // The messages follow the order in which the fields are registered, not that of the document,
    // where ints comes before text and port16. An integer for a uint16 field is refused here as
    // well.
    EXPECT_EQ(
        d.Decode(Doc(With("udp: 1\nints: [1, ~]\ntext: 5\nport16: 7\n")), &o).Message(),
        "'udp' expected type 'bool', got unconvertible type 'int','port16' expected type 'uint16', got "
        "unconvertible type 'int','text' expected type 'string', got unconvertible type 'int','ints[1]' can "
        "not be null");
    // A plain int from an integer needs no weak conversion, so it works in strict mode.
    EXPECT_EQ(o.Port, 1);
}

struct TunOption {
    constant::TUNStack Stack = constant::TUNStack{};
    constant::DNSMode Mode = constant::DNSMode::Normal;
    std::vector<constant::DNSMode> Modes;
};
ZV_RECORD(TunOption, ZV_FIELD(Stack, "inbound:stack,omitempty") ZV_FIELD(Mode, "inbound:mode,omitempty")
                         ZV_FIELD(Modes, "inbound:modes,omitempty"))

TEST(Structure, KindsReadThroughTheirText) {
    Decoder d = NewDecoder({"inbound", true, &DefaultKeyNormalizer});
    TunOption t;
    // "Fake-IP" is accepted in mixed case, and the list shows that each element takes the text
    // route too.
    EXPECT_TRUE(d.Decode(Doc("mode: Fake-IP\nmodes: [redir-host, normal]\n"), &t).IsNil());
    EXPECT_EQ(t.Mode, constant::DNSMode::FakeIP);
    EXPECT_EQ(t.Modes,
              (std::vector<constant::DNSMode>{constant::DNSMode::RedirHost, constant::DNSMode::Normal}));
    TunOption bad;
    // A bool never reaches the text hook and gives the general type error, while "fast" reaches it
    // and brings back the hook's own message.
    Error err = d.Decode(Doc("mode: fast\nstack: true\n"), &bad);
    EXPECT_EQ(
        err.Message(),
        "'stack' expected type 'core::constant::TUNStack', got unconvertible type 'bool',cannot parse 'mode' "
        "as core::constant::DNSMode: invalid mode");
}

TEST(Structure, TypeNamesAndUnsupportedKinds) {
    using Nested = std::vector<std::map<std::string, std::optional<int>>>;
    // A vector is written as "[]" and an optional as "*", the notation that error messages use.
    EXPECT_EQ(detail::TypeName<Nested>(), "[]map[string]*int");
    EXPECT_EQ(detail::TypeName<Socks5Option>(), "Socks5Option");
    Decoder d = NewDecoder({"proxy", true, nullptr});
    std::array<int, 2> arr{};
    // The array is refused for its kind, although the document has just as many elements.
    EXPECT_EQ(d.Decode(Doc("[1, 2]"), &arr).Message(), "type array not support");
    // Only a pointer is a destination; anything else is refused untouched.
    Socks5Option byValue;
    EXPECT_EQ(d.Decode(Doc(kBase), byValue).Message(), "decode must recive a ptr struct");
    EXPECT_EQ(byValue.Name, "");
    KeyReplacer r(std::vector<std::pair<std::string, std::string>>{{"ab", "x"}, {"a", "y"}});
    // At index 0 "ab" does not match, so "a" gives "y"; at index 1 "ab" matches and gives "x"; "_"
    // is copied, and the last "a" gives "y".
    EXPECT_EQ(r.Replace("aab_a"), "yx_y");
}

}  // namespace
}  // namespace core::structure
