/*
 * Checks the value model from text to tree and back: scalar resolution, mappings, aliases, limits,
 * JSON and emitted text. Several tests give one document to two readers and compare the trees node
 * by node with SameTree or Alike, because operator== leaves out marks, tags and quoting. Documents
 * written out by hand fix the known borders, while mutated and generated ones cover combinations
 * and sizes that nobody would type. Where a reader may decline a document, the tests also fix
 * which ones it has to take.
 */
#include "core/engine/common/yaml/yaml.h"

#include "core/engine/common/yaml/node.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace core::yaml {
namespace {

// A failed parse is recorded with its message and gives null, so the calling test runs on. On that
// null, Find gives nullptr.
Value MustParse(std::string_view text, const ParseOptions& options = {}) {
    auto r = Parse(text, options);
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
    return r.Ok() ? *r : Value();
}

TEST(YamlScalars, ResolveLikeAGoDecoder) {
    struct Case {
        const char* text;
        Kind kind;
        double number;  // payload of numbers and booleans
    };
    // Near neighbours mark the borders between kinds: "0o17" is an integer but "0x" a text, "1e3"
    // a real but "1e400" a text, and "inf" without its dot is no special word.
    const Case cases[] = {
        {"~", Kind::kNull, 0},           {"null", Kind::kNull, 0},
        {"NULL", Kind::kNull, 0},        {"", Kind::kNull, 0},
        {"true", Kind::kBool, 1},        {"True", Kind::kBool, 1},
        {"FALSE", Kind::kBool, 0},       {"yes", Kind::kString, 0},
        {"on", Kind::kString, 0},        {"tRue", Kind::kString, 0},
        {"42", Kind::kInt, 42},          {"-17", Kind::kInt, -17},
        {"+5", Kind::kInt, 5},           {"0x1F", Kind::kInt, 31},
        {"-0x10", Kind::kInt, -16},      {"0o17", Kind::kInt, 15},
        {"0b101", Kind::kInt, 5},        {"-0b11", Kind::kInt, -3},
        {"0777", Kind::kInt, 511},       {"1_000", Kind::kInt, 1000},
        {"080", Kind::kFloat, 80},       {"1.0", Kind::kFloat, 1},
        {"-2.5e3", Kind::kFloat, -2500}, {".5", Kind::kFloat, 0.5},
        {"1e3", Kind::kFloat, 1000},     {"1e400", Kind::kString, 0},
        {"12:30", Kind::kString, 0},     {"2001-12-14", Kind::kString, 0},
        {"0x", Kind::kString, 0},        {"1.2.3", Kind::kString, 0},
        {"inf", Kind::kString, 0},       {"18446744073709551615", Kind::kUint, 18446744073709551615.0},
    };
    for (const Case& c : cases) {
        Value doc = MustParse(std::string("v: ") + c.text);
        const Value* v = doc.Find("v");
        // Fatal, since the lines below dereference v.
        ASSERT_NE(v, nullptr) << c.text;
        EXPECT_EQ(v->GetKind(), c.kind) << c.text << " is " << KindName(v->GetKind());
        if (c.kind != Kind::kNull) {
            EXPECT_EQ(v->Text(), c.text);
        }
        switch (c.kind) {
            case Kind::kBool:
                EXPECT_EQ(v->AsBool(), c.number != 0) << c.text;
                break;
            case Kind::kInt:
                EXPECT_EQ(v->AsInt(), static_cast<std::int64_t>(c.number)) << c.text;
                break;
            case Kind::kUint:
                // Compared with the constant and not with c.number: a double cannot hold 2^64 - 1,
                // the literal in the table rounds to 2^64, and casting that back would not fit.
                EXPECT_EQ(v->AsUint(), UINT64_MAX) << c.text;
                break;
            case Kind::kFloat:
                EXPECT_EQ(v->AsFloat(), c.number) << c.text;
                break;
            default:
                break;
        }
    }
    Value specials = MustParse("[.inf, -.Inf, .NaN, +.INF]");
    EXPECT_TRUE(std::isinf(specials.AsSequence()[0].AsFloat()));
    // The sign is what matters here: an infinity that lost its minus would still pass isinf.
    EXPECT_LT(specials.AsSequence()[1].AsFloat(), 0);
    EXPECT_TRUE(std::isnan(specials.AsSequence()[2].AsFloat()));
    EXPECT_TRUE(std::isinf(specials.AsSequence()[3].AsFloat()));
}

TEST(YamlScalars, QuotedAndTaggedScalars) {
    Value doc = MustParse(
        "a: '080'\nb: \"true\"\nc: \"\"\nd: |\n  x\ne: !!str 123\nf: !!float 1\ng: !custom 5\nh: !!int "
        "0x10\n");
    // Written plain, these would be a real, a boolean and a null. Quotes and the block literal
    // keep them texts, and both styles report Quoted.
    for (const char* key : {"a", "b", "c", "d"}) {
        EXPECT_TRUE(doc.Find(key)->IsString()) << key;
        EXPECT_TRUE(doc.Find(key)->Quoted()) << key;
    }
    EXPECT_EQ(doc.Find("a")->AsString(), "080");
    EXPECT_EQ(doc.Find("c")->AsString(), "");
    EXPECT_EQ(doc.Find("d")->AsString(), "x\n");
    // A tag overrides what the plain text would resolve to: 123 becomes a text and, below, 1
    // becomes a real. A local tag such as !custom leaves 5 a text.
    EXPECT_TRUE(doc.Find("e")->IsString());
    EXPECT_EQ(doc.Find("e")->Tag(), "tag:yaml.org,2002:str");
    EXPECT_TRUE(doc.Find("f")->IsFloat());
    EXPECT_EQ(doc.Find("f")->AsFloat(), 1.0);
    EXPECT_TRUE(doc.Find("g")->IsString());
    EXPECT_EQ(doc.Find("h")->AsInt(), 16);
    // The message names the kind the text resolved to by itself, !!str for abc and !!int for 1,
    // next to the one the tag asked for.
    EXPECT_EQ(Parse("x: !!int abc").Err().Message(), "yaml: line 1: cannot decode !!str `abc` as a !!int");
    EXPECT_EQ(Parse("x: !!bool 1").Err().Message(), "yaml: line 1: cannot decode !!int `1` as a !!bool");
}

// Two trees alike down to marks, quoting, tags and texts; an empty value's mark only when asked.
void SameTree(const Value& a, const Value& b, const std::string& at, bool nullMarks) {
    // The fatal checks leave only the current call, so callers further up go on with the next
    // child. They stop the descent where kinds or sizes differ, which keeps the indexing below
    // within both trees.
    ASSERT_EQ(a.GetKind(), b.GetKind()) << at;
    EXPECT_EQ(a.Text(), b.Text()) << at;
    EXPECT_EQ(a.Quoted(), b.Quoted()) << at;
    EXPECT_EQ(a.Tag(), b.Tag()) << at;
    if (nullMarks || !a.IsNull()) {
        EXPECT_EQ(a.GetMark().line, b.GetMark().line) << at;
        EXPECT_EQ(a.GetMark().column, b.GetMark().column) << at;
    }
    ASSERT_EQ(a.Size(), b.Size()) << at;
    if (a.IsSequence()) {
        for (std::size_t i = 0; i < a.Size(); ++i) {
            SameTree(a.AsSequence()[i], b.AsSequence()[i], at + "[" + std::to_string(i) + "]", nullMarks);
        }
    } else if (a.IsMapping()) {
        for (std::size_t i = 0; i < a.Size(); ++i) {
            // The path grows with each level, for example "doc.proxies[0].name", so that a failure
            // names the node and not only the document.
            const std::string key = at + "." + a.AsMapping()[i].key.Text();
            SameTree(a.AsMapping()[i].key, b.AsMapping()[i].key, key + "(key)", nullMarks);
            SameTree(a.AsMapping()[i].value, b.AsMapping()[i].value, key, nullMarks);
        }
    }
}

// Parse reads documents through libyaml and falls back on yaml-cpp only where libyaml refuses
// one; both readers must build the same tree, down to marks, quoting, tags and the texts. Only an
// empty value's place differs: libyaml puts it after its key, yaml-cpp at the next token.
TEST(YamlParse, FastReaderBuildsWhatYamlCppBuilds) {
    // Each document brings in a feature the readers could treat differently: block and folded
    // texts, comments, anchors redefined after use, merge keys, tags, directives, several
    // documents, CRLF line ends, a byte order mark and non-ASCII text.
    const char* docs[] = {
        "",
        "# only a comment\n",
        "plain\n",
        "a: 1\nb: [x, 'y', \"z\\tq\", {k: v, n: ~}]\nc:\n  - - deep\n    - null\n  -\n  - ''\n",
        "proxies:\n  - {name: \"node 1\", server: 127.0.0.1, port: 10001, type: ss, udp: true}\n"
        "  - name: n2\n    type: http\n    password: p\n",
        "multi: this is\n  folded over\n  three lines\nlit: |\n  keep\n   this\nfold: >-\n  a\n  b\n",
        "k: v # comment\n\"quoted key\": 'it''s'\n? complex\n: value\nempty:\nlast: 0x1F\n",
        "base: &b {x: 1, y: [2, 3]}\nuse: *b\nmerged:\n  <<: *b\n  y: 4\nagain: &b 5\nlater: *b\n",
        "tagged: !!str 42\nint: !!int \"7\"\nlocal: !thing {a: b}\nbin: !!binary aGk=\nseq: !!seq [1]\n",
        "---\nfirst: 1\n...\n---\nsecond: 2\n",
        "%YAML 1.1\n---\nk: v\n",
        "a: b\r\nc: d\r\n",
        "\xef\xbb\xbfbom: \"\xc3\xa9t\xc3\xa9\"\nutf: \xe2\x82\xac\n",
        "- [a, [b, [c]]]\n- {a: {b: {c: d}}}\n- !!null ''\n- \"\"\n- Null\n",
        "url: http://127.0.0.1:1/x?a=b#frag\nrule: DOMAIN-SUFFIX,a.com,g 1\nport: 10:20\n",
    };
    for (const char* doc : docs) {
        auto fast = Parse(doc);
        auto slow = detail::ParseWithYamlCpp(doc, {});
        ASSERT_TRUE(fast.Ok() && slow.Ok()) << doc;
        // Marks of nulls are left out because the two readers place an empty value differently.
        SameTree(*fast, *slow, doc, false);
    }
}

// The common shape of configuration documents is read without libyaml, into the tree libyaml
// builds, empty values' marks included; whatever lies outside that shape goes to libyaml.
TEST(YamlParse, ScannerBuildsWhatLibyamlBuildsOrGivesUp) {
    // Documents the scanner has to take. Declining one would still give the right tree through the
    // slower reader, so only the has_value check below can notice it.
    const char* taken[] = {
        "",
        "# only a comment\n\n   # another\n",
        "plain\n",
        "'quoted'",
        "a: 1\nb: [x, 'y', \"z\\tq\\\\ \\\"\", {k: v, n: ~}]\nc:\n  - deep\n  - null\n  -\n  - ''\n",
        "proxies:\n  - {name: \"node 1\", server: 127.0.0.1, port: 10001, type: ss, udp: true}\n"
        "  - name: n2\n    type: http\n    password: p\n",
        "k: v # comment\n\"quoted key\": 'it''s'\nempty:\nlast: 0x1F\nend:",
        "url: http://127.0.0.1:1/x?a=b#frag\nrule: DOMAIN-SUFFIX,a.com,g 1\nport: 10:20\n",
        "dns:\n  nameserver: [127.0.0.1:53, 'tls://1.1.1.1:853', https://d/q]\n  v6: {s: 2001:db8::1}\n",
        "k:\n- a\n-\n- b: 1\n  c: 2\nz: 1\nq:\n  - x\n",
        "  a: 1\n  b:\n\n\n    c: {}\n  d: []\n",
        "- a: 1\n  b: 2\n- c\n-   spaced   \n- [ a ,b ]\n- {a: [1, {b: c}]}\n",
        "x:\n  a:\nb: 1\n",
        "name: \"\xe9\x87\x8d\xe5\xba\x86 01\"\n\xe5\x90\x8d: \xf0\x9f\x87\xad\xf0\x9f\x87\xb0 x\nafter: 1\n",
        "a-b: -1\n-c: d\n?x: y\n:z: w\nk: a#b\ns: it's \"q\"\n",
        "<<: {a: 1}\nb: 2\n",
        "true: yes\n80: port\n~: n\n'1': e\n",
    };
    for (const char* doc : taken) {
        auto scanned = detail::ParseCommonShape(doc, {});
        ASSERT_TRUE(scanned.has_value()) << doc;
        auto read = detail::ParseWithLibyaml(doc, {});
        ASSERT_TRUE(read.Ok()) << doc;
        // Here marks of nulls count too: the scanner has to put an empty value where libyaml puts
        // it.
        SameTree(*scanned, *read, doc, true);
    }
    // Documents the scanner has to decline. Many are valid YAML, such as anchors, tags, block
    // texts and flow collections over several lines, so an empty result means "not my shape" and
    // not "wrong".
    const char* given[] = {
        "a: &x 1\nb: *x\n",
        "a: !!str 1\n",
        "a: |\n  text\n",
        "a: >\n  text\n",
        "a: b\n  c\n",
        "a: b\n  # more indented comment\n",
        "a:\tb\n",
        "a: b\r\n",
        "\xef\xbb\xbf"
        "a: b\n",
        "---\na: b\n",
        "a: b\n---\nc: d\n",
        "%YAML 1.1\n---\na: b\n",
        "a: [b,\n  c]\n",
        "- - x\n",
        "a: [b, ]\n",
        "a: {b: }\n",
        "a: [b #c\n]\n",
        "a: \"\\u00e9\"\n",
        "a: 'b\n  c'\n",
        "? a\n: b\n",
        "a: b: c\n",
        "a: 1\na: 2\n",
        "a: [b: c]\n",
        "a: @b\n",
        "a:\n  - x\n b: 1\n",
        "- a\nb: c\n",
        "a: [b:]\n",
        "a: \xc2\x85\n",
        "a: \xff\n",
        "a\n: b\n",
        "a: \"x\" y\n",
        "a: {\"b\":c}\n",
    };
    for (const char* doc : given) {
        EXPECT_FALSE(detail::ParseCommonShape(doc, {}).has_value()) << doc;
    }
    // What it gives up on reads as before: the repeated key's message is the builder's own.
    EXPECT_EQ(Parse("a: 1\na: 2\n").Err().Message(),
              "yaml: line 2: mapping key \"a\" already defined at line 1");
    // A plain text that goes on in the next line is folded, with one space for the line break.
    EXPECT_EQ(MustParse("a: b\n  c\n").Find("a")->AsString(), "b c");
}

// Mutations of such documents: whatever the scanner takes, libyaml reads as the same tree.
TEST(YamlParse, ScannerAgreesWithLibyamlOnMutatedDocuments) {
    // The seeds already have the common shape, so that many documents still have it after a few
    // edits.
    const std::string seeds[] = {
        "a: 1\nb: [x, 'y', \"z\"]\nc:\n  - d\n  -\n  - {k: v, n: ~}\n",
        "proxies:\n  - {name: \"n 1\", server: 127.0.0.1, port: 1}\n  - name: n2\n    type: http\nrules:\n"
        "  - DOMAIN-SUFFIX,a.com,DIRECT\n",
        "k:\n- a\n- b: 1\n  c: 2\nz: 'it''s' # c\n",
    };
    // Mostly characters and short runs that carry structure in YAML, since these are what moves a
    // document across the scanner's border.
    const std::string pieces[] = {
        " ",    "\n",     ":",      ": ",  "- ", "-",    "#",       " #",   "'",        "\"", "[",    "]",
        "{",    "}",      ",",      "a",   "1",  "~",    "?",       "\\",   "\xc3\xa9", "  ", "\n  ", "x: y",
        "\n- ", "\n    ", "{a: b}", "[c]", "''", "null", "\"\\n\"", "<<: ", "\n\n",     "~",  "- - "};
    // A fixed seed makes every run build the same documents, so a failure can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, hence the shift before the
        // remainder.
        return (seed >> 8) % n;
    };
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string doc = seeds[next(3)];
        // One to four edits per document.
        for (int k = 1 + next(4); k > 0; --k) {
            // The position may be just past the end: an insertion is valid there, an erase is not,
            // which is why the test below also compares at with the size.
            const std::size_t at = next(static_cast<std::uint32_t>(doc.size() + 1));
            if (next(2) == 0 && at < doc.size()) {
                doc.erase(at, 1 + next(3));
            } else {
                doc.insert(at, pieces[next(sizeof pieces / sizeof pieces[0])]);
            }
        }
        auto scanned = detail::ParseCommonShape(doc, {});
        // Declining is always allowed; only documents the scanner takes are compared.
        if (!scanned) continue;
        ++taken;
        auto read = detail::ParseWithLibyaml(doc, {});
        ASSERT_TRUE(read.Ok()) << doc;
        SameTree(*scanned, *read, doc, true);
        // A fatal failure inside SameTree returns from that function only. Without this line the
        // loop would go on and bury the first bad document under later ones.
        if (HasFailure()) return;
    }
    // Guards against a hollow pass: a scanner that declined nearly everything would never be
    // compared.
    EXPECT_GT(taken, 2000);
}

