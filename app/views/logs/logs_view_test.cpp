/*
 * Checks the logs page from its pure parts up to the whole view-model. The controller tests feed
 * overlapping slices of numbered lines, as a ring would hold them at successive refreshes, and
 * look at what a filter, a pause or a resume leaves. The view-model tests append to a ring source
 * and move a fake clock by hand, so refresh times are exact and nothing sleeps. Export runs in the
 * background, so those tests spin until it has ended. The last test puts the app's container
 * behind the source instead of the test ring.
 */
#include "app/views/logs/logs_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <regex>

#include "app/common/fake_clock.h"
#include "app/common/qt_test_support.h"
#include "app/providers/app_state.h"
#include "app/providers/container.h"

namespace app::views::logs {
namespace {

using models::Log;
using models::LogLevel;

// The default time is fixed, so two lines with the same level and payload are equal, which the
// comparisons between slices rely on.
Log line(LogLevel level, std::string payload, std::string time = "2024-05-01 12:30:05") {
    return Log{.logLevel = level, .payload = std::move(payload), .dateTime = std::move(time)};
}

LogList numbered(int first, int count) {
    std::vector<Log> out;
    for (int i = 0; i < count; ++i) out.push_back(line(LogLevel::info, "line " + std::to_string(first + i)));
    return LogList(std::move(out));
}

std::vector<std::string> payloads(const LogList& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(l.payload);
    return out;
}

TEST(LogsViewFilter, QueryAndKeywordsDecideTheShownLines) {
    // The third line has level error but WARN in its payload, so a match by payload can be told
    // from a match by level.
    const LogList logs{line(LogLevel::info, "Starting"), line(LogLevel::warning, "slow dial"),
                       line(LogLevel::error, "dial failed: WARN"), line(LogLevel::debug, " padded "),
                       line(LogLevel::info, "two  blanks")};
    struct Case {
        std::string query;
        std::vector<std::string> keywords;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}, {"Starting", "slow dial", "dial failed: WARN", " padded ", "two  blanks"}},
        // The level name counts as well as the payload, in any case.
        {"warn", {}, {"slow dial", "dial failed: WARN"}},
        {"WARN", {}, {"slow dial", "dial failed: WARN"}},
        // Not trimmed: the blanks must be in the payload.
        {" padded ", {}, {" padded "}},
        {"  ", {}, {"two  blanks"}},
        {"", {"error"}, {"dial failed: WARN"}},
        {"dial", {"warning"}, {"slow dial"}},
        // Two different levels leave nothing.
        {"", {"error", "warning"}, {}},
        {"nothing like it", {}, {}},
    };
    for (const auto& c : cases) {
        // A new controller for each case, so no query or keyword carries over from the one before.
        LogListController controller;
        controller.setLogs(logs);
        controller.search(c.query);
        controller.updateKeywords(models::StrList(c.keywords));
        EXPECT_EQ(payloads(controller.value().list()), c.want) << "query '" << c.query << "'";
    }
}

// A paused page adds new lines behind the ones it shows, although the ring has dropped its oldest,
// until the cap is reached.
TEST(LogsViewRetention, APausedPageKeepsItsLinesUpToTenThousand) {
    constexpr int ring = 5000;
    LogListController controller;
    ASSERT_TRUE(controller.setLogs(numbered(0, ring)));
    // This call is what pauses the page. It returns true when it changes the state and false when
    // repeated.
    ASSERT_TRUE(controller.setAutoScrollToEnd());
    EXPECT_FALSE(controller.setAutoScrollToEnd());
    // 1000 lines arrive between refreshes, and the ring drops as many.
    for (int step = 1; step <= 7; ++step) {
        // Taken before the update, so the expected size is the old size plus the 1000 new lines,
        // or the cap if that is less.
        const std::size_t before = controller.value().logs.size();
        controller.setLogs(numbered(step * 1000, ring));
        const auto& shown = controller.value().logs;
        EXPECT_EQ(shown.size(), std::min<std::size_t>(kPausedCap, before + 1000)) << step;
        // The lines shown at the pause stay first.
        EXPECT_EQ(shown[0].payload, "line 0");
        EXPECT_EQ(shown[ring - 1].payload, "line 4999");
    }
    EXPECT_EQ(controller.value().logs.size(), kPausedCap);
    EXPECT_EQ(controller.value().logs.back().payload, "line 9999");
    // Resuming shows the ring as it is.
    controller.resumeAutoScrollToEnd(numbered(7000, ring));
    EXPECT_TRUE(controller.value().autoScrollToEnd);
    EXPECT_EQ(payloads(controller.value().logs), payloads(numbered(7000, ring)));
}

