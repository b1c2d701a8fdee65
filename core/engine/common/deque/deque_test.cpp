/*
 * Checks the ring buffer's capacity steps, element order and error texts through its public
 * methods. Contents are mostly compared by copying the deque, front first, into a vector, so a
 * test sees the logical order however the ring is wrapped. The tables of cases build a fresh deque
 * for each row, so no row depends on the one before, while the longer tests carry one deque
 * through several steps whose order matters.
 */
#include "core/engine/common/deque/deque.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::deque {
namespace {

template <class T>
std::vector<T> Items(const Deque<T>& d) {
    return d.AppendToSlice({});
}

Deque<std::string> Of(std::vector<std::string> items) {
    Deque<std::string> d;
    for (auto& s : items) d.PushBack(s);
    return d;
}

using V = std::vector<std::string>;

TEST(Deque, GrowsByDoublingAndKeepsOrder) {
    Deque<int> d;
    EXPECT_EQ(d.Cap(), 0);
    d.PushBack(0);
    EXPECT_EQ(d.Cap(), 8);
    for (int i = 1; i < 8; ++i) d.PushBack(i);
    EXPECT_EQ(d.Cap(), 8);
    // The ninth push finds the count equal to the capacity of 8, so the elements move into a ring
    // of 16 with the front back at slot 0.
    d.PushBack(8);
    EXPECT_EQ(d.Cap(), 16);
    EXPECT_EQ(Items(d), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Deque, ShrinksAtAQuarterButNotBelowBase) {
    Deque<int> d;
    for (int i = 0; i < 9; ++i) d.PushBack(i);
    while (d.Len() > 5) d.PopBack();
    // Five of 16 is not yet a quarter (5 * 4 is 20). The next pop leaves 4, and 4 * 4 equals 16,
    // so the ring halves to 8.
    ASSERT_EQ(d.Cap(), 16);
    EXPECT_EQ(d.PopFront(), 0);
    EXPECT_EQ(d.Len(), 4);
    EXPECT_EQ(d.Cap(), 8);
    while (d.Len() > 0) d.PopFront();
    // The pops pass through 2 elements, a quarter of 8, but the base capacity of 8 stops a further
    // halving.
    EXPECT_EQ(d.Cap(), 8);
}

TEST(Deque, PushFrontOnEmptyUsesTheLastSlot) {
    Deque<int> d;
    // The first push allocates 8 slots, then head_ steps back from 0 to 7 through the mask while
    // tail_ stays 0. Back must therefore step from 0 to slot 7, and Index must report the logical
    // position 0 rather than the slot.
    d.PushFront(42);
    EXPECT_EQ(d.Front(), 42);
    EXPECT_EQ(d.Back(), 42);
    EXPECT_EQ(d.Index([](int v) { return v == 42; }), 0);
    d.PushBack(43);
    d.PushFront(41);
    EXPECT_EQ(Items(d), (std::vector<int>{41, 42, 43}));
    EXPECT_EQ(d.At(2), 43);
}

TEST(Deque, Rotate) {
    struct Case {
        int64_t n;
        std::vector<int> want;
    };
    // Counts are reduced modulo the length 3: 4 acts as 1, 3 as 0, and -5 as -2, which brings 3
    // and then 2 to the front and gives 2, 3, 1.
    for (const Case& c : {Case{1, {2, 3, 1}}, Case{-1, {3, 1, 2}}, Case{3, {1, 2, 3}}, Case{0, {1, 2, 3}},
                          Case{4, {2, 3, 1}}, Case{-5, {2, 3, 1}}}) {
        Deque<int> d;
        for (int i = 1; i <= 3; ++i) d.PushBack(i);
        d.Rotate(c.n);
        EXPECT_EQ(Items(d), c.want) << c.n;
    }
    // A full ring only moves its indexes.
    Deque<int> full;
    for (int i = 0; i < 8; ++i) full.PushBack(i);
    full.Rotate(3);
    EXPECT_EQ(Items(full), (std::vector<int>{3, 4, 5, 6, 7, 0, 1, 2}));
    full.Rotate(-3);
    EXPECT_EQ(Items(full), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Deque, InsertRemoveSwap) {
    struct Case {
        int64_t at;
        V want;
    };
    // With four elements, position 1 is reached from the front since 1 * 2 < 4, while 2 and 3 are
    // reached from the back. Positions -5 and 99 become a push at the nearer end instead of a
    // range error.
    for (const Case& c : {Case{1, {"a", "x", "b", "c", "d"}}, Case{3, {"a", "b", "c", "x", "d"}},
                          Case{-5, {"x", "a", "b", "c", "d"}}, Case{99, {"a", "b", "c", "d", "x"}},
                          Case{2, {"a", "b", "x", "c", "d"}}}) {
        auto d = Of({"a", "b", "c", "d"});
        d.Insert(c.at, "x");
        EXPECT_EQ(Items(d), c.want) << c.at;
    }
    // Of five elements, positions 0 to 2 close the gap from the front and 3 and 4 from the back,
    // so both directions are covered.
    for (int64_t at = 0; at < 5; ++at) {
        auto d = Of({"a", "b", "c", "d", "e"});
        V want = {"a", "b", "c", "d", "e"};
        std::string removed = want[at];
        want.erase(want.begin() + at);
        EXPECT_EQ(d.Remove(at), removed);
        EXPECT_EQ(Items(d), want);
    }
    auto d = Of({"a", "b", "c"});
    d.Swap(0, 2);
    d.Swap(1, 1);
    EXPECT_EQ(Items(d), (V{"c", "b", "a"}));
    d.Set(1, "z");
    // The contents are now c, z, a. The search from the back passes a and stops at z, whose
    // position still counts from the front.
    EXPECT_EQ(d.RIndex([](const std::string& s) { return s != "a"; }), 1);
    EXPECT_EQ(d.Index([](const std::string& s) { return s == "q"; }), -1);
}

TEST(Deque, MisuseTexts) {
    struct Case {
        std::function<void(Deque<int>&)> op;
        const char* text;
    };
    const Case cases[] = {
        {[](Deque<int>& d) { d.Clear(), d.PopFront(); }, "deque: PopFront() called on empty queue"},
        {[](Deque<int>& d) { d.Clear(), d.PopBack(); }, "deque: PopBack() called on empty queue"},
        {[](Deque<int>& d) { d.Clear(), d.Front(); }, "deque: Front() called when empty"},
        {[](Deque<int>& d) { d.Clear(), d.Back(); }, "deque: Back() called when empty"},
        {[](Deque<int>& d) { d.At(5); }, "deque: index out of range 5 with length 5"},
        {[](Deque<int>& d) { d.Set(-1, 0); }, "deque: index out of range -1 with length 5"},
        {[](Deque<int>& d) { d.Remove(7); }, "deque: index out of range 7 with length 5"},
        {[](Deque<int>& d) { d.Swap(0, 5); }, "deque: index out of range 5 with length 5"},
        {[](Deque<int>& d) { d.Grow(-1); }, "deque.Grow: negative count"},
        {[](Deque<int>& d) {
             // The change is noticed at the start of the following step, so the visitor has to
             // return true; returning false would end the loop before the check.
             d.Iter()([&](int) {
                 d.PushBack(9);
                 return true;
             });
         },
         "deque: modified during iteration"},
        {[](Deque<int>& d) {
             d.RIter()([&](int) {
                 d.PopFront();
                 return true;
             });
         },
         "deque: modified during iteration"},
    };
    for (const Case& c : cases) {
        Deque<int> d;
        for (int i = 0; i < 5; ++i) d.PushBack(i);
        try {
            c.op(d);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(Deque, BaseCapacityAndGrow) {
    struct Case {
        int64_t n, want;
    };
    for (const Case& c : {Case{10, 16}, Case{3, 8}, Case{8, 8}, Case{17, 32}}) {
        Deque<int> d;
        d.SetBaseCap(c.n);
        d.PushBack(1);
        EXPECT_EQ(d.Cap(), c.want) << c.n;
    }
    Deque<int> d;
    d.Grow(20);
    EXPECT_EQ(d.Cap(), 32);
    for (int i = 0; i < 20; ++i) d.PushBack(i);
    EXPECT_EQ(d.Cap(), 32);
    d.Grow(0);
    // 20 elements in 32 slots leave 12 free, so 100 more need 120 slots and the doubling stops at
    // 128.
    d.Grow(100);
    EXPECT_EQ(d.Cap(), 128);
    EXPECT_EQ(d.Len(), 20);
    EXPECT_EQ(d.Front(), 0);
    EXPECT_EQ(d.Back(), 19);
}

TEST(Deque, SliceCopies) {
    Deque<int> d;
    std::vector<int> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    d.CopyInSlice(eight);
    EXPECT_EQ(d.Cap(), 8);
    EXPECT_EQ(d.Len(), 8);
    EXPECT_EQ(d.PopFront(), 1);
    // The pop freed slot 0 and the 9 takes it, so the ring is full with head_ and tail_ both at 1.
    d.PushBack(9);
    EXPECT_EQ(Items(d), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
    // The ring now wraps; copying out goes stretch by stretch.
    std::vector<int> out(5);
    EXPECT_EQ(d.CopyOutSlice(out), 5);
    EXPECT_EQ(out, (std::vector<int>{2, 3, 4, 5, 6}));
    std::vector<int> big(20, -1);
    EXPECT_EQ(d.CopyOutSlice(big), 8);
    EXPECT_EQ(big[7], 9);
    EXPECT_EQ(big[8], -1);
    // A shorter list clears first.
    std::vector<int> two = {7, 7};
    d.CopyInSlice(two);
    EXPECT_EQ(Items(d), (std::vector<int>{7, 7}));

    Deque<int> other;
    other.PushBack(5);
    EXPECT_EQ(other.Copy(d), 2);
    EXPECT_EQ(Items(other), (std::vector<int>{7, 7}));
    Deque<int> none;
    EXPECT_EQ(other.Copy(none), 0);
    EXPECT_EQ(other.Len(), 0);
}

TEST(Deque, PoppingSequences) {
    Deque<int> d;
    for (int i = 0; i < 10; ++i) d.PushBack(i);
    std::vector<int> got;
    // An element leaves the ring before the visitor sees it, so stopping on the second one still
    // removes both.
    d.IterPopFront()([&](int v) {
        got.push_back(v);
        return got.size() < 2;
    });
    EXPECT_EQ(got, (std::vector<int>{0, 1}));
    EXPECT_EQ(Items(d), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
    got.clear();
    d.IterPopBack()([&](int v) {
        got.push_back(v);
        return true;
    });
    EXPECT_EQ(got, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(d.Len(), 0);
    EXPECT_EQ(d.Cap(), 8);  // shrunk to fit after the sequence

    for (int i = 0; i < 3; ++i) d.PushBack(i);
    got.clear();
    d.RIter()([&](int v) {
        got.push_back(v);
        return true;
    });
    EXPECT_EQ(got, (std::vector<int>{2, 1, 0}));
}

TEST(Deque, RemovedSlotsDropTheirElements) {
    auto held = std::make_shared<int>(1);
    Deque<std::shared_ptr<int>> d;
    d.PushBack(held);
    d.PushBack(held);
    d.PushBack(held);
    d.PopFront();
    d.Rotate(1);
    d.Remove(0);
    // One copy left in the ring plus held itself makes 2.
    EXPECT_EQ(held.use_count(), 2);
    d.Clear();
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace core::deque