TEST(YamlMapping, OrderAbsenceAndNull) {
    Value doc = MustParse("b: 1\na: ~\nc:\n80: port\ntrue: yes\n");
    ASSERT_TRUE(doc.IsMapping());
    std::vector<std::string> keys;
    for (const auto& e : doc.AsMapping()) keys.push_back(e.key.Text());
    // Keys come back in document order and by their text, also those that resolved to an integer
    // or a boolean.
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "80", "true"}));
    // An absent key gives nullptr, while a key with a null value gives a pointer to that null;
    // readers depend on telling them apart.
    EXPECT_EQ(doc.Find("missing"), nullptr);
    ASSERT_NE(doc.Find("a"), nullptr);
    EXPECT_TRUE(doc.Find("a")->IsNull());
    EXPECT_TRUE(doc.Find("c")->IsNull());
    EXPECT_TRUE(doc.AsMapping()[3].key.IsInt());
    // The key is an integer, yet it is found by the text it was written with.
    EXPECT_EQ(doc.Find("80")->AsString(), "port");
    EXPECT_EQ(doc.Find("true")->AsString(), "yes");
    EXPECT_EQ(doc.Find("b")->GetMark().line, 1);
    EXPECT_EQ(doc.AsMapping()[2].key.GetMark().line, 3);
}

