// The edit page's model over a state container on a fake clock, and against the real core for a
// replaced document: field checks only where shown, a taken name made unique, a changed URL
// downloaded 300 ms after the page closed, an upload the core refuses kept pending with the file
// untouched, and the questions on leaving and on saving with auto update.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/common/fake_clock.h"
#include "app/common/paths.h"
#include "app/common/qt_test_support.h"
#include "app/providers/actions/support.h"
#include "app/providers/actions/test_app.h"
#include "app/system/test_backend.h"
#include "tests/support/peer.h"
#include "app/views/profiles/test_files.h"
#include "app/views/profiles/edit_profile.h"

namespace app::views::profiles {
namespace {

namespace p = providers;
namespace a = providers::actions;
namespace fs = std::filesystem;
using models::Profile;
using testing::kDirect;
using testing::ReadFile;
using namespace std::chrono_literals;


struct OnAFakeClock : ::testing::Test {
    common::FakeClock clock;
    std::vector<state::TestDialogs::Shown> shown;
    p::testing::TestDatabase db;
    std::unique_ptr<p::Container> c;
    void SetUp() override {
        common::TestApp();
        a::testing::TestHome();
        state::resetGlobalState();
        state::setDialogs(std::make_unique<state::TestDialogs>(shown, true));
        auto overrides = p::buildAppStateOverrides(models::AppState{});
        for (auto& o : p::buildConfigOverrides(models::Config::defaults())) overrides.push_back(std::move(o));
        c = std::make_unique<p::Container>(std::move(overrides), &clock);
    }
    void TearDown() override {
        a::setDownloader({});
        c.reset();
    }
    Profile put(const Profile& profile) {
        c->notifier<p::Profiles>(p::profilesProvider)->put(profile);
        EXPECT_TRUE(db.until(*c, [&] { return stored(profile.id).has_value(); }));
        return *stored(profile.id);
    }
    std::optional<Profile> stored(std::int64_t id) {
        return models::ProfilesExt::getProfile(c->read(p::profilesProvider), id);
    }
};

TEST_F(OnAFakeClock, FieldsAreCheckedWhereShownAndATakenNameIsMadeUnique) {
    put(Profile::normal("Name"));
    const auto file = put(Profile::normal("Other"));
    EditProfileModel m(*c);
    int closed = 0;
    QObject::connect(&m, &EditProfileModel::closed, [&] { ++closed; });
    m.setProfileId(QString::number(file.id));
    EXPECT_FALSE(m.subscription());
    EXPECT_EQ(m.property("name").toString(), "Other");
    EXPECT_EQ(m.property("interval").toString(), "1440");
    // The file row knows the document (created empty when it was missing).
    EXPECT_EQ(m.fileInfo().value("size").toString(), "0B");

    m.setProperty("name", "");
    m.save();
    EXPECT_EQ(m.errors().value("name").toString(), "Please enter the profile name");
    EXPECT_EQ(closed, 0);
    // A file profile has no URL row: its empty URL passes.
    m.setProperty("name", "Name");
    m.save();
    EXPECT_EQ(m.errors().value("url").toString(), "");
    EXPECT_EQ(closed, 1);
    ASSERT_TRUE(db.until(*c, [&] { return stored(file.id)->label == "Name(1)"; }));
}

TEST_F(OnAFakeClock, ANameWhoseCopyNumberOverflowsIsReportedAndKeepsThePageOpen) {
    put(Profile::normal("A(99999999999999999999)"));
    const auto other = put(Profile::normal("B"));
    EditProfileModel m(*c);
    int closed = 0;
    QObject::connect(&m, &EditProfileModel::closed, [&] { ++closed; });
    m.setProfileId(QString::number(other.id));
    m.setProperty("name", "A(99999999999999999999)");
    m.save();
    EXPECT_EQ(closed, 0);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().kind, "notice");
    EXPECT_EQ(stored(other.id)->label, "B");
}

TEST_F(OnAFakeClock, AChangedUrlClosesAtOnceAndDownloads300msLater) {
    const auto sub = put(Profile::normal("Sub", "http://127.0.0.1:1/old.yaml"));
    std::vector<std::string> asked;
    a::setDownloader([&](const std::string& url, const std::string&) {
        asked.push_back(url);
        return common::Deferred<a::Download>::failed(std::make_exception_ptr(common::MessageException("offline")));
    });
    auto m = std::make_unique<EditProfileModel>(*c);
    int closed = 0;
    QObject::connect(m.get(), &EditProfileModel::closed, [&] { ++closed; });
    m->setProfileId(QString::number(sub.id));
    EXPECT_TRUE(m->subscription());
    // Interval hidden with auto update off: not checked, and the stored duration is kept.
    m->setAutoUpdate(false);
    m->setProperty("interval", "");
    m->setProperty("url", "abc");
    m->save();
    EXPECT_EQ(m->errors().value("url").toString(), "Please enter a valid profile URL");
    EXPECT_EQ(m->errors().value("interval").toString(), "");
    m->setProperty("url", "http://127.0.0.1:1/new.yaml");
    m->save();
    EXPECT_EQ(closed, 1);
    m.reset();  // the page goes; the download does not
    clock.advance(299ms);
    EXPECT_TRUE(asked.empty());
    clock.advance(1ms);
    ASSERT_TRUE(db.until(*c, [&] { return asked.size() == 1u; }));
    EXPECT_EQ(asked[0], "http://127.0.0.1:1/new.yaml");
    const auto after = *stored(sub.id);
    EXPECT_EQ(after.url, "http://127.0.0.1:1/new.yaml");
    EXPECT_FALSE(after.autoUpdate);
    EXPECT_EQ(after.autoUpdateDuration, sub.autoUpdateDuration);
    // The failed download shows as a notice.
    ASSERT_TRUE(db.until(*c, [&] { return !shown.empty(); }));
    EXPECT_EQ(shown.back().text, "offline");
}

TEST_F(OnAFakeClock, LeavingWithoutAPendingDocumentAsksNothingAndStoresNothing) {
    const auto sub = put(Profile::normal("Sub", "http://127.0.0.1:1/s.yaml"));
    EditProfileModel m(*c);
    int closed = 0;
    QObject::connect(&m, &EditProfileModel::closed, [&] { ++closed; });
    m.setProfileId(QString::number(sub.id));
    m.setProperty("name", "Renamed");
    m.back();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(stored(sub.id)->label, "Sub");
}


TEST(EditProfileWithTheCore, AnUploadIsCheckedByTheCoreAndTheQuestionsComeFirst) {
    a::testing::RealCore core;
    a::testing::TestState s(core.controller.get(), models::Config::defaults());
    s.wait(s.get<a::CoreAction>(a::coreActionProvider)->startCore());
    auto profile = Profile::normal("Sub", "http://127.0.0.1:1/s.yaml");
    const fs::path file = common::appPath().getProfilePath(profile.id);
    common::safeWriteAsBytes(file, kDirect);
    s.get<p::Profiles>(p::profilesProvider)->put(profile);
    ASSERT_TRUE(s.until([&] { return s.c->read(p::profilesProvider).size() == 1u; }));
    system::testing::RecordingBackend backend;
    tests::support::TempDir dir;
    std::ofstream(dir.Path() / "broken.yaml") << "proxies: [\n  {name: broken\n";
    std::ofstream(dir.Path() / "good.yaml") << kDirect << "# edited\n";
    fs::path picked = dir.Path() / "broken.yaml";
    backend.answers["file_dialogs.openFile"] = [&](const QVariant&) { return QString::fromStdString(picked.string()); };

    EditProfileModel m(*s.c);
    int closed = 0;
    QObject::connect(&m, &EditProfileModel::closed, [&] { ++closed; });
    m.setProfileId(QString::number(profile.id));
    m.upload();
    s.wait(m.lastRun());
    EXPECT_TRUE(m.pending());
    // Saving asks whether to turn off auto update (answered no), then the core refuses the upload:
    // the page stays with it and the file is untouched.
    m.save();
    s.wait(m.lastRun());
    EXPECT_EQ(s.shown.at(0).text, "The profile has been modified. Turn off auto update?");
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(m.pending());
    EXPECT_EQ(ReadFile(file), kDirect);
    EXPECT_EQ(s.shown.back().kind, "notice");

    // Leaving asks; Confirm saves, which closes only when the core takes the document.
    picked = dir.Path() / "good.yaml";
    m.upload();
    s.wait(m.lastRun());
    state::setDialogs(std::make_unique<state::TestDialogs>(s.shown, true));
    m.back();
    s.wait(m.lastRun());
    EXPECT_EQ(s.shown.at(s.shown.size() - 2).text, "The file has been modified. Save the changes?");
    EXPECT_EQ(s.shown.back().text, "The profile has been modified. Turn off auto update?");
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(ReadFile(file), kDirect + "# edited\n");
    ASSERT_TRUE(s.until([&] {
        const auto now = models::ProfilesExt::getProfile(s.c->read(p::profilesProvider), profile.id);
        return now && !now->autoUpdate && now->lastUpdateDate;
    }));
}

TEST(EditProfileWithTheCore, TheDocumentEditedInPlaceIsCheckedByTheCoreAndSavedWithThePage) {
    a::testing::RealCore core;
    a::testing::TestState s(core.controller.get(), testing::FreePorts());
    s.wait(s.get<a::CoreAction>(a::coreActionProvider)->startCore());
    auto profile = Profile::normal("Mine");
    const fs::path file = common::appPath().getProfilePath(profile.id);
    common::safeWriteAsBytes(file, kDirect);
    s.get<p::Profiles>(p::profilesProvider)->put(profile);
    ASSERT_TRUE(s.until([&] { return s.c->read(p::profilesProvider).size() == 1u; }));

    EditProfileModel m(*s.c);
    int editorClosed = 0, closed = 0;
    QObject::connect(&m, &EditProfileModel::editorClosed, [&] { ++editorClosed; });
    QObject::connect(&m, &EditProfileModel::closed, [&] { ++closed; });
    m.setProfileId(QString::number(profile.id));
    EXPECT_EQ(m.editorTitle(), "Mine");
    EXPECT_EQ(m.documentText().toString().toStdString(), kDirect);
    // A document the core refuses: its error titled "Tip", the editor stays, nothing pending.
    m.saveEdit("proxies: [\n  {name: broken\n");
    s.wait(m.lastRun());
    ASSERT_FALSE(s.shown.empty());
    EXPECT_EQ(s.shown.back().detail, "Tip");
    EXPECT_FALSE(s.shown.back().text.empty());
    EXPECT_EQ(editorClosed, 0);
    EXPECT_FALSE(m.pending());
    // An unchanged text leaves without asking.
    const auto asked = s.shown.size();
    m.leaveEdit(QString::fromStdString(kDirect));
    EXPECT_EQ(editorClosed, 1);
    EXPECT_EQ(s.shown.size(), asked);
    // A changed one asks under the editor's title; Confirm lets the core check it, and it becomes
    // the pending document that the next opening shows.
    state::setDialogs(std::make_unique<state::TestDialogs>(s.shown, true));
    const std::string edited = kDirect + "# edited in place\n";
    m.leaveEdit(QString::fromStdString(edited));
    s.wait(m.lastRun());
    EXPECT_EQ(s.shown.back().text, "Cache the changes?");
    EXPECT_EQ(s.shown.back().detail, "Mine");
    EXPECT_EQ(editorClosed, 2);
    EXPECT_TRUE(m.pending());
    EXPECT_EQ(m.documentText().toString().toStdString(), edited);
    EXPECT_EQ(ReadFile(file), kDirect);
    // Save stores it.
    m.save();
    s.wait(m.lastRun());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(ReadFile(file), edited);
}

}  // namespace
}  // namespace app::views::profiles
