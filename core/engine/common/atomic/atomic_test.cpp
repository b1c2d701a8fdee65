/*
 * Exercises the atomic cells from a single thread and from racing threads, then their string, JSON
 * and YAML forms. A recurring pattern puts a known value in a cell, runs a decode that must fail,
 * and loads again to show that the old value survived. The two typed_value headers are included
 * because they hold the template bodies of the JSON functions and of MarshalYAML. Finder and its
 * two JSON functions play the user type that a cell holds through a shared pointer.
 */
#include "core/engine/common/atomic/atomic.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/common/atomic/typed_value_json.h"
#include "core/engine/common/atomic/typed_value_yaml.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::atomic {
namespace {

struct Finder {
    std::string name;
};
// nlohmann finds this pair by argument-dependent lookup, so both functions must stay in Finder's
// namespace.
void to_json(nlohmann::json& j, const Finder& f) { j = {{"name", f.name}}; }
// at() throws on a missing key, and detail::FromJSON turns that exception into the returned error.
void from_json(const nlohmann::json& j, Finder& f) { f.name = j.at("name").get<std::string>(); }

TEST(TypedValue, EmptyCellReadsAsZero) {
    TypedValue<std::string> v;
    EXPECT_EQ(v.Load(), "");
    // Load gives the same empty string for an unset cell and a stored one; only the flag from
    // LoadOk tells them apart.
    EXPECT_FALSE(v.LoadOk().second);
    EXPECT_EQ(v.Swap("x"), "");
    EXPECT_EQ(v.LoadOk(), std::make_pair(std::string("x"), true));

    TypedValue<std::string> fresh;
    // A cell that was never stored matches the zero value, so this swap works as "set if unset".
    EXPECT_TRUE(fresh.CompareAndSwap("", "y"));
    EXPECT_EQ(fresh.Load(), "y");
    EXPECT_FALSE(fresh.CompareAndSwap("", "z"));
    EXPECT_TRUE(fresh.CompareAndSwap("y", "z"));  // equal value, not the same box
    EXPECT_EQ(fresh.Load(), "z");

    // Storing an empty string makes the cell set: the flag is true here, unlike for v above.
    auto made = NewTypedValue(std::string());
    EXPECT_EQ(made.LoadOk(), std::make_pair(std::string(), true));
}

TEST(TypedValue, InterfaceCellsCompareObjects) {
    auto mine = std::make_shared<Finder>(Finder{"tun0"});
    // Equal content at a different address, so a comparison by content would show up below as a
    // swap that wrongly succeeds.
    auto other = std::make_shared<Finder>(Finder{"tun0"});
    TypedValue<std::shared_ptr<Finder>> cell = NewTypedValue<std::shared_ptr<Finder>>(nullptr);
    EXPECT_EQ(*cell.MarshalJSON(), "null");
    EXPECT_TRUE(cell.CompareAndSwap(nullptr, mine));  // install only when none is held
    EXPECT_FALSE(cell.CompareAndSwap(nullptr, other));
    EXPECT_EQ(*cell.MarshalJSON(), R"({"name":"tun0"})");
    EXPECT_FALSE(cell.CompareAndSwap(other, nullptr));  // an equal object elsewhere is not ours
    EXPECT_TRUE(cell.CompareAndSwap(mine, nullptr));
    EXPECT_EQ(cell.Load(), nullptr);

    ASSERT_TRUE(cell.UnmarshalJSON(R"({"name":"eth0"})").IsNil());
    EXPECT_EQ(cell.Load()->name, "eth0");
    // The name key is missing, so from_json throws before UnmarshalJSON reaches Store, and the
    // cell keeps eth0.
    EXPECT_FALSE(cell.UnmarshalJSON(R"({"other":1})").IsNil());
    EXPECT_EQ(cell.Load()->name, "eth0");
}

TEST(TypedValue, OneOfTwoRacingSwapsWins) {
    // Repeated because in any one round the threads may run one after the other without
    // overlapping.
    for (int round = 0; round < 200; ++round) {
        TypedValue<std::string> cell = NewTypedValue(std::string("a"));
        std::atomic<int> wins = 0;
        // The bool result adds 0 or 1. Both threads expect "a" and neither writes it back, so
        // whichever swap comes second must fail and the sum is 1.
        std::thread t1([&] { wins += cell.CompareAndSwap("a", "b"); });
        std::thread t2([&] { wins += cell.CompareAndSwap("a", "c"); });
        t1.join();
        t2.join();
        ASSERT_EQ(wins, 1);
        ASSERT_NE(cell.Load(), "a");
    }
}

TEST(TypedValue, ReadersNeverSeeTornValues) {
    TypedValue<std::string> cell = NewTypedValue(std::string(64, 'a'));
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        // Each value is 64 copies of one letter, so a mix of two stores would show as a second
        // letter or a wrong length.
        for (int i = 0; i < 20000; ++i) cell.Store(std::string(64, static_cast<char>('a' + i % 26)));
        stop = true;
    });
    while (!stop) {
        std::string v = cell.Load();
        ASSERT_EQ(v.size(), 64u);
        ASSERT_EQ(v.find_first_not_of(v[0]), std::string::npos);
    }
    writer.join();
}

