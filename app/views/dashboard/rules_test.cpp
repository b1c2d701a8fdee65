// The dashboard's deciding rules: density and grid by the body's size and text scale, the saved
// card order and drops, the kit's fit rules, and the cards' texts.

#include <gtest/gtest.h>

#include "app/views/dashboard/rules.h"

namespace app::views::dashboard {
namespace {

using D = DashboardDensity;

// Width decides first: below 640 the density is mobile however tall the body is, so 639 x 2000
// stays mobile. From 640 up, a height of 824 is the least that gives standard.
TEST(DashboardRules, DensityByLogicalSize) {
    struct Case {
        double w, h;
        D density;
    };
    // The result does not grow steadily with width. 859 x 900 is standard, yet 900 x 5000 is
    // compact, because widths from 860 to 1039 stay compact at these heights; at 1040 the 824
    // limit counts again. Each pair of neighbouring sizes pins one side of a limit.
    const Case cases[] = {
        {639, 2000, D::mobile},  {640, 824, D::standard},   {640, 823, D::compact},  {859, 900, D::standard},
        {860, 100, D::compact},  {900, 5000, D::compact},   {1039, 824, D::compact}, {1040, 824, D::standard},
        {1040, 823, D::compact}, {1920, 1080, D::standard},
    };
    for (const auto& c : cases) EXPECT_EQ(DensityOf(c.w, c.h), c.density) << c.w << "x" << c.h;
}

// Reduces a row to its card names in order, so that the composition can be compared apart from the
// widths, which are checked on their own.
std::vector<std::string> Cards(const GridRow& row) {
    std::vector<std::string> out;
    for (const auto& c : row.cells) out.push_back(NameOf(c.card));
    return out;
}

TEST(DashboardRules, LayoutsOfTheShownSizes) {
    // 480 and 720 wide (body 639 beside an 81 rail): one column with the edit toggle.
    for (double W : {480.0, 639.0}) {
        const auto l = LayoutOf(W, 800, 1);
        EXPECT_EQ(l.density, D::mobile);
        EXPECT_EQ(l.columns, 1);
        EXPECT_TRUE(l.editToggle);
        EXPECT_EQ(l.gap, 8);
        EXPECT_TRUE(l.rows.empty());
        // At 480 the centring term is (480 - 560) / 2 = -40, so the minimum of 16 holds; at 639 it
        // is 39.5 and the column is centred.
        EXPECT_EQ(l.padding.start, std::max(16.0, (W - 560) / 2));
    }
    // 1280 x 800 beside the 224 sidebar: 1056 wide, four compact columns, no toggle.
    const auto c = LayoutOf(1056, 800, 1);
    EXPECT_EQ(c.density, D::compact);
    EXPECT_EQ(c.columns, 4);
    EXPECT_FALSE(c.editToggle);
    // Must stop the test on a mismatch, since the lines below index the rows and an index past the
    // end of a vector is undefined.
    ASSERT_EQ(c.rows.size(), 4u);
    EXPECT_EQ(c.rows[0].height, 176);
    EXPECT_EQ(c.rows[1].height, 56);
    EXPECT_EQ(c.rows[2].height, 152);
    EXPECT_EQ(Cards(c.rows[0]),
              (std::vector<std::string>{"currentOutbound", "speedUpload", "speedDownload"}));
    EXPECT_EQ(Cards(c.rows[1]),
              (std::vector<std::string>{"outboundModeBar", "takeoverSystemProxy", "takeoverTun"}));
    // e = (1056 - 40 - 48) / 4 = 242 < 290: the service card spans two and no memory card.
    EXPECT_EQ(c.columnWidth, 242);
    EXPECT_EQ(Cards(c.rows[2]), (std::vector<std::string>{"intranetIp", "profiles", "serviceStatus"}));
    // A spanning cell also takes the gap it covers: 500 here. The row then adds up to 242 + 242 +
    // 500 + 2 * 16 = 1016, which is 1056 less the side padding.
    EXPECT_EQ(c.rows[2].cells[2].width, 2 * 242 + 16);
    // F = 0 + 24 + 176 + 56 + 152 + 48 = 456; 800 >= F + 220: the table row fills the rest.
    EXPECT_EQ(Cards(c.rows[3]), (std::vector<std::string>{"connectionsTable", "proxyGroups"}));
    EXPECT_EQ(c.rows[3].height, 800 - 456);
    EXPECT_TRUE(c.fillsHeight);
    // 1920 x 1080 beside the sidebar: standard, four columns with memory, the table row.
    const auto s = LayoutOf(1696, 1080, 1);
    EXPECT_EQ(s.density, D::standard);
    EXPECT_EQ(s.columns, 4);
    // (1696 - 40 - 48) / 4 = 402, which reaches the 290 that the memory card needs, so the service
    // card goes back to one column.
    EXPECT_EQ(s.columnWidth, 402);
    EXPECT_EQ(Cards(s.rows[2]),
              (std::vector<std::string>{"intranetIp", "profiles", "serviceStatus", "memoryInfo"}));
    EXPECT_EQ(Cards(s.rows[3]), (std::vector<std::string>{"connectionsTable", "proxyGroups"}));
    // The bottom row does not follow the column grid. Its two cells share the full 1656 less one
    // gap, 1640, in the ratio 3 to 2: 984 for the connections and 656 for the groups.
    const double whole = 4 * 402 + 3 * 16;
    EXPECT_DOUBLE_EQ(s.rows[3].cells[0].width + s.rows[3].cells[1].width + 16, whole);
    EXPECT_DOUBLE_EQ(s.rows[3].cells[0].width / s.rows[3].cells[1].width, 1.5);
}

TEST(DashboardRules, WideColumnsAreCappedAndCentred) {
    const auto l = LayoutOf(2400, 1200, 1);
    // Uncapped, a column would be (2400 - 40 - 48) / 4 = 578. The cap leaves 552 over, and half of
    // that, 276, is added to each side, so the base paddings of 16 and 24 keep their difference.
    EXPECT_EQ(l.columnWidth, 440);
    const double left = (2400 - 40 - 48 - 4 * 440) / 2.0;
    EXPECT_EQ(l.padding.start, 16 + left);
    EXPECT_EQ(l.padding.end, 24 + left);
}

TEST(DashboardRules, TextScaleMultipliesRowsAndTheCap) {
    // Density is judged on 1200 / 1.5 by 900 / 1.5, while the column width below is worked out
    // from the unscaled 1200.
    const auto l = LayoutOf(1200, 900, 1.5);
    EXPECT_EQ(l.scale, 1.5);
    EXPECT_EQ(l.density, D::compact);  // 800 x 600 logical
    EXPECT_EQ(l.columns, 2);
    ASSERT_EQ(l.rows.size(), 7u);
    // With two columns the first three grid rows each break into two, and the summary row comes
    // last. Scaled, the rows alone take 880 * 1.5 = 1320, more than the 900 available, so the last
    // one stays at its least height.
    const double heights[] = {176, 176, 56, 56, 152, 152, 112};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(l.rows[i].height, heights[i] * 1.5) << i;
    // Only the row heights and the cap grow with the text scale; the side padding of 40 and the
    // gap of 16 do not.
    EXPECT_EQ(l.columnWidth, (1200 - 40 - 16) / 2.0);  // 572, under the cap of 660
    EXPECT_EQ(LayoutOf(3000, 2000, 1.5).columnWidth, 660);
    // Below 1, the scale is 1.
    EXPECT_EQ(LayoutOf(1200, 900, 0.8).scale, 1);
}

TEST(DashboardRules, BottomRowByTheHeightLeft) {
    // 1056 wide, F = 456 at top inset 0: below F + 220 the summary row fills, below F + 112 it
    // keeps its height and the page scrolls.
    struct Case {
        double H;
        std::vector<std::string> cards;
        double height;
        bool fills;
    };
    const Case cases[] = {
        {676, {"connectionsTable", "proxyGroups"}, 220, true},
        {675, {"connectionStats", "proxyGroupsSummary"}, 219, true},
        {568, {"connectionStats", "proxyGroupsSummary"}, 112, true},
        {500, {"connectionStats", "proxyGroupsSummary"}, 112, false},
    };
    // Height left over is H - 456: 220 just admits the table, 219 falls back to the summary, 112
    // still fills exactly. At 500 only 44 is left, so the row keeps 112 and the content is taller
    // than the body.
    for (const auto& c : cases) {
        const auto l = LayoutOf(1056, c.H, 1);
        ASSERT_EQ(l.rows.size(), 4u);
        EXPECT_EQ(Cards(l.rows[3]), c.cards) << c.H;
        EXPECT_EQ(l.rows[3].height, c.height) << c.H;
        EXPECT_EQ(l.fillsHeight, c.fills) << c.H;
    }
    // Four columns just wide enough for the memory card: e = 290.
    const double W = 4 * 290 + 40 + 48;
    EXPECT_EQ(LayoutOf(W, 1200, 1).rows[2].cells.size(), 4u);
    // One unit less gives e = 289.75, and the service card spans two columns in place of the
    // memory card.
    EXPECT_EQ(LayoutOf(W - 1, 1200, 1).rows[2].cells.size(), 3u);
}

TEST(DashboardRules, SavedOrderIsTakenOnlyAsAPermutation) {
    struct Case {
        std::vector<std::string> saved;
        std::optional<Order> order;
    };
    // An order holds slot numbers by position: the value at index 0 is the card shown first.
    const Order reversed{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    const Order moved{1, 2, 0, 3, 4, 5, 6, 7, 8, 9};
    const Case cases[] = {
        {{"9", "8", "7", "6", "5", "4", "3", "2", "1", "0"}, reversed},
        {{"1", "2", "0", "3", "4", "5", "6", "7", "8", "9"}, moved},
        // A slot twice, all ten present: duplicates dropped.
        {{"1", "1", "2", "0", "3", "4", "5", "6", "7", "8", "9"}, moved},
        {{"1", "2", "0", "3", "4", "5", "6", "7", "8", "10"}, std::nullopt},
        {{"1", "2", "0", "3", "4", "5", "6", "7", "8"}, std::nullopt},
        {{"1", "2", "x", "3", "4", "5", "6", "7", "8", "0"}, std::nullopt},
        {{"1", "2", "0", "3", "4", "5", "6", "7", "8", " 9"}, std::nullopt},
        {{"1", "2", "0", "3", "4", "5", "6", "7", "8", "-9"}, std::nullopt},
        {{}, std::nullopt},
    };
    // Dropping bad entries never repairs a list by itself: "10", "x", " 9" and "-9" each leave
    // nine slots, and the whole order is refused. The doubled "1" passes because ten distinct
    // slots remain.
    for (const auto& c : cases) EXPECT_EQ(RestoreOrder(c.saved), c.order);
    // Saving writes the same texts that the second case above restores, so an order survives the
    // round trip.
    EXPECT_EQ(SavedOrder(moved),
              (std::vector<std::string>{"1", "2", "0", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST(DashboardRules, DropMovesOneCard) {
    // The first card dropped below the third is third in the resulting list.
    EXPECT_EQ(DropCard(DefaultOrder(), 0, 2), (Order{1, 2, 0, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(DropCard(DefaultOrder(), 9, 0), (Order{9, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(DropCard(DefaultOrder(), 3, 3), std::nullopt);
    // The two indexes are treated differently out of range: a source of 10 names no card and gives
    // none, whereas a target of 40 is clamped to the last position.
    EXPECT_EQ(DropCard(DefaultOrder(), 10, 0), std::nullopt);
    EXPECT_EQ(DropCard(DefaultOrder(), 2, 40), (Order{0, 1, 3, 4, 5, 6, 7, 8, 9, 2}));
}

TEST(DashboardRules, CardKitSizes) {
    EXPECT_EQ(CardRadius(D::mobile), 34);
    EXPECT_EQ(CardRadius(D::standard), 32);
    EXPECT_EQ(DefaultCardPadding(D::mobile), (CardPadding{22, 20}));
    EXPECT_EQ(DefaultCardPadding(D::compact), (CardPadding{20, 16}));
    EXPECT_EQ(DefaultCardPadding(D::standard), (CardPadding{20, 18}));
    EXPECT_EQ(CappedTrailingWidth(100), 46);
    // The result stops at 0 for a very narrow row.
    EXPECT_EQ(CappedTrailingWidth(6), 0);
    // Natural 120: fits scaled in 100, cut in 89, never enlarged.
    ASSERT_TRUE(FitScale(120, 100));
    EXPECT_DOUBLE_EQ(*FitScale(120, 100), 100.0 / 120);
    // 90 / 120 is exactly the 75 % limit, which still counts as fitting; 89 / 120 is about 0.742
    // and is cut.
    EXPECT_EQ(FitScale(120, 90), 0.75);
    EXPECT_EQ(FitScale(120, 89), std::nullopt);
    EXPECT_EQ(FitScale(120, 500), 1.0);
    // room = 300 - 22 - 38 - 24 - 52 = 164
    EXPECT_TRUE(IconFits(300, 22, 38, {164, 100}));
    // One title that is too wide is enough to refuse the badge, and a title of exactly the room's
    // width still fits.
    EXPECT_FALSE(IconFits(300, 22, 38, {100, 165}));
}

TEST(DashboardRules, NumberTexts) {
    struct Case {
        double v;
        const char* text;
    };
    const Case speeds[] = {{1536, "1.5 KB/s"}, {1024, "1 KB/s"},         {0, "0 B/s"},
                           {-200, "0 B/s"},    {200 * 1024, "200 KB/s"}, {5.5 * 1024 * 1024, "5.5 MB/s"}};
    for (const auto& c : speeds) EXPECT_EQ(SpeedText(c.v), c.text) << c.v;
    // 0.125 and 0.005 land on the halves 12.5 and 0.5 and go up; rounding halves to even would
    // give 12% and 0%.
    const Case percents[] = {{0.125, "13%"}, {0.124, "12%"}, {0, "0%"}, {1, "100%"}, {0.005, "1%"}};
    for (const auto& c : percents) EXPECT_EQ(PercentOf(c.v), c.text) << c.v;
    EXPECT_EQ(CountText(99'999), "99,999");
    EXPECT_EQ(CountText(12'345), "12,345");
    EXPECT_EQ(CountText(7), "7");
    EXPECT_EQ(CountText(100'000), "100K");
    EXPECT_EQ(CountText(2'500'000), "2.5M");
    EXPECT_EQ(UsageFraction(10, 20, 0), 0);
    EXPECT_EQ(UsageFraction(10, 20, 40), 0.75);
    EXPECT_EQ(UsageFraction(100, 20, 40), 1);
    // 10 / 1.06 - 86 - 10 is negative, so the minimum of 36 applies. A width of 212 gives 200 - 96
    // = 104.
    EXPECT_EQ(SpeedTileChartHeight(10, 1), 36);
    EXPECT_DOUBLE_EQ(SpeedTileChartHeight(212, 1), 212 / 1.06 - 86 - 10);
}

TEST(DashboardRules, TheProfileCardNamesAnUnlabelledProfileByItsHost) {
    struct Case {
        const char* label;
        const char* url;
        const char* shown;
    };
    const Case cases[] = {{"Work", "http://a.test/x", "Work"},
                          {"", "http://user:pw@sub.example.test:8080/p.yaml?t=1", "sub.example.test"},
                          {" ", "https://[2001:db8::1]:443/p", "[2001:db8::1]"},
                          {"392745202952966144", "http://127.0.0.1:8080/g.yaml", "127.0.0.1"},
                          {"", "", "392745202952966144"},
                          {"", "file:///", "392745202952966144"}};
    // A blank label and a label equal to the id both count as no label. The host is shown without
    // user info, port, path or query, but an IPv6 host keeps its brackets. With no host in the URL
    // the id is the last resort.
    for (const auto& c : cases) EXPECT_EQ(ProfileCardLabel(c.label, c.url, "392745202952966144"), c.shown) << c.url;
}

TEST(DashboardRules, DaysLeftAndMemoryHistory) {
    const std::int64_t now = 1'700'000'000;
    EXPECT_EQ(DaysLeft(0, now), std::nullopt);
    // An expiry already past gives 0, not none; none is kept for profiles without an expiry.
    EXPECT_EQ(DaysLeft(now - 86400, now), 0);
    EXPECT_EQ(DaysLeft(now + 86400 * 3 + 100, now), 3);
    EXPECT_EQ(DaysLeft(now + 86400LL * 20000, now), 9999);
    std::vector<double> h;
    // The history is passed by value and handed back, so each result has to be stored again.
    // Samples 0 to 44 go in and the oldest 15 fall out.
    for (int i = 0; i < 45; ++i) h = PushMemorySample(std::move(h), i);
    ASSERT_EQ(h.size(), 30u);
    EXPECT_EQ(h.front(), 15);
    EXPECT_EQ(h.back(), 44);
}

TEST(DashboardRules, OutboundCardTexts) {
    EXPECT_EQ(StateChip(true, true), (Chip{"Suspended...", ChipTone::warn}));
    EXPECT_EQ(StateChip(true, false), (Chip{"Running", ChipTone::ok}));
    EXPECT_EQ(StateChip(false, false), (Chip{"Not running", ChipTone::idle}));
    models::IpQuality q;
    q.ip = "203.0.113.7";
    q.type = models::IpType::hosting;
    // An empty organisation counts as absent, so the AS number is shown.
    q.organization = "";
    q.asn = 64500;
    EXPECT_EQ(IpChips(q, false),
              (std::vector<Chip>{{"Data center", ChipTone::idle}, {"Quality Normal", ChipTone::idle}}));
    EXPECT_EQ(OrganizationText(q, false), "AS64500");
    q.isTor = true;
    EXPECT_EQ(IpChips(q, false)[1], (Chip{"Quality Risky", ChipTone::warn}));
    q.organization = "Example Hosting";
    EXPECT_EQ(OrganizationText(q, false), "Example Hosting");
    q.organization.reset();
    q.asn.reset();
    EXPECT_EQ(OrganizationText(q, false), "—");
    EXPECT_EQ(OrganizationText(std::nullopt, true), std::nullopt);
    EXPECT_EQ(IpChips(std::nullopt, true), std::vector<Chip>{});
    EXPECT_EQ(IpChips(std::nullopt, false), (std::vector<Chip>{{"Unknown type", ChipTone::idle}}));
    EXPECT_EQ(RunTimeText(true, 3'723'000), "01:02:03");
    // 1000 hours is past the three digits for hours, so the text stops at its highest value. The
    // LL keeps the product, 3,600,000,000, from overflowing a 32-bit int.
    EXPECT_EQ(RunTimeText(true, 1000LL * 3600 * 1000), "999:59:59");
    EXPECT_EQ(RunTimeText(true, std::nullopt), "00:00:00");
    EXPECT_EQ(RunTimeText(false, 5000), "—");
}

TEST(DashboardRules, ServiceAndAddressTexts) {
    EXPECT_EQ(ServiceStatusText(true, 120), "…");
    EXPECT_EQ(ServiceStatusText(false, std::nullopt), "—");
    EXPECT_EQ(ServiceStatusText(false, -1), "Timeout");
    EXPECT_EQ(ServiceStatusText(false, 42), "42 ms");
    // An answer within 0 ms is raised to 1 because the status line reads anything below 1 as a
    // timeout.
    EXPECT_EQ(ProbeResult(0), 1);
    EXPECT_EQ(ProbeResult(std::nullopt), -1);
    EXPECT_EQ(IntranetAddress(std::nullopt, true, 7890), std::nullopt);
    EXPECT_EQ(IntranetAddress(std::string(), true, 7890), std::nullopt);
    EXPECT_EQ(IntranetAddress(std::string("192.168.1.5"), false, 7890), "192.168.1.5");
    EXPECT_EQ(IntranetAddress(std::string("192.168.1.5"), true, 7890), "192.168.1.5:7890");
    // The hold overrides the real status, so a core that is already connected still shows as
    // connecting until it ends.
    EXPECT_EQ(ShownCoreStatus(models::CoreStatus::connected, true), "connecting");
    EXPECT_EQ(ShownCoreStatus(models::CoreStatus::disconnected, false), "disconnected");
    models::TrackerInfo t;
    t.metadata.network = "tcp";
    t.metadata.destinationIP = "10.0.0.1";
    t.metadata.destinationPort = "443";
    // Without a process name the source cell falls back to the network in capitals; once a process
    // is set below, it shows the name with the uid.
    EXPECT_EQ(SourceText(t), "TCP");
    EXPECT_EQ(DestinationText(t), "10.0.0.1:443");
    EXPECT_EQ(FirstProxyText(t), "DIRECT");
    t.metadata.process = "curl";
    t.metadata.uid = 1000;
    t.chains = {"A", "G"};
    EXPECT_EQ(SourceText(t), "curl(1000)");
    EXPECT_EQ(FirstProxyText(t), "A");
}

}  // namespace
}  // namespace app::views::dashboard