TEST(YamlMapping, LargeMappingsAndEditing) {
    Mapping m;
    // Fifty entries are well past the 16 from which a mapping keeps an index, so the look-ups and
    // edits below go through it.
    for (int i = 0; i < 50; i++) m.Set("k" + std::to_string(i), i);
    m.Set("k7", "seven");
    EXPECT_EQ(m.size(), 50u);
    EXPECT_EQ(m.Find("k7")->AsString(), "seven");
    // Replacing a value leaves the entry in its place.
    EXPECT_EQ(m[7].key.AsString(), "k7");
    Mapping copy = m;
    // The copy shares its index with m until this append, which must give it one of its own.
    // Otherwise m would find "extra" at a position it does not have.
    copy.Set("extra", true);
    EXPECT_EQ(m.Find("extra"), nullptr);
    EXPECT_TRUE(copy.Find("extra")->AsBool());
    EXPECT_TRUE(copy.Erase("k3"));
    EXPECT_EQ(copy.Find("k3"), nullptr);
    EXPECT_EQ(copy.Find("k49")->AsInt(), 49);
    EXPECT_NE(m.Find("k3"), nullptr);
    // Erasing from a mapping that owns its index keeps every look-up right.
    for (int i = 0; i < 40; i += 3) EXPECT_EQ(copy.Erase("k" + std::to_string(i)), i != 3);
    EXPECT_FALSE(copy.Erase("k0"));
    for (int i = 0; i < 50; i++) {
        const Value* v = copy.Find("k" + std::to_string(i));
        if (i < 40 && i % 3 == 0) {
            EXPECT_EQ(v, nullptr) << i;
        } else {
            ASSERT_NE(v, nullptr) << i;
            // k7 holds the text "seven", for which AsInt gives 0, so its number is not compared.
            EXPECT_EQ(i == 7 ? 7 : v->AsInt(), i) << i;
        }
    }
    copy.Set("k1", "one");
    EXPECT_EQ(copy.Find("k1")->AsString(), "one");
    // 50 entries plus "extra", less k3 and the thirteen from the loop, make 37; setting k1
    // replaced a value and added nothing.
    EXPECT_EQ(copy.size(), 37u);
}