TEST(TypedValue, JSONOfTexts) {
    TypedValue<std::string> cell;
    ASSERT_TRUE(cell.UnmarshalJSON(R"("eth0")").IsNil());
    EXPECT_EQ(*cell.MarshalJSON(), R"("eth0")");
    cell.Store("<a&b>");
    EXPECT_EQ(*cell.MarshalJSON(), R"("\u003ca\u0026b\u003e")");
    cell.Store("eth0");
    // Two different failures: "12" parses but has the wrong type, while "{" does not parse at all.
    // Neither may reach the cell.
    EXPECT_FALSE(cell.UnmarshalJSON("12").IsNil());
    EXPECT_FALSE(cell.UnmarshalJSON("{").IsNil());
    EXPECT_EQ(cell.Load(), "eth0");
    // Goes through the to_json template for TypedValue, which writes the held value and no wrapper
    // object.
    nlohmann::json j = {{"interface", cell}};
    EXPECT_EQ(j.dump(), R"({"interface":"eth0"})");
}

TEST(Int64, Arithmetic) {
    Int64 v = NewInt64(5);
    // Add returns the new value, but Or and And return the one they replaced: 8 | 1 stores 9 and
    // returns 8, then 9 & 8 stores 8 and returns 9.
    EXPECT_EQ(v.Add(3), 8);
    EXPECT_EQ(v.Or(1), 8);
    EXPECT_EQ(v.Load(), 9);
    EXPECT_EQ(v.And(8), 9);
    EXPECT_EQ(v.Load(), 8);
    EXPECT_EQ(v.String(), "8");
    EXPECT_EQ(v.Swap(-12), 8);
    EXPECT_EQ(v.String(), "-12");
    EXPECT_FALSE(v.CompareAndSwap(0, 1));
    EXPECT_TRUE(v.CompareAndSwap(-12, INT64_MAX));
    // Overflow wraps around: INT64_MAX plus 1 becomes INT64_MIN.
    EXPECT_EQ(v.Add(1), INT64_MIN);
}

