// The tracker rules: the page's order, the table's comparator and header presses, the cells,
// the row and detail texts, what a paused list retains, and when the list model rebuilds the table.

#include <gtest/gtest.h>

#include "app/providers/container.h"
#include "app/views/connection/tracker_rules.h"
#include "app/views/connection/view_models.h"

namespace app::views::connection {
namespace {

// Network and port are fixed so that destination texts differ only by what a test sets itself. The
// start is given in seconds and stored in microseconds: 100 becomes 100,000,000.
TrackerInfo Info(std::string id, std::int64_t up, std::int64_t down, std::int64_t startSeconds) {
    TrackerInfo t;
    t.id = std::move(id);
    t.upload = up;
    t.download = down;
    t.start = models::DateTime::fromMicros(startSeconds * 1'000'000, true);
    t.metadata.network = "tcp";
    t.metadata.destinationPort = "443";
    return t;
}

// Reduces a list to its ids, so a failed order check prints the order and not whole records.
std::vector<std::string> Ids(const std::vector<TrackerInfo>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.id);
    return out;
}

TEST(TrackerRules, PageOrderIsTrafficThenLaterStartThenId) {
    // f leads with 100. Then a, b and c all total 10 from different splits and share a start, so
    // their ids decide. Last come e and d with 1 each, where e started later (60 against 50).
    const auto sorted = SortedByTraffic({Info("c", 10, 0, 100), Info("b", 5, 5, 100), Info("a", 0, 10, 100),
                                         Info("d", 1, 0, 50), Info("e", 1, 0, 60), Info("f", 100, 0, 1)});
    EXPECT_EQ(Ids(sorted), (std::vector<std::string>{"f", "a", "b", "c", "e", "d"}));
}

TEST(TrackerRules, HeaderPresses) {
    struct Case {
        TableSort before;
        Column pressed;
        TableSort after;
    };
    // Covers both kinds of press: the first and fourth rows flip the sorted column, the others
    // move to a new one. The move from destination to upload shows that the ascending direction is
    // not carried over.
    const Case cases[] = {
        {{Column::time, false}, Column::time, {Column::time, true}},
        {{Column::time, false}, Column::destination, {Column::destination, true}},
        {{Column::destination, true}, Column::upload, {Column::upload, false}},
        {{Column::upload, false}, Column::upload, {Column::upload, true}},
        {{Column::upload, true}, Column::currentProxy, {Column::currentProxy, true}},
        {{Column::process, true}, Column::download, {Column::download, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(PressHeader(c.before, c.pressed), c.after);
}

TEST(TrackerRules, TableOrderFallsBackToTheIdInBothDirections) {
    // x and y tie on every key used below, while z and a differ from them in upload and start.
    auto x = Info("x", 5, 0, 10), y = Info("y", 5, 0, 10), z = Info("z", 9, 0, 20), a = Info("a", 1, 0, 30);
    x.metadata.host = "b.test";
    y.metadata.host = "b.test";
    z.metadata.host = "B.test";  // ordinal: upper case first
    a.metadata.host = "a.test";
    // y stands before x on purpose: a stable sort without the id tie-break would leave them that
    // way and fail each check.
    const std::vector<TrackerInfo> list{y, z, a, x};
    EXPECT_EQ(Ids(SortedForTable(list, {Column::destination, true})),
              (std::vector<std::string>{"z", "a", "x", "y"}));
    // The keys are reversed against the check above, yet x still comes before y.
    EXPECT_EQ(Ids(SortedForTable(list, {Column::destination, false})),
              (std::vector<std::string>{"x", "y", "a", "z"}));
    EXPECT_EQ(Ids(SortedForTable(list, {Column::upload, false})),
              (std::vector<std::string>{"z", "x", "y", "a"}));
    EXPECT_EQ(Ids(SortedForTable(list, {Column::upload, true})),
              (std::vector<std::string>{"a", "x", "y", "z"}));
    // Newest start first: a at 30, z at 20, then the pair at 10 by id.
    EXPECT_EQ(Ids(SortedForTable(list, {Column::time, false})),
              (std::vector<std::string>{"a", "z", "x", "y"}));
}

TEST(TrackerRules, CellsAndRowTexts) {
    // One record is changed step by step, so each check depends on the fields set or cleared
    // before it.
    auto t = Info("1", 1536, 2048, 1'700'000'000);
    t.metadata.destinationIP = "10.0.0.1";
    EXPECT_EQ(CellText(t, Column::destination), "tcp://10.0.0.1:443");
    t.metadata.host = "a.test";
    EXPECT_EQ(CellText(t, Column::destination), "tcp://a.test/10.0.0.1:443");
    t.metadata.destinationIP.clear();
    t.metadata.host.clear();
    // With neither host nor IP the network and port remain, so the cell is not blank.
    EXPECT_EQ(CellText(t, Column::destination), "tcp://:443");
    t.metadata.process = "app";
    EXPECT_EQ(CellText(t, Column::process), "app");
    t.metadata.uid = 1000;
    EXPECT_EQ(CellText(t, Column::process), "app(1000)");
    EXPECT_EQ(CellText(t, Column::currentProxy), "");
    t.chains = {"A", "G"};
    EXPECT_EQ(CellText(t, Column::currentProxy), "A → G");
    // 1536 / 1024 = 1.5.
    EXPECT_EQ(CellText(t, Column::upload), "1.5KB");
    t.download = -5;  // the core's garbage reads as nothing moved
    EXPECT_EQ(CellText(t, Column::download), "0B");
    // 120 seconds after the record's start, which the subtitle below reads as two minutes.
    const std::int64_t now = (1'700'000'000LL + 120) * 1'000'000;
    EXPECT_EQ(RowSubtitle(t, now), "2 minutes ago · 1.5KB ↑ 0B ↓");
    // Zero microseconds falls in 1970, the last year that counts as unknown.
    EXPECT_EQ(RelativeStart(models::DateTime::fromMicros(0, true), now), "Unknown");
}

TEST(TrackerRules, DetailLeavesOutEmptyValues) {
    // The uid, host, geo data and special proxy stay unset, so their parts of the detail must not
    // show up.
    auto t = Info("1", 0, 0, 1'700'000'000);
    t.rule = "DomainSuffix";
    t.rulePayload = "example.com";
    t.metadata.process = "curl";
    t.metadata.sourceIP = "127.0.0.1";
    t.metadata.sourcePort = "5000";
    t.metadata.destinationIP = "10.0.0.1";
    t.metadata.dnsMode = models::DnsMode::fakeIp;
    const auto sections = DetailSectionsOf(t);
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].title, "Basic info");
    bool rule = false;
    // Searches by label instead of position, so the check holds if rows are added or moved within
    // the section.
    for (const auto& r : sections[0].rows)
        rule = rule || (r.label == "Rule" && r.value == "DomainSuffix(example.com)");
    EXPECT_TRUE(rule);
    // Compares the whole section, which proves that the unset host, geo and remote rows are gone
    // and not merely blank. The port 443 comes from Info.
    EXPECT_EQ(sections[1].rows,
              (std::vector<DetailRow>{{"Source", "127.0.0.1:5000"}, {"Destination", "10.0.0.1:443"}}));
    EXPECT_EQ(sections[2].rows, (std::vector<DetailRow>{{"DNS mode", "fakeIp"}}));
}

TEST(TrackerRules, RetentionWhilePaused) {
    // Builds n records with consecutive ids from "r<from>", oldest first.
    auto ring = [](int from, int n) {
        std::vector<TrackerInfo> v;
        for (int i = from; i < from + n; ++i) v.push_back(Info("r" + std::to_string(i), 0, 0, i));
        return models::List<TrackerInfo>(std::move(v));
    };
    const auto shown = ring(0, 2000);
    const auto after = Retained(shown, ring(300, 2000));
    // r0 to r299 have left the new list and are kept on top, followed by the 2000 new entries: 300
    // + 2000 = 2300.
    ASSERT_EQ(after.size(), 2300u);
    EXPECT_EQ(after[0].id, "r0");
    EXPECT_EQ(after[2299].id, "r2299");
    // Nothing of the shown list in the new one: all kept, cut at 4000.
    const auto capped = Retained(after, ring(2300, 2000));
    // 2300 + 2000 would be 4300. The cut takes the tail, so r0 to r3999 stay and the newest 300
    // are left out.
    EXPECT_EQ(capped.size(), 4000u);
    EXPECT_EQ(capped[3999].id, "r3999");
    EXPECT_EQ(Retained({}, ring(0, 3)).size(), 3u);
    // An empty new list empties the result, unlike a new list that merely shares no entry with the
    // old one.
    EXPECT_EQ(Retained(shown, {}).size(), 0u);
}

// A poll that brings the same list again moves the narrow list's revision (its relative times)
// but leaves the table's rows alone; a changed row, a filter or a header press rebuilds them.
TEST(TrackerListModel, TheTableIsRebuiltOnlyWhenItsRowsMayDiffer) {
    // The model keeps a pointer to the container, so the container is declared first and destroyed
    // last.
    providers::Container c;
    TrackerListModel m(c);
    const models::List<TrackerInfo> list({Info("a", 1, 2, 100), Info("b", 3, 4, 200)});
    m.setTrackerInfos(list);
    const int table = m.tableRevision(), revision = m.revision();
    // A separate list with equal records, so the check fails if the model compares identity
    // instead of content.
    m.setTrackerInfos(models::List<TrackerInfo>({Info("a", 1, 2, 100), Info("b", 3, 4, 200)}));
    EXPECT_EQ(m.tableRevision(), table);
    EXPECT_GT(m.revision(), revision);
    // Only b's download differs, 4 to 5, and one changed field is enough.
    m.setTrackerInfos(models::List<TrackerInfo>({Info("a", 1, 2, 100), Info("b", 3, 5, 200)}));
    EXPECT_EQ(m.tableRevision(), table + 1);
    m.search("zzz");
    // The query alone counts as a change; the records behind it are the same.
    EXPECT_EQ(m.tableRevision(), table + 2);
    // Column 0 is the destination. A press rebuilds the table even though the rows themselves have
    // not changed.
    m.pressHeader(0);
    EXPECT_EQ(m.tableRevision(), table + 3);
}

}  // namespace
}  // namespace app::views::connection
