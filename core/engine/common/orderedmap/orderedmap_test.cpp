/*
 * Checks the map from outside, mostly by listing its keys from oldest to newest. Documents go
 * through YAML and JSON in both directions, followed by repeated keys, refused input and empty
 * maps. The last test takes one map through a chain of updates and moves, where each step starts
 * from the order the previous one left.
 */
#include "core/engine/common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

namespace core::orderedmap {
namespace {

// Follows the forward links only; a backward link is checked near the end of the last test.
std::vector<std::string> Keys(const OrderedMap& m) {
    std::vector<std::string> out;
    for (Pair* p = m.Oldest(); p; p = p->Next()) out.push_back(p->Key);
    return out;
}

TEST(OrderedMap, KeepsFirstInsertionOrderThroughYamlAndJson) {
    auto doc = yaml::Parse("b: 1\na: [x, y]\nc: {k: v}\n");
    ASSERT_TRUE(doc);
    OrderedMap m;
    // The decoders return an Error that tests true on failure, so ASSERT_FALSE is the success
    // case.
    ASSERT_FALSE(m.UnmarshalYAML(*doc));
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));

    // YAML out and back in.
    OrderedMap again;
    ASSERT_FALSE(again.UnmarshalYAML(m.MarshalYAML()));
    EXPECT_EQ(Keys(again), Keys(m));
    EXPECT_EQ(yaml::Emit(m.MarshalYAML()), "b: 1\na:\n  - x\n  - y\nc:\n  k: v\n");

    auto json = m.MarshalJSON();
    ASSERT_TRUE(json);
    // Compared byte for byte, since the line breaks around colons and commas are part of the
    // output.
    EXPECT_EQ(*json, "{\"b\"\n:1\n,\"a\"\n:[\"x\",\"y\"]\n,\"c\"\n:{\"k\":\"v\"}\n}");
    OrderedMap fromJson;
    ASSERT_FALSE(fromJson.UnmarshalJSON(*json));
    EXPECT_EQ(Keys(fromJson), Keys(m));
    EXPECT_EQ(fromJson.Value("b").AsFloat(), 1.0);  // JSON numbers are reals, as generic values
}

TEST(OrderedMap, RepeatedKeysKeepFirstPlaceAndLastValue) {
    yaml::ParseOptions opts;
    // Lets both entries for a reach the map. The first fixes its place and the second replaces 1
    // with 3, so the order is a, b.
    opts.allowDuplicateKeys = true;
    auto doc = yaml::Parse("a: 1\nb: 2\na: 3\n", opts);
    ASSERT_TRUE(doc);
    OrderedMap m;
    ASSERT_FALSE(m.UnmarshalYAML(*doc));
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.Value("a").AsInt(), 3);

    OrderedMap j;
    // The text after the closing brace stays unread, so it causes no error.
    ASSERT_FALSE(j.UnmarshalJSON(R"({"a":1,"b":2,"a":3} trailing)"));
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(j.Value("a").AsFloat(), 3.0);
}

TEST(OrderedMap, RefusesWhatIsNoMapping) {
    for (const char* text : {"- a\n- b\n", "scalar\n"}) {
        auto doc = yaml::Parse(text);
        ASSERT_TRUE(doc);
        OrderedMap m;
        Error err = m.UnmarshalYAML(*doc);
        ASSERT_TRUE(err);
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the kind's name open.
        EXPECT_EQ(err.Message().rfind("pipeline must contain YAML mapping, has ", 0), 0u) << err.Message();
    }
    OrderedMap m;
    EXPECT_EQ(m.UnmarshalJSON("[1, 2]").Message(), "expect JSON object open with '{'");
    // This opens with a brace and so passes the first check; the parser's own message comes back
    // instead of the fixed one.
    Error truncated = m.UnmarshalJSON(R"({"a": 1,)");
    ASSERT_TRUE(truncated);
    EXPECT_NE(truncated.Message(), "expect JSON object open with '{'");
}

TEST(OrderedMap, EncodesEmptyAndAbsentMaps) {
    OrderedMap empty;
    ASSERT_FALSE(empty.UnmarshalJSON("{}"));
    EXPECT_EQ(*empty.MarshalJSON(), "{}");
    EXPECT_EQ(*MarshalJSON(std::optional<OrderedMap>()), "null");
    EXPECT_TRUE(OrderedMap().MarshalYAML().IsMapping());
}

TEST(OrderedMap, SetGetDeleteAndMoves) {
    OrderedMap m;
    EXPECT_FALSE(m.Set("a", 1).second);
    m.Set("b", 2);
    m.Set("c", 3);
    // Replacing a value gives back the old one and must not move the key to the end.
    auto [old, present] = m.Set("a", 10);
    EXPECT_TRUE(present);
    EXPECT_EQ(old.AsInt(), 1);
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"a", "b", "c"}));

    ASSERT_FALSE(m.MoveToBack("a"));
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "c", "a"}));
    ASSERT_FALSE(m.MoveBefore("a", "b"));
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_FALSE(m.MoveAfter("a", "c"));
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "c", "a"}));
    // Moving a key next to itself succeeds and changes nothing.
    ASSERT_FALSE(m.MoveAfter("a", "a"));
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "c", "a"}));
    // From b, c, a this takes c to the front and leaves b, a behind it.
    auto front = m.GetAndMoveToFront("c");
    ASSERT_TRUE(front);
    EXPECT_EQ(front->AsInt(), 3);
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"c", "b", "a"}));

    Error missing = m.MoveBefore("a", "zz");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.Message(), "missing key: zz");
    EXPECT_NE(errors::As<KeyNotFoundError>(missing), nullptr);
    // Both keys are missing here, and the error names the one looked up first.
    EXPECT_EQ(m.MoveBefore("yy", "zz").Message(), "missing key: yy");
    EXPECT_FALSE(m.GetAndMoveToBack("nope"));
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"c", "b", "a"}));

    EXPECT_TRUE(m.Delete("b").second);
    EXPECT_FALSE(m.Delete("b").second);
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(m.Oldest()->Key, "c");
    EXPECT_EQ(m.Newest()->Key, "a");
    // With b gone, a's backward link must lead to c, so the delete has to mend both directions.
    EXPECT_EQ(m.Newest()->Prev()->Key, "c");
    EXPECT_EQ(m.Len(), 2u);

    // The copy has pairs of its own, so adding d leaves m at two entries.
    OrderedMap copy = m;
    copy.Set("d", 4);
    EXPECT_EQ(m.Len(), 2u);
    EXPECT_EQ(Keys(copy), (std::vector<std::string>{"c", "a", "d"}));
}

}  // namespace
}  // namespace core::orderedmap
