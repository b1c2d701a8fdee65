// The encoder's text for each kind of value, and the reader's bounds against hostile documents.

#include "app/profile/yaml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/qt_test_support.h"
#include "app/enum/errors.h"
#include "app/profile/test_support.h"

namespace app::profile {
namespace {

// Each case is checked for its exact text and then read back. The texts with line breaks cover the
// four block headers |-, |, |+ and |2-, and the key cases show which keys need quotes: "123" does,
// 1e5 does not.
TEST(Yaml, EncodesInBlockStyleWithQuotedTexts) {
    struct Case {
        Json value;
        const char* text;
    };
    const Case cases[] = {
        {Json::object(), "{}\n"},
        {Json{{"a", 1}, {"b", "x"}}, "a: 1\nb: \"x\"\n"},
        {Json{{"list", {1, "two"}}, {"empty", Json::array()}, {"map", Json::object()}},
         "list:\n  - 1\n  - \"two\"\nempty: []\nmap: {}\n"},
        {Json{{"groups", {{{"name", "A"}, {"proxies", {"x"}}}}}},
         "groups:\n  - name: \"A\"\n    proxies:\n      - \"x\"\n"},
        {Json{{"n", {{1, 2}, {3}}}}, "n:\n  - - 1\n    - 2\n  - - 3\n"},
        {Json{{"t", "a\nb"}}, "t: |-\n  a\n  b\n"},
        {Json{{"t", "a\n\nb\n"}}, "t: |\n  a\n\n  b\n"},
        {Json{{"t", "a\n\n"}}, "t: |+\n  a\n\n"},
        {Json{{"t", " a\nb"}}, "t: |2-\n   a\n  b\n"},
        {Json{{"l", {"x\ny"}}}, "l:\n  - |-\n    x\n    y\n"},
        {Json{{"q", "say \"hi\" \\ bye"}}, "q: \"say \\\"hi\\\" \\\\ bye\"\n"},
        {Json{{"e", ""}, {"z", nullptr}, {"b", false}}, "e: \"\"\nz: null\nb: false\n"},
        {Json{{"f", 2.5}, {"g", 1.0}, {"i", -7}}, "f: 2.5\ng: 1.0\ni: -7\n"},
        {Json{{"cr", "a\rb\n"}}, "cr: \"a\\rb\\n\"\n"},
        {Json{{"123", 1}, {"1e5", 2}, {"true", 3}, {"a: b", 4}, {"a:b", 5}, {"#c", 6}, {"x #y", 7}, {"", 8}},
         "\"123\": 1\n1e5: 2\n\"true\": 3\n\"a: b\": 4\na:b: 5\n\"#c\": 6\n\"x #y\": 7\n\"\": 8\n"},
        {Json("top"), "\"top\"\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yaml().encode(c.value), c.text) << c.value.dump();
        // What is written reads back as the same value.
        EXPECT_EQ(parseYaml(yaml().encode(c.value)), c.value) << c.value.dump();
    }
}

// The worker must deliver the same text as the direct call.
TEST(Yaml, EncodesOnAWorker) { EXPECT_EQ(common::Await(encodeYamlTask(Json{{"k", "v"}})), "k: \"v\"\n"); }

TEST(Yaml, ReaderResolvesScalarsAndAliases) {
    const Json doc = parseYaml(
        "a: 1\nb: -0x10\nc: 1.5e3\nd: ~\ne: True\nf: '123'\ng: plain text\nh: &x [1, 2]\ni: *x\n\"k\": {}\n");
    // The JSON library compares integers and floats by value, so this would not tell 1500 from
    // 1500.0. The quoted '123' stays text, and `i` holds its own copy of the list anchored at `h`.
    EXPECT_EQ(doc, (Json{{"a", 1},
                         {"b", -16},
                         {"c", 1500.0},
                         {"d", nullptr},
                         {"e", true},
                         {"f", "123"},
                         {"g", "plain text"},
                         {"h", {1, 2}},
                         {"i", {1, 2}},
                         {"k", Json::object()}}));
    EXPECT_TRUE(parseYaml("").is_null());
    EXPECT_THROW(parseYaml("a: [1, 2\n"), enums::FormatError);
    // A sequence as a key is valid YAML but has no JSON form, so Builder refuses it.
    EXPECT_THROW(parseYaml("? [1]\n: 2\n"), enums::FormatError);
}

TEST(Yaml, ReaderRefusesHostileDocuments) {
    const std::string laughs = testing::BillionLaughs();
    try {
        parseYaml(laughs);
        // Reached only when nothing was thrown; without it an accepted document would pass the
        // test unnoticed. The message is checked too, so that a refusal for another reason does
        // not count.
        ADD_FAILURE() << "aliases accepted";
    } catch (const enums::FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("excessive aliasing"), std::string::npos) << e.what();
    }
    // The error comes at the 129th bracket, long before the closing ones.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    try {
        parseYaml(deep);
        ADD_FAILURE() << "depth accepted";
    } catch (const enums::FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("exceeded max depth of 128"), std::string::npos) << e.what();
    }
    // Depth reached through an alias counts as well.
    std::string viaAlias = "a: &a " + std::string(100, '[') + std::string(100, ']') +
                           "\nb: " + std::string(60, '[') + "*a" + std::string(60, ']') + "\n";
    // Neither part is too deep alone: the mapping and 100 lists make 101, the mapping and 60 lists
    // make 61. Placing the alias inside the latter gives 61 + 100 = 161, over 128.
    EXPECT_THROW(parseYaml(viaAlias), enums::FormatError);
    // The text has 5 bytes against a limit of 3, so it is refused before parsing.
    EXPECT_THROW(parseYaml("a: 1\n", YamlLimits{.maxBytes = 3}), enums::FormatError);
    // 120 levels are under the limit, which shows that the bound does not refuse too early.
    EXPECT_EQ(parseYaml(std::string(120, '[') + std::string(120, ']')).is_array(), true);
}

}  // namespace
}  // namespace app::profile