TEST(YamlMapping, DuplicateKeys) {
    EXPECT_EQ(Parse("a: 1\nb: 2\na: 3\n").Err().Message(),
              "yaml: line 3: mapping key \"a\" already defined at line 1");
    ParseOptions allow;
    allow.allowDuplicateKeys = true;
    Value doc = MustParse("a: 1\nb: 2\na: 3\n", allow);
    // When allowed, the repeated key stays as an entry of its own, and the look-up gives the last
    // one.
    EXPECT_EQ(doc.Size(), 3u);
    EXPECT_EQ(doc.Find("a")->AsInt(), 3);
}

TEST(YamlMapping, MergeKeys) {
    Value doc = MustParse(
        "base: &b {x: 1, y: 2}\n"
        "other: &o {y: 20, z: 30}\n"
        "one: {<<: *b, y: 9}\n"
        "many:\n  <<: [*o, *b]\n  w: 0\n");
    const Value* one = doc.Find("one");
    EXPECT_EQ(one->Find("x")->AsInt(), 1);
    // A key of the mapping itself wins over the merged one.
    EXPECT_EQ(one->Find("y")->AsInt(), 9);
    // The merge key leaves no entry behind: only x and y remain.
    EXPECT_EQ(one->Size(), 2u);
    const Value* many = doc.Find("many");
    EXPECT_EQ(many->Find("y")->AsInt(), 20);  // the first merged mapping wins
    EXPECT_EQ(many->Find("x")->AsInt(), 1);
    EXPECT_EQ(many->Find("z")->AsInt(), 30);
    // Merged entries stand where the merge key was, so y, the first key of the first merged
    // mapping, comes before w.
    EXPECT_EQ(many->AsMapping()[0].key.AsString(), "y");
    // Only mappings can be merged, so a number is refused.
    EXPECT_FALSE(Parse("a: {<<: 5}").Ok());
    ParseOptions raw;
    raw.mergeKeys = false;
    // With merging off, "<<" is found like any other key.
    EXPECT_EQ(MustParse("a: {<<: {x: 1}}", raw).Find("a")->Find("<<")->Find("x")->AsInt(), 1);
}