// With no overlap the two slices are simply joined, and the gap between them is not marked.
TEST(LogsViewRetention, LinesThatCameAndWentBetweenRefreshesAreNeverShown) {
    LogListController controller;
    controller.setLogs(numbered(0, 5000));
    controller.setAutoScrollToEnd();
    // 6000 new lines: none of the shown ones is left in the ring.
    controller.setLogs(numbered(6000, 5000));
    const auto& shown = controller.value().logs;
    ASSERT_EQ(shown.size(), 10000u);
    EXPECT_EQ(shown[4999].payload, "line 4999");
    EXPECT_EQ(shown[5000].payload, "line 6000");
}

TEST(LogsViewRetention, AFollowingPageShowsTheRingAsItIs) {
    LogListController controller;
    controller.setLogs(numbered(0, 5000));
    controller.setLogs(numbered(1000, 5000));
    EXPECT_EQ(controller.value().logs.size(), 5000u);
    EXPECT_EQ(controller.value().logs[0].payload, "line 1000");
}

TEST(LogsViewStep, ContinuationsAreInsertsAndRemovals) {
    // The pair in want is dropped, then added. No value means that one list can't be reached from
    // the other by such a step.
    struct Case {
        LogList before, after;
        std::optional<std::pair<std::size_t, std::size_t>> want;
    } cases[] = {
        {{}, numbered(0, 3), std::pair{0u, 3u}},
        {numbered(0, 3), {}, std::pair{3u, 0u}},
        {numbered(0, 3), numbered(0, 5), std::pair{0u, 2u}},
        {numbered(0, 5), numbered(2, 5), std::pair{2u, 2u}},
        {numbered(0, 5), numbered(0, 5), std::pair{0u, 0u}},
        // Nothing in common, or the tail differs: no continuation.
        {numbered(0, 3), numbered(10, 3), std::nullopt},
        {numbered(0, 3), LogList{line(LogLevel::info, "line 1"), line(LogLevel::info, "other")},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto step = stepBetween(c.before, c.after);
        // An assertion, because the fields below may be compared only when both sides hold a
        // value.
        ASSERT_EQ(step.has_value(), c.want.has_value());
        if (step) {
            EXPECT_EQ(step->dropped, c.want->first);
            EXPECT_EQ(step->added, c.want->second);
        }
    }
}

// A control byte turns into the Unicode symbol at U+2400 plus its value, so 0x1b shows as U+241B.
// Delete, 0x7f, has its own at U+2421. Tab and newline stay, as they shape the text.
TEST(LogsViewPayload, ControlBytesBecomeVisibleSymbols) {
    // The length is given because a string built from the bare literal would end at the zero byte.
    EXPECT_EQ(displayPayload(std::string("a\0b", 3)), QString::fromUtf8("a\u2400b"));
    EXPECT_EQ(displayPayload("\x1b[31mred\x7f"), QString::fromUtf8("\u241b[31mred\u2421"));
    EXPECT_EQ(displayPayload("tab\tand\nline"), QStringLiteral("tab\tand\nline"));
    // A large payload of every byte value keeps its length, and no control character is left.
    std::string big;
    // The values run from 0 to 127, where one UTF-8 byte is one QChar, so the length in bytes can
    // be compared with the length of the QString.
    for (int i = 0; i < 200 * 1024; ++i) big.push_back(static_cast<char>(i % 128));
    const QString shown = displayPayload(big);
    EXPECT_EQ(shown.size(), static_cast<qsizetype>(big.size()));
    for (QChar c : shown) EXPECT_FALSE(c.unicode() < 0x20 && c != u'\t' && c != u'\n');
}

// A view-model over a ring of its own on a fake clock.
struct Fixture {
    Fixture() { common::TestApp(); }
    // The order of these members matters: the view-model refers to the clock and the source, so it
    // is declared after both and destroyed before them.
    common::FakeClock clock;
    RingLogSource source;
    LogsViewModel vm{clock};
    int refreshes = 0;
    // Lines appended before this call are the ones a page finds when it opens. The counter is
    // connected first, so it also sees signals sent while the source is set.
    void attach() {
        QObject::connect(&vm, &LogsViewModel::stateChanged, [this] { ++refreshes; });
        vm.setSource(&source);
    }
    // Payloads from the top row down, as the list shows them. The cast is there because lines() is
    // not const.
    QStringList shown() const {
        QStringList out;
        auto* m = const_cast<LogsViewModel&>(vm).lines();
        for (int r = 0; r < m->rowCount(); ++r)
            out << m->index(r, 0).data(LogLinesModel::PayloadRole).toString();
        return out;
    }
};

TEST(LogsViewModel, ABurstRefreshesOncePerWindowAndNotWhileHidden) {
    Fixture f;
    f.source.appendMany(3);
    f.attach();
    // The lines gathered before the page opened show at once, newest first.
    EXPECT_EQ(f.shown(), (QStringList{"line 2", "line 1", "line 0"}));
    const int before = f.refreshes;
    f.source.appendMany(500, "info", 3);
    // The clock has not moved, so the 500 new lines are in the source but not yet on the page.
    EXPECT_EQ(f.vm.count(), 3);
    f.clock.advance(std::chrono::milliseconds(300));
    EXPECT_EQ(f.refreshes, before + 1);
    EXPECT_EQ(f.vm.count(), 503);
    // Hidden: nothing, however long; shown again: the due refresh runs at once.
    f.source.setWindowVisible(false);
    f.source.appendMany(10, "info", 503);
    f.clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(f.vm.count(), 503);
    f.source.setWindowVisible(true);
    // Becoming visible makes the refresh due but leaves it to the clock. Advancing by zero runs it
    // without letting time pass.
    f.clock.advance(std::chrono::milliseconds(0));
    EXPECT_EQ(f.vm.count(), 513);
    // The same for an inactive page.
    f.vm.setPageActive(false);
    f.source.appendMany(1, "info", 513);
    f.clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(f.vm.count(), 513);
    f.vm.setPageActive(true);
    f.clock.advance(std::chrono::milliseconds(0));
    EXPECT_EQ(f.vm.count(), 514);
}

// Lines every 100 ms move the list once a second, not every 300 ms; a line after a quiet spell
// shows after the feed's 300 ms; a page shown again while an ask is held shows the lines at once.
TEST(LogsViewModel, AStreamMovesTheListOnceASecond) {
    Fixture f;
    f.attach();
    const int before = f.refreshes;
    int n = 0;
    // Thirty rounds of 100 ms make three seconds with 20 lines in each round, 600 in all.
    for (int i = 0; i < 30; ++i) {
        f.source.appendMany(20, "info", n);
        n += 20;
        f.clock.advance(std::chrono::milliseconds(100));
    }
    // One at each second.
    EXPECT_EQ(f.refreshes - before, 3);
    // Two seconds without new lines let any refresh still held run, so the count catches up with
    // n.
    f.clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(f.vm.count(), n);
    // Quiet, then one line: 300 ms.
    f.source.appendMany(1, "info", n++);
    f.clock.advance(std::chrono::milliseconds(299));
    EXPECT_EQ(f.vm.count(), n - 1);
    f.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(f.vm.count(), n);
    // Right after that refresh a line is held; hidden and shown again, it shows at once.
    f.source.appendMany(1, "info", n++);
    f.source.setWindowVisible(false);
    f.source.setWindowVisible(true);
    f.clock.advance(std::chrono::milliseconds(0));
    EXPECT_EQ(f.vm.count(), n);
}

// The list shows the newest line first, so lines arriving during a pause take the top rows and
// push the earlier ones down unchanged.
TEST(LogsViewModel, PausedTheShownRowsStayAndNewOnesGoAbove) {
    Fixture f;
    f.source.appendMany(5000);
    f.attach();
    f.vm.pause();
    const QStringList atPause = f.shown();
    f.source.appendMany(1000, "info", 5000);
    f.clock.advance(std::chrono::milliseconds(300));
    const QStringList now = f.shown();
    ASSERT_EQ(now.size(), 6000);
    // The 1000 new lines fill rows 0 to 999, and from row 1000 on the list equals the one at the
    // pause.
    EXPECT_EQ(now.mid(1000), atPause);
    EXPECT_EQ(now[0], "line 5999");
    f.vm.resume();
    // Resuming drops what the pause had kept: the ring holds 5000 lines, now 1000 to 5999.
    EXPECT_EQ(f.vm.count(), 5000);
    EXPECT_EQ(f.shown()[0], "line 5999");
}

TEST(LogsViewModel, ExportWritesTheWholeRingUnderTheDatedName) {
    Fixture f;
    f.source.append("info", "hello", "2024-05-01 12:30:05");
    // The export keeps the raw 0x01 byte, as the expected text below shows. The visible symbols
    // belong to the display alone.
    f.source.append("warning", "x\x01y", "2024-05-01 12:30:06");
    f.attach();
    // A filter does not shorten the export.
    f.vm.search("hello");
    bool saved = false;
    QObject::connect(&f.vm, &LogsViewModel::exported, [&](bool s) { saved = s; });
    f.vm.exportLogs();
    ASSERT_TRUE(common::SpinUntil([&] { return !f.vm.exporting(); }));
    EXPECT_TRUE(saved);
    // The name carries the day of the run, so its form is tested and not its value.
    EXPECT_TRUE(std::regex_match(f.source.savedName().toStdString(),
                                 std::regex(R"(zelk-varnel_\d{4}-\d{2}-\d{2}\.log)")));
    EXPECT_EQ(f.source.savedText().toStdString(),
              "Log(logLevel: LogLevel.info, payload: hello, dateTime: 2024-05-01 12:30:05)\n"
              "Log(logLevel: LogLevel.warning, payload: x\x01y, dateTime: 2024-05-01 12:30:06)");
}

// An empty ring is still saved, as an empty text under a name. A failed save reaches the page
// through exportFailed with the source's own error text.
TEST(LogsViewModel, ExportOfAnEmptyRingAndAFailedSave) {
    Fixture f;
    f.attach();
    f.vm.exportLogs();
    ASSERT_TRUE(common::SpinUntil([&] { return !f.vm.exporting(); }));
    EXPECT_EQ(f.source.savedText(), QString());
    EXPECT_FALSE(f.source.savedName().isEmpty());
    QString error;
    QObject::connect(&f.vm, &LogsViewModel::exportFailed, [&](const QString& e) { error = e; });
    f.source.setProperty("saveError", "disk full");
    f.vm.exportLogs();
    ASSERT_TRUE(common::SpinUntil([&] { return !f.vm.exporting(); }));
    EXPECT_EQ(error, "disk full");
}

// Ring changes and the window flag come from two providers, each mapped to its own signal of the
// source.
TEST(LogsViewContainerSource, FollowsTheAppRingAndTheWindowFlag) {
    common::TestApp();
    providers::Container container;
    ContainerLogSource source(container);
    int changes = 0, visibility = 0;
    QObject::connect(&source, &LogSource::changed, [&] { ++changes; });
    QObject::connect(&source, &LogSource::windowVisibleChanged, [&] { ++visibility; });
    auto logs = container.notifier<providers::Logs>(providers::logsProvider);
    logs->add(line(LogLevel::info, "core line"));
    logs->add(line(LogLevel::error, "second"));
    // Both lines were added before this flush, and the source still signals once for each.
    container.flush();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(payloads(source.snapshot()), (std::vector<std::string>{"core line", "second"}));
    EXPECT_TRUE(source.windowVisible());
    container.notifier<providers::UiVisible>(providers::uiVisibleProvider)->setState(false);
    container.flush();
    EXPECT_EQ(visibility, 1);
    EXPECT_FALSE(source.windowVisible());
}

}  // namespace
}  // namespace app::views::logs
