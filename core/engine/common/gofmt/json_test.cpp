// Expected texts are Go's encoding/json outputs.

#include "core/engine/common/gofmt/json.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/marshal_json.h"

namespace core::gofmt {
namespace {

TEST(JSONString, EscapesLikeGo) {
    struct C {
        // A view rather than a const char*, because one case holds a NUL byte and needs its
        // explicit length of 3.
        std::string_view in;
        const char* want;
    };
    const C cases[] = {
        {"plain", "\"plain\""},
        {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string_view("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"\u2028\u2029", "\"\\u2028\\u2029\""},
        {"日本語 \u2027", "\"日本語 \u2027\""},
        {"a\xff"
         "b",
         "\"a\\ufffdb\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xe6\x97", "\"\\ufffd\\ufffd\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        {"\U0001F600", "\"\U0001F600\""},
        {"/", "\"/\""},
    };
    for (const C& c : cases) EXPECT_EQ(JSONString(c.in), c.want) << c.in;
}

// Plain decimals run from 1e-6 up to just below 1e21; outside that range the exponent form is
// used, without a padding zero: 1e-7, not 1e-07. With bits = 32 the digits are the shortest for a
// float, so 0.1 stays 0.1.
TEST(JSONFloat, NumberFormsLikeGo) {
    struct C {
        double v;
        int bits;
        const char* want;
    };
    const C cases[] = {
        {0, 64, "0"},
        {-0.0, 64, "-0"},
        {1, 64, "1"},
        {3.0, 64, "3"},
        {0.1, 64, "0.1"},
        {-1.5, 64, "-1.5"},
        {123456789, 64, "123456789"},
        {1e20, 64, "100000000000000000000"},
        {1e21, 64, "1e+21"},
        {1.5e300, 64, "1.5e+300"},
        {1e-6, 64, "0.000001"},
        {1e-7, 64, "1e-7"},
        {1.5e-10, 64, "1.5e-10"},
        {1.5e-100, 64, "1.5e-100"},
        {5e-324, 64, "5e-324"},
        {0.1, 32, "0.1"},
        {static_cast<float>(1e21), 32, "1e+21"},
        {static_cast<float>(1e-7), 32, "1e-7"},
        {16777216, 32, "16777216"},
        {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
    };
    for (const C& c : cases) EXPECT_EQ(JSONFloat(c.v, c.bits), c.want) << c.v;
}

TEST(MarshalJSON, CompactGoForms) {
    // ordered_json keeps insertion order, so zeta must come out before alpha.
    nlohmann::ordered_json doc;
    doc["zeta"] = "<tag>";
    doc["alpha"] = 1.0;
    doc["n"] = -5;
    doc["u"] = std::numeric_limits<uint64_t>::max();
    doc["f"] = 1e-7;
    doc["list"] = {true, nullptr, "x", 2.5};
    doc["obj"] = nlohmann::ordered_json::object();
    doc["arr"] = nlohmann::ordered_json::array();
    doc["nested"]["b"]["c"] =
        nlohmann::ordered_json::array({nlohmann::ordered_json::object({{"k", "\u2028"}})});
    // Four bytes cover both base64 cases: the first three fill aGkh, and the lone 0xff gives /w
    // plus two padding signs.
    doc["bin"] = nlohmann::ordered_json::binary({'h', 'i', '!', 0xff});
    auto out = MarshalJSON(doc);
    ASSERT_TRUE(out.Ok()) << out.Err().Message();
    EXPECT_EQ(*out,
              "{\"zeta\":\"\\u003ctag\\u003e\",\"alpha\":1,\"n\":-5,\"u\":18446744073709551615,\"f\":1e-7,"
              "\"list\":[true,null,\"x\",2.5],\"obj\":{},\"arr\":[],\"nested\":{\"b\":{\"c\":[{\"k\":"
              "\"\\u2028\"}]}},"
              "\"bin\":\"aGkh/w==\"}");

    // A sorted document gives Go's map order.
    nlohmann::json sorted = {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}};
    EXPECT_EQ(*MarshalJSON(sorted), "{\"a\":{\"c\":3,\"d\":2},\"b\":1}");
    EXPECT_EQ(*MarshalJSON(nlohmann::json("&")), "\"\\u0026\"");
    EXPECT_EQ(*MarshalJSON(nlohmann::json()), "null");

    // One bad element inside an array fails the whole document.
    auto bad = MarshalJSON(nlohmann::json::array({1, std::nan("")}));
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Message(), "json: unsupported value: NaN");
    EXPECT_EQ(MarshalJSON(nlohmann::json(-std::numeric_limits<double>::infinity())).Err().Message(),
              "json: unsupported value: -Inf");
}

TEST(MarshalJSON, DeepNestingDoesNotRecurse) {
    nlohmann::json doc = nlohmann::json::array();
    nlohmann::json* at = &doc;
    constexpr int kDepth = 100000;
    for (int i = 0; i < kDepth; ++i) {
        at->push_back(nlohmann::json::array());
        // Steps into the array just added. The pointer stays valid because its parent receives no
        // further elements.
        at = &(*at)[0];
    }
    auto out = MarshalJSON(doc);
    ASSERT_TRUE(out.Ok());
    // The root plus 100000 nested arrays, two brackets each: 200002 characters.
    EXPECT_EQ(out->size(), 2u * (kDepth + 1));
    EXPECT_EQ(out->substr(0, 3), "[[[");
}

}  // namespace
}  // namespace core::gofmt