TEST(YamlAliases, SharedAndBounded) {
    Value doc = MustParse("a: &x [1, 2]\nb: *x\n");
    // Compares node pointers: the alias has to be the anchored node itself and not an equal copy.
    EXPECT_EQ(doc.Find("a")->NodePtr(), doc.Find("b")->NodePtr());
    EXPECT_EQ(*doc.Find("b"), Value(Sequence{1, 2}));

    // Each line lists the one before it ten times. a0 has 10 texts, a1 stands for 100 and a9 for
    // 10^10, from a document of ten short lines, so the limit has to work on the expanded count.
    std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < 10; i++) {
        laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; k++) laughs += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
        laughs += "]\n";
    }
    EXPECT_EQ(Parse(laughs).Err().Message(), "yaml: document contains excessive aliasing");
    // An alias inside its own anchor would make an endless tree, and one without an anchor names
    // nothing; both are refused.
    EXPECT_FALSE(Parse("a: &x [*x]").Ok());
    EXPECT_FALSE(Parse("a: *nope").Ok());
}

TEST(YamlLimits, DepthSizeAndSyntax) {
    // The brackets are never closed, yet the depth limit is what gets reported, so it applies
    // while reading and not on a finished tree.
    std::string deep(200, '[');
    EXPECT_EQ(Parse(deep).Err().Message(), "yaml: line 1: exceeded max depth of 128");
    // The mapping and ten sequences make 11 levels, within the limit of 12. In the second document
    // b adds three sequences around the alias: 1 + 3 + 10 = 14 levels, too deep only because the
    // alias is counted expanded.
    std::string nested = "a: &a [[[[[[[[[[1]]]]]]]]]]\n";
    ParseOptions shallow;
    shallow.maxDepth = 12;
    EXPECT_TRUE(Parse(nested, shallow).Ok());
    EXPECT_FALSE(Parse(nested + "b: [[[*a]]]\n", shallow).Ok());
    ParseOptions small;
    small.maxBytes = 4;
    EXPECT_FALSE(Parse("a: 12", small).Ok());
    auto bad = Parse("a: 1\nb: [1, 2\nc: 3\n");
    ASSERT_FALSE(bad.Ok());
    // rfind with position 0 is a test for the prefix; the line number itself is left open.
    EXPECT_EQ(bad.Err().Message().rfind("yaml: line ", 0), 0u) << bad.Err().Message();
    EXPECT_TRUE(MustParse("").IsNull());
    EXPECT_TRUE(MustParse("# only a comment\n").IsNull());
    // Later documents in the same text are ignored.
    EXPECT_EQ(MustParse("first\n---\nsecond\n").AsString(), "first");
}

