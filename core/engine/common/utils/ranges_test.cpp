#include "core/engine/common/utils/ranges.h"

#include <gtest/gtest.h>

namespace core::utils {
namespace {

using R16 = Range<uint16_t>;

std::string Join(int from, int to, char sep) {
    std::string s;
    for (int i = from; i <= to; ++i) {
        if (i > from) s += sep;
        s += std::to_string(i);
    }
    return s;
}

TEST(NewUnsignedRanges, Accepted) {
    struct Case {
        std::string text;
        std::vector<R16> want;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"*", {}},
        {"  * ", {}},
        {"80, 443/8000-9000", {{80, 80}, {443, 443}, {8000, 9000}}},
        {"443,80", {{443, 443}, {80, 80}}},
        {"80,,443", {{80, 80}, {443, 443}}},
        {"80, ,443", {{80, 80}, {443, 443}}},
        {"[1000-2000]", {{1000, 2000}}},
        {"2000-1000", {{1000, 2000}}},
        {" 1000 - 2000 ", {{1000, 2000}}},
        {"007", {{7, 7}}},
        {"65535", {{65535, 65535}}},
        {"80,80", {{80, 80}, {80, 80}}},
    };
    for (const auto& c : cases) {
        auto r = NewUnsignedRanges<uint16_t>(c.text);
        ASSERT_TRUE(r.Ok()) << c.text << ": " << r.Err().Message();
        EXPECT_EQ(*r, IntRanges<uint16_t>(c.want)) << c.text;
    }
}

TEST(NewUnsignedRanges, Refused) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"**", "invalid range: **"},
        {"65536", "invalid range: 65536"},
        {"80, 1-65536", "invalid range: 1-65536"},
        {"-5", "invalid range: -5"},
        {"5-", "invalid range: 5-"},
        {"1-2-3", "invalid range: 1-2-3"},
        {"a", "invalid range: a"},
        {"+5", "invalid range: +5"},
        {"0x10", "invalid range: 0x10"},
        {"80, 9 0 ", "invalid range: 9 0"},
    };
    for (const auto& c : cases) {
        auto r = NewUnsignedRanges<uint16_t>(c.text);
        ASSERT_FALSE(r.Ok()) << c.text;
        EXPECT_EQ(r.Err().Message(), c.message);
        EXPECT_FALSE(errors::Is(r.Err(), ErrIntRanges));
    }
}

TEST(NewUnsignedRanges, AtMost28Pieces) {
    EXPECT_EQ(NewUnsignedRanges<uint16_t>(Join(1, 28, ','))->size(), 28u);
    EXPECT_EQ(NewUnsignedRanges<uint16_t>(Join(1, 14, ',') + "/" + Join(15, 28, '/'))->size(), 28u);
    for (const std::string& text : {Join(1, 29, ','), Join(1, 27, ',') + ",,", std::string(28, '/')}) {
        auto r = NewUnsignedRanges<uint16_t>(text);
        ASSERT_FALSE(r.Ok()) << text;
        EXPECT_TRUE(errors::Is(r.Err(), ErrIntRanges));
        EXPECT_EQ(r.Err().Message(), "intRanges error, too many ranges to use, maximum support 28 ranges");
    }
}

TEST(NewUnsignedRanges, ElementWidths) {
    EXPECT_TRUE(NewUnsignedRanges<uint8_t>("255").Ok());
    EXPECT_EQ(NewUnsignedRanges<uint8_t>("256").Err().Message(), "invalid range: 256");
    EXPECT_EQ(NewUnsignedRanges<uint32_t>("4294967295")->String(), "4294967295");
    EXPECT_FALSE(NewUnsignedRanges<uint32_t>("4294967296").Ok());
    EXPECT_EQ(NewUnsignedRanges<uint64_t>("18446744073709551615")->String(), "18446744073709551615");
    EXPECT_FALSE(NewUnsignedRanges<uint64_t>("18446744073709551616").Ok());
}

TEST(NewUnsignedRange, OneRange) {
    EXPECT_EQ(*NewUnsignedRange<uint64_t>(""), Range<uint64_t>(0, 0));
    EXPECT_EQ(*NewUnsignedRange<uint64_t>("30"), Range<uint64_t>(30, 30));
    EXPECT_EQ(*NewUnsignedRange<uint64_t>("10-30"), Range<uint64_t>(10, 30));
    EXPECT_EQ(*NewUnsignedRange<uint64_t>("30-10"), Range<uint64_t>(10, 30));
    EXPECT_EQ(NewUnsignedRange<uint64_t>(" 1-x ").Err().Message(), "invalid range: 1-x");
}

