// The profiles page's view-model over a state container and database of the test's own: the
// cards, selecting, the order sheet's save, the menu, and update-all's collected failures.

#include <gtest/gtest.h>

#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/test_support.h"
#include "app/state/global_state.h"
#include "app/state/test_dialogs.h"
#include "app/common/qt_test_support.h"
#include "app/views/profiles/test_container.h"
#include "app/views/profiles/view_models.h"

namespace app::views::profiles {
namespace {

namespace p = providers;
namespace a = providers::actions;
using models::Profile;

// ContainerTest supplies the container `c`, the database `db` and put; each test builds its own
// model over them. The model is a local of the test body, so it is gone before TearDown drops the
// container it refers to.
struct ProfilesModelTest : testing::ContainerTest {
    void TearDown() override {
        // The downloader is set through a free function and outlives a test, while the one
        // installed below captures that test's locals by reference. An empty one replaces it
        // before another test can call it.
        a::setDownloader({});
        c.reset();
    }
    QStringList ids(const ProfilesModel& m) {
        // Flushing here lets callers compare the order right after a change, or call this
        // repeatedly inside a wait.
        c->flush();
        QStringList out;
        for (const auto& row : m.profiles()) out.push_back(row.toMap().value("id").toString());
        return out;
    }
};

TEST_F(ProfilesModelTest, CardsShowLabelsUsageAndTheCurrentMark) {
    ProfilesModel m(*c);
    EXPECT_TRUE(m.profiles().isEmpty());
    const auto file = put(Profile::normal("Local"));
    // Stored second, so it becomes row 0. Upload and download add up: 512 + 512 = 1024 of 4096
    // bytes, which gives "1KB", "4KB" and the fraction 0.25 below; expire 0 stands for no end
    // date.
    const auto sub = put(Profile::normal("Sub", "http://127.0.0.1:1/sub.yaml")
                             .copyWith({.lastUpdateDate = models::DateTime::now(),
                                        .subscriptionInfo = models::SubscriptionInfo{
                                            .upload = 512, .download = 512, .total = 4096, .expire = 0}}));
    // Stored newest first.
    const auto rows = m.profiles();
    // ASSERT, because the next line indexes both rows.
    ASSERT_EQ(rows.size(), 2);
    const auto first = rows[0].toMap(), second = rows[1].toMap();
    EXPECT_EQ(first["label"], "Sub");
    EXPECT_EQ(first["updateText"], "Just now");
    const auto usage = first["usage"].toMap();
    EXPECT_EQ(usage["used"].toString(), "1KB");
    EXPECT_EQ(usage["total"].toString(), "4KB");
    EXPECT_EQ(usage["expire"], "Never expires");
    EXPECT_DOUBLE_EQ(usage["fraction"].toDouble(), 0.25);
    EXPECT_EQ(second["label"], "Local");
    // Without subscription info the value is an invalid variant, not a map of zeros, so a card can
    // tell no usage from a usage of 0.
    EXPECT_FALSE(second["usage"].isValid());
    EXPECT_EQ(second["updateText"], "");
    // A clock set back reads "Just now", not a negative age; a time before 1971 is unknown.
    put(sub.copyWith({.lastUpdateDate = models::DateTime::fromMicros(models::DateTime::now().micros + 3'600'000'000LL)}));
    // One second after the epoch, so in 1970. copyWith keeps the id, so both puts change existing
    // profiles: Sub stays row 0 and Local row 1.
    put(file.copyWith({.lastUpdateDate = models::DateTime::fromMicros(1'000'000)}));
    c->flush();
    EXPECT_EQ(m.profiles()[0].toMap()["updateText"], "Just now");
    EXPECT_EQ(m.profiles()[1].toMap()["updateText"], "Unknown");

    // The first stored profile became current; tapping it again changes nothing.
    EXPECT_EQ(m.currentId(), QString());
    m.select(QString::number(sub.id));
    c->flush();
    EXPECT_EQ(m.currentId(), QString::number(sub.id));
    EXPECT_TRUE(m.profiles()[0].toMap()["selected"].toBool());
    // Both calls come before one flush, so this checks the end state: text that is no id does not
    // stop the valid id after it from becoming current.
    m.select("not a number");
    m.select(QString::number(file.id));
    c->flush();
    // Read from the provider rather than the model, which shows that select reaches the shared
    // state.
    EXPECT_EQ(c->read(p::currentProfileIdProvider), file.id);
}

TEST_F(ProfilesModelTest, SavingTheSheetStoresTheDraggedOrderAndClosingKeepsIt) {
    ProfilesModel m(*c);
    // New profiles go to the front, so storing 3, 2, 1 gives the order 1, 2, 3.
    const auto third = put(Profile::normal("3"));
    const auto second = put(Profile::normal("2"));
    const auto first = put(Profile::normal("1"));
    const QStringList before = ids(m);
    EXPECT_EQ(before, (QStringList{QString::number(first.id), QString::number(second.id), QString::number(third.id)}));
    // The sheet's working copy: the first row dropped below the second.
    const QStringList working = m.moved(before, 0, 1);
    // moved works on the list it is given: 1, 2, 3 becomes 2, 1, 3 in the result, and the model's
    // own rows stay.
    EXPECT_EQ(ids(m), before);  // nothing stored while the sheet is open (or closed without Save)
    m.saveOrder(working);
    // The save may take effect later than the call, so the order is polled.
    EXPECT_TRUE(db.until(*c, [&] { return ids(m) == working; }));
    // The order reaches the database: a fresh read of the table gives it too.
    p::Container fresh(std::vector<p::Override>{});
    // This container shares no state with `c`, so its rows have to come from the database. The
    // read is repeated until the three rows have loaded.
    EXPECT_TRUE(db.until(fresh, [&] { return fresh.read(p::profilesProvider).size() == 3u; }));
    EXPECT_EQ(fresh.read(p::profilesProvider)[0].id, second.id);
    EXPECT_EQ(fresh.read(p::profilesProvider)[1].id, first.id);
}

TEST_F(ProfilesModelTest, MenuAndGridThroughTheModel) {
    ProfilesModel m(*c);
    const auto file = put(Profile::normal("f"));
    QStringList names;
    for (const auto& e : m.menu(QString::number(file.id))) {
        const auto entry = e.toMap();
        names.push_back(entry["name"].toString());
        // The two leading spaces mark a child, so one flat list checks both order and nesting.
        for (const auto& child : entry["children"].toList()) names.push_back("  " + child.toMap()["name"].toString());
    }
    EXPECT_EQ(names, (QStringList{"edit", "preview", "more", "  override", "  exportFile", "delete"}));
    EXPECT_TRUE(m.menu("12345").isEmpty());
    for (auto [w, n] : {std::pair{300.0, 1}, {586.0, 2}, {870.0, 3}}) {
        EXPECT_EQ(m.grid(w, 1).value("columns").toInt(), n);
    }
}

TEST_F(ProfilesModelTest, UpdateAllCollectsTheFailuresInOneMessageAndRunsOnce) {
    ProfilesModel m(*c);
    put(Profile::normal("file"));
    put(Profile::normal("A", "http://127.0.0.1:1/a.yaml"));
    put(Profile::normal("B", "http://127.0.0.1:1/b.yaml"));
    std::vector<std::string> asked;
    // Held back so that the test decides when each download ends, and in which order.
    std::vector<common::Deferred<a::Download>> answers;
    a::setDownloader([&](const std::string& url, const std::string&) {
        asked.push_back(url);
        answers.emplace_back();
        // The caller gets a copy and the test keeps its own. Failing the kept one below has to
        // settle the copy, so the two must share one result.
        return answers.back();
    });
    std::vector<QVariantList> messages;
    QObject::connect(&m, &ProfilesModel::updatingMessages, [&](const QVariantList& rows) { messages.push_back(rows); });
    m.updateAll();
    // The flag is up as soon as updateAll returns; the second press relies on that.
    EXPECT_TRUE(m.updatingAll());
    m.updateAll();  // a second press while the run goes has no effect
    EXPECT_TRUE(db.until(*c, [&] { return answers.size() == 2u; }));
    // Two, not three or four: the profile without a URL is not downloaded, and the second press
    // adds no request.
    EXPECT_EQ(asked.size(), 2u);
    // Both cards show their spinner.
    c->flush();
    int updating = 0;
    for (const auto& row : m.profiles()) updating += row.toMap()["updating"].toBool();
    EXPECT_EQ(updating, 2);
    // Failed in the reverse of the order asked. The rows are expected in the order the failures
    // came in, so the 404 of answers[1] is rows[0].
    answers[1].fail(std::make_exception_ptr(common::MessageException("Not Found (HTTP 404)")));
    answers[0].fail(std::make_exception_ptr(common::MessageException("Connection refused")));
    EXPECT_TRUE(db.until(*c, [&] { return !m.updatingAll(); }));
    ASSERT_EQ(messages.size(), 1u);
    const auto rows = messages[0];
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap()["message"], "Not Found (HTTP 404)");
    EXPECT_EQ(rows[1].toMap()["message"], "Connection refused");
    // Which of A and B was asked first is left open, so the labels are checked just for being
    // different.
    EXPECT_NE(rows[0].toMap()["label"], rows[1].toMap()["label"]);

    // Only file profiles: nothing runs, no message.
    c->notifier<p::Profiles>(p::profilesProvider)->setAndReorder(models::List<Profile>({Profile::normal("only")}));
    c->flush();
    m.updateAll();
    // With nothing to download the run is over when the call returns. The counts still stand at
    // the 1 message and 2 requests of the first run.
    EXPECT_FALSE(m.updatingAll());
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ProfilesModelTest, TheDialogsRefuseBadInputBeforeAnyAction) {
    ProfilesModel m(*c);
    EXPECT_EQ(m.urlError(""), "cannot be empty");
    EXPECT_EQ(m.urlError("abc"), "must be a URL");
    EXPECT_EQ(m.shareLinksError(" "), "Share links cannot be empty");
    int closed = 0;
    QObject::connect(&m, &ProfilesModel::addPageClosed, [&] { ++closed; });
    m.addFromUrl("abc");
    m.importShareLinks("  ");
    // Both calls were given refused text, so a count of 0 means that the add page stays open for a
    // correction.
    EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace app::views::profiles