TEST(YamlJson, ConvertsBothWays) {
    Value doc = MustParse("b: 1\na: [x, 2.5, true, ~, 18446744073709551615]\nn: .nan\n");
    nlohmann::ordered_json j = ToJson(doc);
    // Key order is kept, the largest uint64 keeps all its digits, and NaN, which JSON cannot
    // write, becomes null.
    EXPECT_EQ(j.dump(), R"({"b":1,"a":["x",2.5,true,null,18446744073709551615],"n":null})");
    auto back = FromJson(nlohmann::ordered_json::parse(R"({"z":1,"a":{"k":[1.5,"s"]},"u":7})"));
    ASSERT_TRUE(back.Ok());
    // z comes before a, as in the JSON text; a sorted object type would have swapped them.
    EXPECT_EQ(back->AsMapping()[0].key.AsString(), "z");
    EXPECT_TRUE(back->Find("z")->IsInt());
    EXPECT_EQ(back->Find("a")->Find("k")->AsSequence()[0].AsFloat(), 1.5);
    FromJsonOptions goNumbers;
    goNumbers.numbersAsFloat = true;
    EXPECT_TRUE(FromJson(nlohmann::ordered_json::parse("[1]"), goNumbers)->AsSequence()[0].IsFloat());
    FromJsonOptions shallow;
    shallow.maxDepth = 2;
    // Three nested arrays against a limit of two.
    EXPECT_FALSE(FromJson(nlohmann::ordered_json::parse("[[[1]]]"), shallow).Ok());
}

TEST(YamlEmit, RoundTripsAndQuotesAmbiguousTexts) {
    Mapping m;
    m.Set("name", "node");
    // "443", "true", "" and "~" are texts that would read back as another kind if written plain,
    // so they show whether Emit quotes where it must.
    m.Set("port", "443");
    m.Set("flag", "true");
    m.Set("empty", "");
    m.Set("tilde", "~");
    m.Set("num", 443);
    m.Set("real", 1.5);
    m.Set("none", Value());
    m.Set("list", Sequence{"a", 1, Sequence{}});
    m.Set("nested", Mapping{{"k", "v: x"}, {"multi", "line1\nline2"}});
    Value v(m);
    std::string text = Emit(v);
    Value back = MustParse(text);
    // Equality ignores marks and quoting, which a value built in code cannot share with a parsed
    // one, but it does compare kinds, so a lost quote shows up.
    EXPECT_EQ(back, v) << text;
    EXPECT_NE(text.find("port: \"443\""), std::string::npos) << text;
    EXPECT_NE(text.find("name: node"), std::string::npos) << text;
    EXPECT_NE(text.find("num: 443"), std::string::npos) << text;
    EmitOptions quoted;
    quoted.doubleQuoteStrings = true;
    EXPECT_NE(Emit(v, quoted).find("name: \"node\""), std::string::npos);
    EXPECT_EQ(Emit(Value(1e6)), "1e+06\n");
}

