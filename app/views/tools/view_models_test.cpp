// The tools screens' view-models over a state container of their own: what the geodata page
// writes, and which WebDAV checks show.

#include <gtest/gtest.h>

#include <fstream>

#include "app/common/qt_test_support.h"
#include "app/providers/actions/test_app.h"
#include "app/views/tools/rules.h"
#include "app/views/tools/view_models.h"

namespace app::views::tools {
namespace {

namespace p = app::providers;
using a_testing = p::actions::testing::TestState;
using common::Deferred;
using State = DavConnectionController::State;

TEST(ResourcesModel, WritesOnlyWhatPassesAndReadsTheFiles) {
    a_testing s(nullptr, models::Config{});
    ResourcesModel m(*s.c);
    auto patch = [&] { return s.c->read(p::patchVarnelConfigProvider); };
    EXPECT_EQ(m.resources(), (QStringList{"MMDB", "ASN", "GEOIP", "GEOSITE"}));

    EXPECT_EQ(m.validateInterval("0"), "The auto-update interval must be greater than 0");
    EXPECT_FALSE(m.submitInterval("0"));
    EXPECT_FALSE(m.submitInterval("x"));
    s.c->flush();
    EXPECT_EQ(patch().geoUpdateInterval, 24);
    EXPECT_EQ(m.intervalText(), "24 hours");
    EXPECT_TRUE(m.submitInterval("12"));
    s.c->flush();
    EXPECT_EQ(patch().geoUpdateInterval, 12);
    EXPECT_EQ(m.intervalText(), "12 hours");
    m.setAutoUpdate(true);
    s.c->flush();
    EXPECT_TRUE(patch().geoAutoUpdate);
    EXPECT_EQ(patch().geoUpdateInterval, 12);

    // The unchanged address stores nothing; one that fails in the action is shown titled with the
    // resource and leaves the stored one.
    const auto before = patch();
    m.submitUrl("MMDB", m.resource("MMDB")["url"].toString());
    m.submitUrl("MMDB", "not a url");
    s.c->flush();
    EXPECT_EQ(patch(), before);
    ASSERT_EQ(s.shown.size(), 1u);
    EXPECT_EQ(s.shown[0].kind, "dialog");
    EXPECT_EQ(s.shown[0].detail, "MMDB");
    EXPECT_NE(s.shown[0].text.find("Not a valid URL"), std::string::npos) << s.shown[0].text;
    m.submitUrl("ASN", "http://127.0.0.1:9/asn.mmdb");
    s.c->flush();
    EXPECT_EQ(*patch().geoXUrl.find(models::GeoResource::ASN), "http://127.0.0.1:9/asn.mmdb");
    EXPECT_EQ(m.resource("ASN")["defaultUrl"].toString().toStdString(),
              *models::DefaultGeoXUrl().find(models::GeoResource::ASN));

    // A missing file has no chips; a written one is read on the next refresh.
    const auto file = common::appPath().homeDirPath() / "GEOSITE.dat";
    std::filesystem::remove(file);
    m.refresh("GEOSITE");
    EXPECT_FALSE(m.resource("GEOSITE")["exists"].toBool());
    std::ofstream(file, std::ios::binary) << std::string(2048, 'x');
    EXPECT_FALSE(m.resource("GEOSITE")["exists"].toBool());
    m.refresh("GEOSITE");
    const QVariantMap row = m.resource("GEOSITE");
    EXPECT_TRUE(row["exists"].toBool());
    EXPECT_EQ(row["size"].toString().toStdString(), FileSizeText(2048));
    EXPECT_EQ(row["age"].toString(), "Just now");
    EXPECT_FALSE(row["updating"].toBool());
}

// A ping the test answers when it likes.
struct Pings {
    std::vector<Deferred<bool>> asked;
    DavConnectionController::Ping ping() {
        return [this](common::DAVClient&) {
            asked.emplace_back();
            return asked.back();
        };
    }
};

TEST(DavConnection, OnlyTheNewestAnswerShowsAndAFileNameAloneAsksNothing) {
    common::TestApp();
    Pings pings;
    int changes = 0;
    DavConnectionController c([&] { ++changes; }, pings.ping());
    const models::DAVProps a{"http://127.0.0.1:9/dav/", "alice", "pw", "backup.zip"};

    c.update(a);
    EXPECT_EQ(c.state(), State::checking);
    ASSERT_EQ(pings.asked.size(), 1u);
    pings.asked[0].complete(true);
    EXPECT_EQ(c.state(), State::reachable);

    // A new file name: a new client, no check.
    auto renamed = a;
    renamed.fileName = "other.zip";
    const int seen = changes;
    c.update(renamed);
    EXPECT_EQ(pings.asked.size(), 1u);
    EXPECT_EQ(changes, seen);
    EXPECT_EQ(c.state(), State::reachable);
    ASSERT_NE(c.client(), nullptr);
    EXPECT_EQ(c.client()->remotePath(), "/zelk-varnel/other.zip");

    // Two quick account changes: the older answer arriving last is dropped.
    auto bob = a;
    bob.user = "bob";
    auto carol = a;
    carol.user = "carol";
    c.update(bob);
    c.update(carol);
    ASSERT_EQ(pings.asked.size(), 3u);
    pings.asked[2].complete(false);
    EXPECT_EQ(c.state(), State::unreachable);
    pings.asked[1].complete(true);
    EXPECT_EQ(c.state(), State::unreachable);

    c.update(std::nullopt);
    EXPECT_EQ(c.client(), nullptr);
    EXPECT_EQ(c.state(), State::unreachable);

    // After disposal a late answer shows nothing.
    c.update(a);
    ASSERT_EQ(pings.asked.size(), 4u);
    c.dispose();
    pings.asked[3].complete(true);
    EXPECT_EQ(c.state(), State::checking);
}

TEST(BackupModel, TheAccountIsWrittenOnlyWhenAllFieldsPass) {
    common::TestApp();
    a_testing s(nullptr, models::Config{});
    BackupModel m(*s.c);
    Pings pings;
    m.setPing(pings.ping());
    auto dav = [&] { return s.c->read(p::davSettingProvider); };
    EXPECT_FALSE(m.hasDav());

    const struct {
        const char *uri, *user, *password;
    } refused[] = {
        {"ftp:/x", "me", "pw"},
        {"127.0.0.1/dav", "me", "pw"},
        {"gopher://h/dav", "me", "pw"},
        {"http://h/dav", "", "pw"},
        {"http://h/dav", "me", ""},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.uri);
        EXPECT_FALSE(m.submitDav(r.uri, r.user, r.password));
        s.c->flush();
        EXPECT_FALSE(dav());
    }
    EXPECT_EQ(m.validateAddress("ftp:/x"), "Please enter a valid WebDAV address");
    EXPECT_EQ(m.validatePassword(""), "Password cannot be empty");

