#include "app/widgets/keyed_list.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// What a view learns from the model's signals alone, kept beside the model: after every snapshot it
// must read the model's rows in the model's order.
struct SignalShadow {
    explicit SignalShadow(KeyedAnimatedListModel& m) : m(m) {
        for (const auto& e : m.entries()) keys.push_back(e.key);
        QObject::connect(&m, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
            ++inserts;
            for (int r = first; r <= last; ++r)
                keys.insert(keys.begin() + r, this->m.data(this->m.index(r), KeyedAnimatedListModel::KeyRole).toString());
        });
        QObject::connect(&m, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
            keys.erase(keys.begin() + first, keys.begin() + last + 1);
        });
        QObject::connect(&m, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex&, int start, int end, const QModelIndex&, int row) {
                             ++moves;
                             std::vector<QString> moved(keys.begin() + start, keys.begin() + end + 1);
                             keys.erase(keys.begin() + start, keys.begin() + end + 1);
                             const int at = row > end ? row - (end - start + 1) : row;
                             keys.insert(keys.begin() + at, moved.begin(), moved.end());
                         });
        QObject::connect(&m, &QAbstractItemModel::modelReset, [this] {
            keys.clear();
            for (const auto& e : this->m.entries()) keys.push_back(e.key);
        });
    }
    std::vector<QString> modelKeys() const {
        std::vector<QString> out;
        for (const auto& e : m.entries()) out.push_back(e.key);
        return out;
    }
    KeyedAnimatedListModel& m;
    std::vector<QString> keys;
    int inserts = 0;
    int moves = 0;
};

std::vector<std::pair<QString, QVariant>> numbered(int from, int to) {
    std::vector<std::pair<QString, QVariant>> out;
    for (int i = from; i < to; ++i) out.emplace_back(QString::number(i), QVariant(i));
    return out;
}

// Rows that come together go in with one insert, at the end, at the top and in the middle.
TEST(KeyedAnimatedListModel, NewRowsTogetherAreOneInsert) {
    KeyedAnimatedListModel m;
    m.applySnapshot(numbered(0, 2000));
    SignalShadow view(m);
    auto items = numbered(0, 4000);  // a ring's second poll: 2,000 more at the end
    m.applySnapshot(items);
    EXPECT_EQ(view.inserts, 1);
    auto top = numbered(5000, 5300);
    top.insert(top.end(), items.begin(), items.end());
    m.applySnapshot(top);
    EXPECT_EQ(view.inserts, 2);
    auto middle = top;
    const auto more = numbered(6000, 6010);
    middle.insert(middle.begin() + 100, more.begin(), more.end());
    m.applySnapshot(middle);
    EXPECT_EQ(view.inserts, 3);
    EXPECT_EQ(view.keys, view.modelKeys());
    ASSERT_EQ(m.rowCount(), 4310);
    EXPECT_EQ(m.entries()[100].key, "6000");
}

// Only the rows that changed places move: the others keep theirs, however far the moved ones go.
TEST(KeyedAnimatedListModel, ReorderingMovesOnlyTheRowsThatChangedPlaces) {
    KeyedAnimatedListModel m;
    auto items = numbered(0, 2000);
    m.applySnapshot(items);
    SignalShadow view(m);
    std::rotate(items.begin(), items.begin() + 1, items.end());  // the top row to the bottom
    m.applySnapshot(items);
    EXPECT_EQ(view.moves, 1);
    for (int i : {10, 500, 1998}) std::swap(items[i], items[i + 1]);  // a few neighbours swap
    m.applySnapshot(items);
    EXPECT_EQ(view.moves, 4);
    std::reverse(items.begin(), items.end());  // a sort turned round: all but one must move
    m.applySnapshot(items);
    EXPECT_EQ(view.moves, 4 + 1999);
    EXPECT_EQ(view.inserts, 0);
    EXPECT_EQ(view.keys, view.modelKeys());
}

// Random snapshots (rows leaving, coming back, new runs, moves, repeated keys, rows settling on the
// way): the view's rows follow the model's through its signals.
TEST(KeyedAnimatedListModel, SignalsCarryEverySnapshotToTheView) {
    common::FakeClock clock;
    setWidgetsClock(&clock);
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    KeyedAnimatedListModel m;
    m.applySnapshot(numbered(0, 20));
    SignalShadow view(m);
    for (int step = 0; step < 400; ++step) {
        std::vector<std::pair<QString, QVariant>> items;
        const std::uint32_t size = next(40);
        for (std::uint32_t i = 0; i < size; ++i) {
            const int key = int(next(60));
            const int run = next(4) == 0 ? int(next(5)) + 1 : 1;
            for (int k = 0; k < run; ++k) items.emplace_back(QString::number(key + k), QVariant(step));
        }
        clock.advance(std::chrono::milliseconds(next(400)));
        m.applySnapshot(items);
        ASSERT_EQ(view.keys, view.modelKeys()) << "step " << step;
        if (next(3) == 0 && m.rowCount() > 0) {
            const auto& e = m.entries()[next(m.rowCount())];
            m.settle(e.key, e.leaving);
            ASSERT_EQ(view.keys, view.modelKeys()) << "settle at step " << step;
        }
    }
    setWidgetsClock(nullptr);
}

}  // namespace
}  // namespace app::widgets
