#include "app/widgets/keyed_list.h"

#include <gtest/gtest.h>

#include <set>

#include "app/common/fake_clock.h"
#include "app/widgets/quick_items.h"

namespace app::widgets {
namespace {

std::vector<std::pair<QString, QVariant>> snap(const std::string& keys) {
    std::vector<std::pair<QString, QVariant>> out;
    for (char c : keys) out.emplace_back(QString(QChar(c)), QVariant(QString(QChar(c)) + "-item"));
    return out;
}

// Displayed rows as "A b C": upper case for present rows, lower case for leaving ones.
std::string shown(const std::vector<KeyedEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ' ';
        const char c = e.key.at(0).toLatin1();
        out += e.leaving ? static_cast<char>(std::tolower(c)) : c;
    }
    return out;
}

TEST(KeyedDiff, SnapshotPairs) {
    struct Case {
        const char* from;
        const char* to;
        const char* want;
        std::size_t reverses, forwards;
    } cases[] = {
        {"ABCD", "ACD", "A b C D", 1, 0},  // B shrinks between A and C
        {"ABC", "CAB", "C A B", 0, 0},     // moves only
        {"AB", "", "a b", 2, 0},           // every row shrinks out where it stood
        {"", "AB", "A B", 0, 2},
        {"ABC", "CB", "C a B", 1, 0},      // A stays above its old follower B, wherever B went
        {"ABCD", "DA", "b c D A", 2, 0},
        {"ABCD", "BA", "B A c d", 2, 0},   // a run after the last survivor stays at the end
        {"AB", "ABB", "A B", 0, 0},        // a repeated key is shown once
    };
    for (const auto& c : cases) {
        KeyedDiffResult first = diffKeyed({}, snap(c.from));
        for (auto& e : first.entries) e.animating = false;
        const KeyedDiffResult r = diffKeyed(first.entries, snap(c.to));
        EXPECT_EQ(shown(r.entries), c.want) << c.from << " -> " << c.to;
        EXPECT_EQ(r.reverses.size(), c.reverses) << c.from << " -> " << c.to;
        EXPECT_EQ(r.forwards.size(), c.forwards) << c.from << " -> " << c.to;
    }
}

TEST(KeyedDiff, VanishAndReturnKeepsOneRow) {
    auto a = diffKeyed({}, snap("AB")).entries;
    a = diffKeyed(a, snap("A")).entries;
    ASSERT_EQ(shown(a), "A b");
    const KeyedDiffResult back = diffKeyed(a, snap("AB"));
    EXPECT_EQ(shown(back.entries), "A B");
    EXPECT_EQ(back.forwards, std::vector<QString>{"B"});  // grows back on its running controller
    // A new item under an existing key replaces the row's item without animation.
    auto settled = back.entries;
    for (auto& e : settled) e.animating = false;
    std::vector<std::pair<QString, QVariant>> changed{{"A", QVariant("new")}, {"B", QVariant("B-item")}};
    const KeyedDiffResult r = diffKeyed(settled, changed);
    EXPECT_EQ(r.entries[0].item.toString(), "new");
    EXPECT_FALSE(r.entries[0].animating);
    EXPECT_TRUE(r.forwards.empty() && r.reverses.empty());
}

TEST(KeyedAnimatedListModel, FirstSnapshotSettlesAndDismissalsRemove) {
    KeyedAnimatedListModel m;
    m.applySnapshot(snap("ABC"));
    ASSERT_EQ(m.rowCount(), 3);
    for (const auto& e : m.entries()) EXPECT_FALSE(e.animating);
    m.applySnapshot(snap("AC"));
    EXPECT_EQ(shown(m.entries()), "A b C");
    m.settle("B", true);
    EXPECT_EQ(shown(m.entries()), "A C");
    EXPECT_TRUE(m.data(m.index(1), KeyedAnimatedListModel::LastRole).toBool());
    m.applySnapshot(snap("CAD"));
    EXPECT_EQ(shown(m.entries()), "C A D");
    EXPECT_TRUE(m.entries()[2].animating);
    m.settle("D", false);
    EXPECT_FALSE(m.entries()[2].animating);
    // A dismissal that arrives after the row grew back leaves it.
    m.applySnapshot(snap("CA"));
    m.applySnapshot(snap("CAD"));
    m.settle("D", true);
    EXPECT_EQ(shown(m.entries()), "C A D");
}

// Off screen no delegate runs a row's grow or shrink, so nothing settles it: such rows settle at the
// first snapshot twice the duration later, and a stream of snapshots keeps the model its own size.
TEST(KeyedAnimatedListModel, RowsNoDelegateAnimatedSettleLater) {
    common::FakeClock clock;
    setWidgetsClock(&clock);
    KeyedAnimatedListModel m;  // duration 300
    m.applySnapshot(snap("ABC"));
    m.applySnapshot(snap("ACD"));
    EXPECT_EQ(shown(m.entries()), "A b C D");
    clock.advance(std::chrono::milliseconds(599));
    m.applySnapshot(snap("ACD"));
    EXPECT_EQ(shown(m.entries()), "A b C D") << "a delegate may still be shrinking it";
    EXPECT_TRUE(m.entries()[3].animating);
    clock.advance(std::chrono::milliseconds(1));
    m.applySnapshot(snap("ACDE"));
    EXPECT_EQ(shown(m.entries()), "A C D E");
    EXPECT_FALSE(m.entries()[2].animating) << "D grew long ago";
    EXPECT_TRUE(m.entries()[3].animating) << "E only now starts";
    // Snapshots ten times a second, each replacing a row, never let the leaving rows pile up.
    std::string keys = "ACDE";
    for (char next = 'F'; next <= 'Z'; ++next) {
        keys = keys.substr(1) + next;
        clock.advance(std::chrono::milliseconds(100));
        m.applySnapshot(snap(keys));
        EXPECT_LE(m.rowCount(), 4 + 7);
    }
    setWidgetsClock(nullptr);
}

// A snapshot tells the delegates of changed rows only (and the last row's flag).
TEST(KeyedAnimatedListModel, OnlyChangedRowsAreReported) {
    KeyedAnimatedListModel m;
    m.applySnapshot(snap("ABCDEFGHIJ"));
    std::vector<std::pair<int, int>> changed;
    QObject::connect(&m, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b, const QList<int>& roles) {
        if (roles != QList<int>{KeyedAnimatedListModel::LastRole}) changed.emplace_back(a.row(), b.row());
    });
    m.applySnapshot(snap("ABCDXEFGHIJ"));  // an insert: its row is new, the others are as they were
    EXPECT_TRUE(changed.empty());
    auto items = snap("ABCDXEFGHIJ");
    items[7].second = QString("G-new");
    m.applySnapshot(items);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], std::make_pair(7, 7));
    EXPECT_EQ(m.data(m.index(7), KeyedAnimatedListModel::ItemRole).toString(), "G-new");
}

}  // namespace
}  // namespace app::widgets