TEST(Int64, JSON) {
    // For a failing case want is not read, and message is compared only when ok is false.
    struct Case {
        const char* json;
        bool ok;
        int64_t want;
        const char* message;
    };
    const Case cases[] = {
        {"42", true, 42, ""},
        {" -7 ", true, -7, ""},
        {"null", true, 0, ""},
        {"9223372036854775807", true, INT64_MAX, ""},
        {"-9223372036854775808", true, INT64_MIN, ""},
        {"9223372036854775808", false, 0,
         "json: cannot unmarshal number 9223372036854775808 into Go value of type int64"},
        {"1.5", false, 0, "json: cannot unmarshal number 1.5 into Go value of type int64"},
        {"1e3", false, 0, "json: cannot unmarshal number 1e3 into Go value of type int64"},
        {"\"5\"", false, 0, "json: cannot unmarshal string into Go value of type int64"},
        {"true", false, 0, "json: cannot unmarshal bool into Go value of type int64"},
        {"", false, 0, "unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        // No case decodes to 99, so a cell left alone by a failure differs from one that null has
        // set to 0.
        Int64 v = NewInt64(99);
        Error err = v.UnmarshalJSON(c.json);
        EXPECT_EQ(err.IsNil(), c.ok) << c.json;
        EXPECT_EQ(v.Load(), c.ok ? c.want : 99) << c.json;
        if (!c.ok) {
            EXPECT_EQ(err.Message(), c.message);
        }
    }
    Int64 upload = NewInt64(1024);
    EXPECT_EQ(upload.MarshalJSON(), "1024");
    nlohmann::json j = {{"upload", upload}};
    EXPECT_EQ(j.dump(), R"({"upload":1024})");
}

TEST(Bool, OperationsAndJSON) {
    Bool b = NewBool(true);
    EXPECT_TRUE(b.Swap(false));
    EXPECT_FALSE(b.CompareAndSwap(true, true));
    EXPECT_TRUE(b.CompareAndSwap(false, true));
    EXPECT_EQ(b.String(), "true");
    EXPECT_EQ(b.MarshalJSON(), "true");

    Bool c;
    ASSERT_TRUE(c.UnmarshalJSON("true").IsNil());
    EXPECT_TRUE(c.Load());
    // A quoted boolean is a string and is refused. The cell holds true beforehand, so a wrongly
    // accepted "false" would be seen.
    EXPECT_EQ(c.UnmarshalJSON("\"false\"").Message(),
              "json: cannot unmarshal string into Go value of type bool");
    EXPECT_TRUE(c.Load());
    EXPECT_FALSE(c.UnmarshalJSON("tru").IsNil());
    EXPECT_TRUE(c.Load());
    ASSERT_TRUE(c.UnmarshalJSON("null").IsNil());
    EXPECT_FALSE(c.Load());
    nlohmann::ordered_json j = {{"alive", b}};
    EXPECT_EQ(j.dump(), R"({"alive":true})");
}

// A YAML document's value under key.
yaml::Value Doc(const char* text) {
    auto doc = yaml::Parse(text);
    EXPECT_TRUE(doc.Ok()) << text;
    // Returned by value because doc ends with this function. The text must have the key v, since
    // the result of Find is dereferenced directly.
    return *doc->Find("v");
}

TEST(YAML, BoolAndInt64) {
    Bool b;
    for (const char* t : {"v: true", "v: yes", "v: On"}) {
        // Reset on each pass, so that every spelling has to set true by itself.
        b.Store(false);
        ASSERT_TRUE(b.UnmarshalYAML(Doc(t)).IsNil()) << t;
        EXPECT_TRUE(b.Load()) << t;
    }
    ASSERT_TRUE(b.UnmarshalYAML(Doc("v: ~")).IsNil());
    EXPECT_FALSE(b.Load());
    b.Store(true);
    // The leading newline moves v to the second line, which shows that the reported number follows
    // the node's position.
    EXPECT_EQ(b.UnmarshalYAML(Doc("\nv: maybe")).Message(),
              "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool");
    EXPECT_EQ(b.UnmarshalYAML(Doc("v: [1]")).Message(),
              "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into bool");
    EXPECT_TRUE(b.Load());
    EXPECT_EQ(yaml::Emit(b.MarshalYAML()), "true\n");

    Int64 n = NewInt64(3);
    ASSERT_TRUE(n.UnmarshalYAML(Doc("v: -42")).IsNil());
    EXPECT_EQ(n.Load(), -42);
    EXPECT_EQ(n.UnmarshalYAML(Doc("v: 1.5")).Message(),
              "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into int64");
    // This is 2^64 - 1, an integer too large for int64. The message keeps only its first seven
    // digits.
    EXPECT_EQ(n.UnmarshalYAML(Doc("v: 18446744073709551615")).Message(),
              "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1844674...` into int64");
    EXPECT_EQ(n.Load(), -42);
    ASSERT_TRUE(n.UnmarshalYAML(Doc("v: null")).IsNil());
    EXPECT_EQ(n.Load(), 0);
    n.Store(7);
    EXPECT_EQ(yaml::Emit(n.MarshalYAML()), "7\n");
}

TEST(YAML, TypedValue) {
    TypedValue<std::string> name = NewTypedValue(std::string("eth0"));
    EXPECT_EQ(name.MarshalYAML(), yaml::Value("eth0"));
    // This overload hands a string to the callback to fill; when the callback returns an error,
    // the cell is left as it was.
    Error failed = name.UnmarshalYAML([](std::string&) { return errors::New("bad"); });
    EXPECT_EQ(failed.Message(), "bad");
    EXPECT_EQ(name.Load(), "eth0");
    ASSERT_TRUE(name.UnmarshalYAML([](std::string& out) {
                        out = "wlan0";
                        return Error();
                    })
                    .IsNil());
    EXPECT_EQ(name.Load(), "wlan0");
    TypedValue<std::shared_ptr<std::string>> none;
    // An empty pointer becomes a YAML null and is not dereferenced.
    EXPECT_TRUE(none.MarshalYAML().IsNull());
}

// Suspend must stay the enumerator with value 0, because a default Int32Enum is expected to read
// as it.
enum class TunnelStatus : int32_t { Suspend, Inner, Running };

TEST(SmallCells, Int32AndEnum) {
    Int32 mark;
    EXPECT_TRUE(mark.CompareAndSwap(0, 255));  // set only when unset
    EXPECT_FALSE(mark.CompareAndSwap(0, 7));
    EXPECT_EQ(mark.Load(), 255);
    mark.Store(0);
    EXPECT_EQ(NewInt32(-3).Load(), -3);

    Int32Enum<TunnelStatus> status;
    EXPECT_EQ(status.Load(), TunnelStatus::Suspend);
    status.Store(TunnelStatus::Running);
    EXPECT_EQ(status.Load(), TunnelStatus::Running);
    EXPECT_EQ(NewInt32Enum(TunnelStatus::Inner).Load(), TunnelStatus::Inner);
}

}  // namespace
}  // namespace core::atomic