TEST(NewUnsignedRangesFromList, ItemsAreRanges) {
    std::vector<std::string> items = {"80", "", "1000-2000"};
    EXPECT_EQ(*NewUnsignedRangesFromList<uint16_t>(items), (IntRanges<uint16_t>{{80, 80}, {1000, 2000}}));
    EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>(std::vector<std::string>{"*"}).Err().Message(),
              "invalid range: *");
    EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>(std::vector<std::string>{"1", "x", "y"}).Err().Message(),
              "invalid range: x");
    std::vector<std::string> many;
    for (int i = 1; i <= 40; ++i) many.push_back(std::to_string(i));
    EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>(many)->size(), 40u);
}

TEST(IntRanges, CheckAndString) {
    IntRanges<uint16_t> empty;
    for (uint16_t v : {0, 1, 80, 65535}) EXPECT_TRUE(empty.Check(v));
    EXPECT_EQ(empty.String(), "*");
    IntRanges<uint16_t> list{{80, 80}, {1000, 2000}};
    EXPECT_EQ(list.String(), "80/1000-2000");
    EXPECT_TRUE(list.Check(80));
    EXPECT_TRUE(list.Check(1000));
    EXPECT_TRUE(list.Check(2000));
    EXPECT_FALSE(list.Check(81));
    EXPECT_FALSE(list.Check(2001));
    EXPECT_EQ(*NewUnsignedRanges<uint16_t>(list.String()), list);
    auto full = NewUnsignedRanges<uint16_t>(Join(1, 28, '/'));
    EXPECT_EQ(*NewUnsignedRanges<uint16_t>(full->String()), *full);
}

TEST(IntRanges, RangeVisitsInOrderAndStops) {
    std::vector<unsigned> seen;
    auto collect = [&](auto v) {
        seen.push_back(v);
        return true;
    };
    IntRanges<uint16_t>{{0, 2}, {5, 5}}.Range(collect);
    EXPECT_EQ(seen, (std::vector<unsigned>{0, 1, 2, 5}));
    seen.clear();
    IntRanges<uint16_t>{{65534, 65535}, {1, 1}}.Range(collect);
    EXPECT_EQ(seen, (std::vector<unsigned>{65534, 65535, 1}));
    seen.clear();
    IntRanges<uint8_t>{{254, 255}}.Range(collect);
    EXPECT_EQ(seen, (std::vector<unsigned>{254, 255}));
    seen.clear();
    IntRanges<uint16_t>{{0, 2}, {7, 9}}.Range([&](uint16_t v) {
        seen.push_back(v);
        return v != 1;
    });
    EXPECT_EQ(seen, (std::vector<unsigned>{0, 1}));
}

TEST(IntRanges, Merge) {
    struct Case {
        std::vector<R16> in;
        std::vector<R16> want;
    };
    const Case cases[] = {
        {{}, {}},
        {{{10, 20}, {1, 5}, {6, 8}, {15, 30}}, {{1, 8}, {10, 30}}},
        {{{5, 10}, {12, 13}}, {{5, 10}, {12, 13}}},
        {{{5, 10}, {11, 20}}, {{5, 20}}},
        {{{0, 65535}, {3, 4}}, {{0, 65535}}},
        {{{3, 4}, {0, 65535}}, {{0, 65535}}},
        {{{65535, 65535}, {65535, 65535}, {0, 0}}, {{0, 0}, {65535, 65535}}},
        {{{1, 100}, {2, 3}, {50, 60}, {101, 101}}, {{1, 101}}},
    };
    for (const auto& c : cases) {
        IntRanges<uint16_t> list(c.in);
        IntRanges<uint16_t>& merged = list.Merge();
        EXPECT_EQ(&merged, &list);
        EXPECT_EQ(list, IntRanges<uint16_t>(c.want)) << IntRanges<uint16_t>(c.in).String();
    }
}

TEST(Range, ContainsVariants) {
    R16 r(5, 10);
    EXPECT_TRUE(r.Contains(5));
    EXPECT_TRUE(r.Contains(10));
    EXPECT_FALSE(r.Contains(11));
    EXPECT_TRUE(r.LeftContains(5));
    EXPECT_FALSE(r.LeftContains(10));
    EXPECT_FALSE(r.RightContains(5));
    EXPECT_TRUE(r.RightContains(10));
    EXPECT_EQ(NewRange<uint16_t>(10, 5), r);
    EXPECT_EQ(r.String(), "5-10");
    EXPECT_EQ(R16(7, 7).String(), "7");
}

}  // namespace
}  // namespace core::utils
