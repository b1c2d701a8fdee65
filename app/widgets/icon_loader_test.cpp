/*
 * Tests the icon cache end to end: real HTTP from a local nginx, files in temporary directories
 * and rows in a real database. The fixture installs its source and record writer in the
 * process-wide slots that icon items load through, and takes them out again afterwards. Expiry is
 * tested without waiting, by opening further sources on the same cache directory with clocks set
 * ahead. Log lines are captured because for some outcomes, such as a failed download, they are the
 * sign a test can wait for.
 */
#include "app/widgets/icon_loader.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>

#include <fstream>

#include "app/common/log.h"
#include "app/common/qt_test_support.h"
#include "app/common/silent_server.h"
#include "app/database/database.h"
#include "app/widgets/harness/harness.h"
#include "app/widgets/quick_items.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace app::widgets {
namespace {

// Turns the event loop until the condition holds, for up to 60 seconds of real time. It uses the
// wall clock, since network replies do not follow a stepped one. False means the time ran out.
template <class F>
bool spinUntil(F done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Icons from a local nginx through the stand-in download cache, recorded in a real database.
class IconLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The application comes first: the source's constructor connects to its aboutToQuit signal
        // and skips that when there is no instance.
        harness::GuiApp();
        // GoogleTest still calls TearDown after a skip, which is fine because TearDown touches
        // only the process-wide slots and none of the members left null here.
        if (tests::support::FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
        QImage img(8, 8, QImage::Format_ARGB32);
        img.fill(Qt::green);
        ASSERT_TRUE(img.save(QString::fromStdString((web_.Path() / "icon.png").string())));
        auto nginx = tests::support::Nginx::Start(web_.Path());
        ASSERT_TRUE(nginx) << nginx.Err().Message();
        nginx_ = std::move(*nginx);
        source_ = std::make_unique<HttpFileStreamSource>(QString::fromStdString((cache_.Path() / "cache").string()));
        setIconFileSource(source_.get());
        db_ = std::make_unique<database::Database>([file = dbDir_.Path() / "db.sqlite"] { return file; });
        // Waiting on the write inside the callback lets a test query the row as soon as the icon
        // shows.
        setIconRecordWriter([this](const std::string& url) { db_->iconRecordsDao().putIfAbsent(url).get(); });
        common::commonPrint.setOutput([this](const std::string& l) { lines_.push_back(l); });
    }
    void TearDown() override {
        // The writer and the log output capture this fixture, and the source belongs to it, so all
        // three are detached before the members are destroyed.
        common::commonPrint.setOutput({});
        setIconFileSource(nullptr);
        setIconRecordWriter({});
    }
    int linesWith(const std::string& text) const {
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                              [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    // Declared first and so destroyed last, after the server, source and database that use these
    // directories.
    tests::support::TempDir web_, cache_, dbDir_;
    std::unique_ptr<tests::support::Nginx> nginx_;
    std::unique_ptr<HttpFileStreamSource> source_;
    std::unique_ptr<database::Database> db_;
    std::vector<std::string> lines_;
};

TEST_F(IconLoaderTest, AFirstDownloadIsRecordedOnceAndACachedIconMakesNoRequest) {
    const QString url = QString::fromStdString(nginx_->Url("/icon.png"));
    std::vector<std::unique_ptr<TargetIconItem>> icons;
    for (int i = 0; i < 3; ++i) {
        icons.push_back(std::make_unique<TargetIconItem>());
        // The event loop does not turn between these calls, so the second and third icons find the
        // first one's download in flight and join it.
        icons.back()->setSrc(url);
    }
    ASSERT_TRUE(spinUntil([&] {
        return std::all_of(icons.begin(), icons.end(), [](const auto& i) { return !i->showsPlaceholder(); });
    }));
    EXPECT_EQ(source_->requests(), 1);
    // Each of the three subscriptions has its own record callback, hence three lines from one
    // request. The writer's putIfAbsent keeps the database at a single row.
    EXPECT_EQ(linesWith("The icon has been recorded: " + url.toStdString()), 3);
    EXPECT_EQ(db_->iconRecordsDao().query(url.toStdString()).get().size(), 1u);
    // Cached now: shown again without asking the server (which no longer has it).
    std::filesystem::remove(web_.Path() / "icon.png");
    // Drops the three earlier record lines, so the count below covers only the cached icon.
    lines_.clear();
    TargetIconItem again;
    again.setSrc(url);
    ASSERT_TRUE(spinUntil([&] { return !again.showsPlaceholder(); }));
    EXPECT_EQ(source_->requests(), 1);
    EXPECT_EQ(linesWith("recorded"), 0);
}

// The app keeps its source past the application object: the end of the application's loop ends a
// download in flight (its connection closes) and its manager, and a later miss asks nothing.
TEST(HttpFileStreamSourceEnd, TheApplicationsEndEndsTheDownloads) {
    harness::GuiApp();
    tests::support::TempDir cache;
    common::SilentServer silent;
    HttpFileStreamSource source(QString::fromStdString((cache.Path() / "cache").string()));
    int files = 0;
    auto subscription = source.getFileStreamV2(QString::fromStdString(silent.url("/icon.png")),
                                               [&](const QString&) { ++files; }, {});
    // Waits until the connection is open, so that the end of the loop meets a download in
    // progress.
    ASSERT_TRUE(spinUntil([&] { return silent.clients() == 1; }));

    // The source's aboutToQuit handler runs here and deletes its network manager.
    common::RunLoopToQuit();
    ASSERT_TRUE(spinUntil([&] { return silent.closed() == 1; }));
    // A different URL, so there is no cached copy to deliver and the call reaches the check for a
    // manager. It returns a subscription that stays silent, and the request count remains 1.
    auto later = source.getFileStreamV2(QString::fromStdString(silent.url("/other.png")),
                                        [&](const QString&) { ++files; }, {});
    QCoreApplication::processEvents();
    EXPECT_EQ(silent.clients(), 1);
    EXPECT_EQ(source.requests(), 1);
    EXPECT_EQ(files, 0);
}

TEST_F(IconLoaderTest, AnExpiredIconIsDeliveredThenReplacedAndAFreshOneIsNot) {
    const QString url = QString::fromStdString(nginx_->Url("/icon.png"));
    const QString dir = QString::fromStdString((cache_.Path() / "cache").string());
    auto read = [](const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // What the stream delivers (each file's bytes at the time) and how often it records.
    struct Stream {
        // Contents are kept rather than paths, because the old and the new copy are delivered
        // under the same path.
        std::vector<QByteArray> files;
        int recorded = 0;
        FileStreamSource::Subscription subscription;
    };
    auto subscribe = [&](HttpFileStreamSource& source, Stream& s) {
        s.subscription = source.getFileStreamV2(
            url, [&s, read](QString file) { s.files.push_back(read(file)); }, [&s] { ++s.recorded; });
    };
    Stream first;
    subscribe(*source_, first);
    ASSERT_TRUE(spinUntil([&] { return first.files.size() == 1; }));
    // Needs no further wait: the source runs the record callback right after the file callback,
    // within the same handler.
    EXPECT_EQ(first.recorded, 1);
    const QByteArray old = first.files[0];

    // The server's icon changes.
    QImage red(8, 8, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString((web_.Path() / "icon.png").string())));
    const QByteArray now = read(QString::fromStdString((web_.Path() / "icon.png").string()));
    // Guards the comparisons below, which could not tell the copies apart if both images had the
    // same bytes.
    ASSERT_NE(now, old);

    // A day later the copy is current: delivered once, nothing asked.
    HttpFileStreamSource dayLater(dir, [] { return QDateTime::currentDateTimeUtc().addDays(1); });
    Stream fresh;
    subscribe(dayLater, fresh);
    ASSERT_TRUE(spinUntil([&] { return fresh.files.size() == 1; }));
    // One more turn gives an unwanted second delivery the chance to show up.
    QCoreApplication::processEvents();
    EXPECT_EQ(fresh.files, std::vector<QByteArray>{old});
    EXPECT_EQ(dayLater.requests(), 0);

    // Past its 30 days: the old copy first, then the new one in its place, with no record; two
    // subscribers share one download.
    HttpFileStreamSource monthLater(dir, [] { return QDateTime::currentDateTimeUtc().addDays(31); });
    Stream expired, other;
    subscribe(monthLater, expired);
    subscribe(monthLater, other);
    // Two files each: the expired copy from the zero timer, then the replacement when the shared
    // download finishes.
    ASSERT_TRUE(spinUntil([&] { return expired.files.size() == 2 && other.files.size() == 2; }));
    EXPECT_EQ(expired.files, (std::vector<QByteArray>{old, now}));
    EXPECT_EQ(other.files, expired.files);
    // The file existed when both subscribed, so the source kept no record callback for either.
    EXPECT_EQ(expired.recorded + other.recorded, 0);
    EXPECT_EQ(monthLater.requests(), 1);
    // The path depends only on directory and URL, so the first source sees the copy written by the
    // later one.
    EXPECT_EQ(read(source_->pathOf(url)), now);

    // The replaced copy is valid from its own download on.
    HttpFileStreamSource afterThat(dir, [] { return QDateTime::currentDateTimeUtc().addDays(31); });
    Stream again;
    subscribe(afterThat, again);
    ASSERT_TRUE(spinUntil([&] { return again.files.size() == 1; }));
    EXPECT_EQ(afterThat.requests(), 0);
}

TEST_F(IconLoaderTest, FailuresAndOtherSchemesShowThePlaceholder) {
    lines_.clear();
    TargetIconItem file, missing;
    // The loader turns this scheme away inside the call itself, so the checks that follow need no
    // event loop.
    file.setSrc("file:///etc/hostname");
    EXPECT_TRUE(file.showsPlaceholder());
    EXPECT_EQ(linesWith("not an icon URL"), 1);
    EXPECT_EQ(source_->requests(), 0);
    missing.setSrc(QString::fromStdString(nginx_->Url("/missing.png")));
    // A failed download calls no listener, which leaves the log line as the event to wait for.
    ASSERT_TRUE(spinUntil([&] { return linesWith("Failed to download") == 1; }));
    EXPECT_TRUE(missing.showsPlaceholder());
    EXPECT_EQ(linesWith("recorded"), 0);
    // An SVG URL written in capitals is read as a raster image, and so falls back.
    std::ofstream(web_.Path() / "logo.SVG") << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
    TargetIconItem upper;
    upper.setSrc(QString::fromStdString(nginx_->Url("/logo.SVG")));
    // The download itself succeeds and is recorded like any other first one; only showing the file
    // falls back.
    ASSERT_TRUE(spinUntil([&] { return linesWith("recorded") == 1; }));
    // Another turn lets work queued by the delivery run before the placeholder is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(upper.showsPlaceholder());
}

}  // namespace
}  // namespace app::widgets