TEST(YamlEmit, CanonicalScalarsReplaceTheDocumentsSpelling) {
    Value v = MustParse("[True, 0x1F, 1_000, 2.50, .Inf, 18446744073709551615, '0x1F']");
    // By default every scalar keeps its spelling. The last one is a text that would read as 31
    // without its quotes, so it is quoted in both forms.
    EXPECT_EQ(Emit(v), "- True\n- 0x1F\n- 1_000\n- 2.50\n- .Inf\n- 18446744073709551615\n- \"0x1F\"\n");
    EmitOptions canonical;
    canonical.canonicalScalars = true;
    EXPECT_EQ(Emit(v, canonical),
              "- true\n- 31\n- 1000\n- 2.5\n- .inf\n- 18446744073709551615\n- \"0x1F\"\n");
}

TEST(YamlValue, DepthAndNodesCountSharedParts) {
    EXPECT_EQ(Value(1).Depth(), 0);
    EXPECT_EQ(Value().Nodes(), 1u);
    Value leaf(Sequence{1, 2});
    EXPECT_EQ(leaf.Depth(), 1);
    // The sequence itself and its two numbers.
    EXPECT_EQ(leaf.Nodes(), 3u);
    Value pair(Sequence{leaf, leaf});
    EXPECT_EQ(pair.Depth(), 2);
    // The shared leaf is counted each time it appears: 1 + 3 + 3.
    EXPECT_EQ(pair.Nodes(), 7u);
    Value m(Mapping{{"a", pair}});
    EXPECT_EQ(m.Depth(), 3);
    EXPECT_EQ(m.Nodes(), 9u);  // the key counts too
    // Doubling by sharing saturates instead of wrapping around.
    Value big = leaf;
    // Each round turns n nodes into 2n + 1, so from 3 the count is 2^(k+2) - 1 after k rounds and
    // reaches the cap in round 61. Thanks to sharing, only one new sequence is built per round,
    // while depth goes up by one from 1 to 81.
    for (int i = 0; i < 80; i++) big = Value(Sequence{big, big});
    EXPECT_EQ(big.Nodes(), std::uint64_t{1} << 62);
    EXPECT_EQ(big.Depth(), 81);
}

// Every node of a and b alike, marks included, as a list of differences.
void Alike(const Value& a, const Value& b, const std::string& path, std::vector<std::string>& out) {
    // Differences are collected instead of failing at once. Once more than five are noted, further
    // calls return immediately, which keeps a mismatch in a document of thousands of nodes
    // readable.
    if (out.size() > 5) return;
    const Mark ma = a.GetMark(), mb = b.GetMark();
    if (a.GetKind() != b.GetKind() || ma.line != mb.line || ma.column != mb.column ||
        a.Quoted() != b.Quoted() || a.Tag() != b.Tag()) {
        out.push_back(path + ": kind, mark, quoting or tag differ");
        // Children of nodes that already differ would only add noise.
        return;
    }
    if (a.IsSequence()) {
        if (a.AsSequence().size() != b.AsSequence().size()) out.push_back(path + ": lengths differ");
        // Bounded by both lengths, because a difference in length is noted above and does not end
        // the comparison.
        for (std::size_t i = 0; i < a.AsSequence().size() && i < b.AsSequence().size(); ++i) {
            Alike(a.AsSequence()[i], b.AsSequence()[i], path + "[" + std::to_string(i) + "]", out);
        }
    } else if (a.IsMapping()) {
        const Mapping& x = a.AsMapping();
        const Mapping& y = b.AsMapping();
        if (x.size() != y.size()) out.push_back(path + ": sizes differ");
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            Alike(x[i].key, y[i].key, path + ".key" + std::to_string(i), out);
            Alike(x[i].value, y[i].value, path + "." + std::to_string(i), out);
        }
    } else if (a.IsScalar() && !a.IsNull() && a.Text() != b.Text()) {
        // Nulls are exempt from the text comparison.
        out.push_back(path + ": texts differ");
    }
}