    ASSERT_TRUE(m.submitDav("http://h/dav", " me", "pw "));
    s.c->flush();
    ASSERT_TRUE(dav());
    EXPECT_EQ(dav()->password, "pw ");
    EXPECT_EQ(dav()->user, " me");
    EXPECT_EQ(dav()->fileName, "backup.zip");
    EXPECT_EQ(m.connection(), "checking");
    m.setFileName("mine.zip");
    ASSERT_TRUE(m.submitDav("http://h/dav", "me", "pw"));
    s.c->flush();
    EXPECT_EQ(dav()->fileName, "mine.zip");

    m.setStrategy("override");
    s.c->flush();
    EXPECT_EQ(m.strategy(), "override");
    EXPECT_EQ(s.c->read(p::appSettingProvider).restoreStrategy, enums::RestoreStrategy::override);

    m.deleteDav();
    s.c->flush();
    EXPECT_FALSE(m.hasDav());
    // Without an account the file name is nobody's.
    m.setFileName("x.zip");
    s.c->flush();
    EXPECT_FALSE(dav());
    // Without a client the remote runs end at once, showing nothing.
    std::vector<std::pair<QString, bool>> done;
    QObject::connect(&m, &BackupModel::done, [&](const QString& op, bool ok) { done.emplace_back(op, ok); });
    m.backupToDav();
    m.restoreFromDav("all");
    EXPECT_EQ(done.size(), 2u);
    EXPECT_FALSE(done[0].second);
    EXPECT_TRUE(s.shown.empty());
    EXPECT_FALSE(m.busy());
    for (auto& d : pings.asked) d.complete(false);
}

}  // namespace
}  // namespace app::views::tools