// A long document of the plain shape: top-level keys over many lines each.
std::string LongDocument(int entries, int lines, const std::string& prefix = "key") {
    // The prefix goes into every top-level key, so two such documents with different prefixes can
    // be joined without repeating a key.
    std::string t = "# head\n" + prefix + "first: 1\n\n";
    for (int e = 0; e < entries; ++e) {
        t += prefix + std::to_string(e) + ":\n";
        for (int l = 0; l < lines; ++l) {
            const std::string n = std::to_string(e * lines + l);
            // Every third item is a quoted text, the others are flow mappings followed by a
            // comment.
            t += l % 3 ? "  - {name: \"n " + n + "\", port: " + n + ", udp: true}  # c\n"
                       : "  - 'DOMAIN-SUFFIX,s" + n + ".example.com,DIRECT'\n";
        }
        t += "# between\n";
    }
    return t + prefix + "last: {a: [1, 2]}\n";
}

// count copies of line, its "%" replaced by the copy's number.
std::string Items(int count, const std::string& line) {
    std::string out;
    // Only the first "%" of the line is replaced.
    const std::size_t at = line.find('%');
    for (int i = 0; i < count; ++i) out += line.substr(0, at) + std::to_string(i) + line.substr(at + 1);
    return out;
}

// A long document is read in pieces on every processor when its top level allows, with the very
// nodes, marks and errors of a reading of the whole.
TEST(YamlPieces, LongDocumentsReadInPiecesAsWhole) {
    const std::string plain = LongDocument(40, 400);
    // Makes sure the sample is really long; the "small" case shows that a short text is not split.
    ASSERT_GT(plain.size(), 300000u);
    struct Case {
        const char* name;
        std::string text;
        bool allowDuplicates;
        // Whether ParseInPieces has to take the document. Either way, Parse must give the same
        // result as ParseWhole.
        bool inPieces;
    } cases[] = {
        {"plain", plain, false, true},
        {"indented_entries_between", plain + "more:\n  inner:\n    deep: [x]\n", false, true},
        {"duplicate_across_pieces", plain + "key3:\n  - again\n", false, false},
        {"duplicates_kept", plain + "key3:\n  - again\n", true, true},
        {"merge_key", plain + "<<: {merged: 1}\n", false, false},
        {"anchor", "base: &b {x: 1}\n" + plain + "use: *b\n", false, false},
        {"sequence_at_top", "- 1\n" + plain, false, false},
        {"block_scalar", plain + "text: |\n  a\n  b\n", false, false},
        {"quoted_over_lines", plain + "q: 'a\n  b'\n", false, false},
        {"tab", plain + "\tbad: 1\n", false, false},
        {"small", "a: 1\nb: 2\n", false, false},
        {"long_sequences", LongDocument(2, 9000), false, true},
        {"long_sequences_and_more", LongDocument(2, 9000, "seq") + plain, false, true},
        {"items_of_mappings",
         "top:\n" + Items(20000, "  - name: n%\n    type: t\n    list:\n    - a\n    - b\n"), false, true},
        {"comments_between_items", "top:\n" + Items(30000, "  - x%\n# c\n\n"), false, true},
        {"a_comment_after_the_key", "top: # c\n" + Items(30000, "  - x%\n"), false, false},
        {"an_item_out_of_line", "top:\n" + Items(15000, "  - x%\n") + "   - y\n" + Items(15000, "  - z%\n"),
         false, false},
        {"a_key_inside_items", "top:\n" + Items(15000, "  - x%\n") + "  k: v\n" + Items(15000, "  - z%\n"),
         false, false},
    };
    // The declined cases hold what a piece cannot settle alone: a key repeated in another piece,
    // an anchor used far away, a merge key, or a text that runs over lines. Where a single key
    // holds thousands of items, the pieces have to be cut between the items.
    for (const Case& c : cases) {
        ParseOptions options;
        options.allowDuplicateKeys = c.allowDuplicates;
        auto pieces = detail::ParseInPieces(c.text, options);
        EXPECT_EQ(pieces.has_value(), c.inPieces) << c.name;
        auto whole = detail::ParseWhole(c.text, options);
        auto got = Parse(c.text, options);
        ASSERT_EQ(got.Ok(), whole.Ok()) << c.name;
        if (!whole.Ok()) {
            // A repeated key has to give the same message, with the same line numbers, as a
            // reading of the whole.
            EXPECT_EQ(got.Err().Message(), whole.Err().Message()) << c.name;
            continue;
        }
        std::vector<std::string> diff;
        Alike(*got, *whole, c.name, diff);
        // Parse may have taken another way, so the tree from the pieces is compared directly as
        // well.
        if (pieces) Alike(*pieces, *whole, std::string(c.name) + "/pieces", diff);
        // The message is evaluated only when the check fails, and then diff has a first element.
        EXPECT_TRUE(diff.empty()) << diff.front();
        // Alike compares texts but not payloads; equality adds the numbers and booleans.
        EXPECT_TRUE(*got == *whole) << c.name;
    }
}

}  // namespace
}  // namespace core::yaml
