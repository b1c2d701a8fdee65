// The profiles page's view-model against the real core, through the app's state and actions: a
// file added through the picker and validated by the core, exported byte for byte and deleted
// with its file; update-all against nginx with two of three subscriptions gone; a profile
// deleted while its download runs stays deleted; a subscription over FTP from a local server.

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QTcpServer>
#include <QUrl>

#include <fstream>
#include <sstream>

#include "app/common/ftp.h"
#include "app/common/paths.h"
#include "app/providers/actions/support.h"
#include "app/providers/actions/test_app.h"
#include "app/system/qr_code.h"
#include "app/system/test_backend.h"
#include "app/views/profiles/custom.h"
#include "app/views/profiles/nodes.h"
#include "app/views/profiles/overwrite.h"
#include "app/views/profiles/test_files.h"
#include "app/views/profiles/view_models.h"
#include "tests/support/curl.h"
#include "tests/support/microsocks.h"
#include "tests/support/nginx.h"

namespace app::views::profiles {
namespace {

namespace p = app::providers;
namespace a = app::providers::actions;
namespace fs = std::filesystem;
using a::testing::RealCore;
using a::testing::TestState;
using testing::FreePorts;
using testing::kDirect;
using testing::ReadFile;

struct App {
    RealCore core;
    // Members are built in this order and destroyed in reverse. The state takes the core's
    // controller, so the core has to come first and outlive both the state and the model.
    TestState s{core.controller.get(), FreePorts()};
    std::unique_ptr<ProfilesModel> model;
    App() {
        // The core has finished starting before the model exists, so a test's first action can
        // already have a document validated.
        s.wait(s.get<a::CoreAction>(a::coreActionProvider)->startCore());
        // Questions are answered with yes.
        state::setDialogs(std::make_unique<state::TestDialogs>(s.shown, true));
        model = std::make_unique<ProfilesModel>(*s.c);
    }
    ~App() {
        // An apply the test's last step set off may still wait on the core's answer: it ends while
        // the actions it resumes into still exist.
        auto setup = s.get<a::SetupAction>(a::setupActionProvider);
        // All three have to hold in the same poll: no apply pending, the setups done and the last
        // refresh done. An apply that has ended can still leave a refresh running.
        EXPECT_TRUE(s.until([&] {
            return !setup->applyPending() && setup->setupsDone().done() && setup->lastRefresh().done();
        }));
        // Takes out a downloader that a test put in, since such a function may refer to that
        // test's locals, which are gone by the next test.
        a::setDownloader({});
    }
    // Reads lastRun() at the moment of the call, so it belongs directly after the action it is to
    // wait for.
    void settle() { s.wait(model->lastRun()); }
    // A file profile with the direct document (or `document`), added through the picker; its id,
    // or empty.
    QString addFile(const std::string& document = kDirect) {
        // The backend and the directory live only as long as this call, so settle() has to come
        // before the return: until then the import may still ask for the path and read the file.
        system::testing::RecordingBackend backend;
        tests::support::TempDir dir;
        // The unnamed stream closes at the end of the statement, so the whole document is on disk
        // before the picker names the file.
        std::ofstream(dir.Path() / "mine.yaml") << document;
        backend.answers["file_dialogs.openFile"] = [&](const QVariant&) {
            return QString::fromStdString((dir.Path() / "mine.yaml").string());
        };
        model->addFromFile();
        settle();
        // Waits for exactly one profile, so this helper serves only an App that has none yet.
        if (!s.until([&] { return s.c->read(p::profilesProvider).size() == 1u; })) return {};
        return QString::number(s.c->read(p::profilesProvider)[0].id);
    }
    // Returns a copy of the list as it is now, so a polling condition has to call it anew each
    // time.
    std::vector<models::Profile> profiles() { return s.c->read(p::profilesProvider).items(); }
};

TEST(ProfilesWithTheCore, AFileIsAddedExportedAndDeleted) {
    App app;
    system::testing::RecordingBackend backend;
    tests::support::TempDir dir;
    std::ofstream(dir.Path() / "mine.yaml") << kDirect;
    // Neither the bracket nor the brace is closed, so this is not valid YAML.
    std::ofstream(dir.Path() / "broken.yaml") << "proxies: [\n  {name: broken\n";
    fs::path picked = dir.Path() / "broken.yaml";
    // The answer refers to `picked`, so assigning another path later changes what the next dialog
    // returns.
    backend.answers["file_dialogs.openFile"] = [&](const QVariant&) {
        return QString::fromStdString(picked.string());
    };

    // The core refuses the document: a dialog, nothing stored.
    app.model->addFromFile();
    app.settle();
    EXPECT_TRUE(app.profiles().empty());
    // back() on an empty list is undefined, so the test has to stop here if nothing was shown.
    ASSERT_FALSE(app.s.shown.empty());
    EXPECT_EQ(app.s.shown.back().kind, "dialog");
    EXPECT_EQ(app.s.shown.back().detail, "Add profile");

    picked = dir.Path() / "mine.yaml";
    app.model->addFromFile();
    app.settle();
    ASSERT_TRUE(app.s.until([&] { return app.profiles().size() == 1u; }));
    const auto profile = app.profiles()[0];
    EXPECT_EQ(profile.label, "mine.yaml");
    // With no other profile there, the added one becomes the current one.
    EXPECT_EQ(app.s.c->read(p::currentProfileIdProvider), profile.id);
    const fs::path file = common::appPath().getProfilePath(profile.id);
    // The stored file equals the picked one byte for byte; the core's check does not rewrite it.
    EXPECT_EQ(ReadFile(file), kDirect);

    // Preview: the document as the core would get it.
    QString previewed;
    // Connected before preview() is called, since the text arrives only through this signal.
    QObject::connect(app.model.get(), &ProfilesModel::previewReady,
                     [&](const QString&, const QString& text) { previewed = text; });
    app.model->preview(QString::number(profile.id));
    app.settle();
    EXPECT_TRUE(previewed.contains("MATCH,DIRECT")) << previewed.toStdString();

    // Export: the save dialog gets a name without separators, the chosen file equal bytes.
    const fs::path target = dir.Path() / "exported.yaml";
    // The save dialog answers with a file URL where the open dialog gave a plain path, so the
    // export has to turn it into a path.
    backend.answers["file_dialogs.saveFile"] = [&](const QVariant&) {
        return QUrl::fromLocalFile(QString::fromStdString(target.string())).toString();
    };
    app.model->exportFile(QString::number(profile.id));
    app.settle();
    EXPECT_EQ(ReadFile(target), kDirect);
    EXPECT_EQ(backend.last("file_dialogs", "saveFile")->arguments.toMap().value("suggestedName").toString(),
              "mine.yaml");
    EXPECT_TRUE(app.s.noticed("Export successful"));
    // A location that cannot be written: an error, no success, and nothing half-written left.
    std::ofstream(dir.Path() / "plain") << "a file";
    // "plain" is a regular file where the path needs a directory. Opening the target therefore
    // fails for root too, whom permission bits would not stop.
    const fs::path unwritable = dir.Path() / "plain" / "exported.yaml";
    backend.answers["file_dialogs.saveFile"] = [&](const QVariant&) {
        return QUrl::fromLocalFile(QString::fromStdString(unwritable.string())).toString();
    };
    // Without this the success notice of the first export would still be found below.
    app.s.shown.clear();
    app.model->exportFile(QString::number(profile.id));
    app.settle();
    EXPECT_FALSE(app.s.noticed("Export successful"));
    ASSERT_FALSE(app.s.shown.empty());
    EXPECT_EQ(app.s.shown.back().kind, "notice");
    EXPECT_EQ(ReadFile(dir.Path() / "plain"), "a file");

    // Delete asks, then the card and the file go.
    app.model->deleteProfile(QString::number(profile.id));
    app.settle();
    // The dialogs answer yes by themselves, so the question is already behind us once the run has
    // settled.
    EXPECT_EQ(app.s.shown.back().text, "Are you sure you want to delete this Profile?");
    ASSERT_TRUE(app.s.until([&] { return app.profiles().empty(); }));
    // The file's removal is polled on its own, because the empty list does not tell whether the
    // file is gone yet.
    EXPECT_TRUE(app.s.until([&] { return !fs::exists(file); }));
    // The deleted profile was the current one and no other is left to take its place, so there is
    // none.
    EXPECT_EQ(app.s.c->read(p::currentProfileIdProvider), std::nullopt);
}

TEST(ProfilesWithTheCore, UpdateAllReportsTheTwoMissingSubscriptionsInOneDialog) {
    tests::support::TempDir web;
    for (const char* name : {"a.yaml", "b.yaml", "c.yaml"}) std::ofstream(web.Path() / name) << kDirect;
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    App app;
    // Each subscription settles before the next is added, as settle() waits only for the last run.
    for (const char* name : {"a.yaml", "b.yaml", "c.yaml"}) {
        app.model->addFromUrl(QString::fromStdString((*nginx)->Url(std::string("/") + name)));
        app.settle();
    }
    ASSERT_EQ(app.profiles().size(), 3u);
    // From here on nginx answers 404 for these two, while a.yaml still updates.
    fs::remove(web.Path() / "b.yaml");
    fs::remove(web.Path() / "c.yaml");
    std::vector<QVariantList> messages;
    QObject::connect(app.model.get(), &ProfilesModel::updatingMessages,
                     [&](const QVariantList& rows) { messages.push_back(rows); });
    app.model->updateAll();
    app.settle();
    // The whole update sends one signal, with a row for each failure: three profiles, two
    // failures, so one message of two rows.
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].size(), 2);
    for (const auto& row : messages[0])
        EXPECT_TRUE(row.toMap()["message"].toString().contains("404"))
            << row.toMap()["message"].toString().toStdString();
    QStringList labels{messages[0][0].toMap()["label"].toString(),
                       messages[0][1].toMap()["label"].toString()};
    // Both lists are sorted before they are compared, so the order in which the downloads fail
    // does not matter.
    labels.sort();
    // Labels without a content-disposition are the ids.
    QStringList missing;
    for (const auto& profile : app.profiles()) {
        // The labels say nothing about the address, so the failed profiles are found as those
        // whose URL is not a.yaml's.
        if (profile.url.find("/a.yaml") == std::string::npos)
            missing.push_back(QString::fromStdString(profile.realLabel()));
    }
    missing.sort();
    EXPECT_EQ(labels, missing);
}

TEST(ProfilesWithTheCore, AQrCodeOfTheUrlAddsTheProfileAndAnImageWithoutOneIsRefused) {
    // The shell's exit code is 0 only when qrencode is found.
    if (QProcess::execute("sh", {"-c", "command -v qrencode >/dev/null"}) != 0) GTEST_SKIP() << "no qrencode";
    tests::support::TempDir web;
    std::ofstream(web.Path() / "sub.yaml") << kDirect;
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    App app;
    system::testing::RecordingBackend backend;
    const std::string code = (web.Path() / "code.png").string(), plain = (web.Path() / "plain.png").string();
    ASSERT_EQ(QProcess::execute("qrencode", {"-o", QString::fromStdString(code),
                                             QString::fromStdString((*nginx)->Url("/sub.yaml"))}),
              0);
    // A picture without a code: a QR code of a text that is neither a URL nor links.
    ASSERT_EQ(QProcess::execute("qrencode", {"-o", QString::fromStdString(plain), "hello"}), 0);
    std::string picked = plain;
    backend.answers["file_dialogs.openFile"] = [&](const QVariant&) {
        return QString::fromStdString(picked);
    };
    app.model->addFromQrCode();
    app.settle();
    EXPECT_TRUE(app.s.noticed("Please upload a valid QR code"));
    EXPECT_TRUE(app.profiles().empty());
    // Pictures over the caps are refused before decoding: too many pixels in few bytes, too many bytes.
    const std::string wide = (web.Path() / "wide.png").string(), heavy = (web.Path() / "heavy.png").string();
    // 6000 by 6000 is 36 million pixels, yet with every bit the same the PNG stays small, so this
    // picture meets the pixel cap and not the byte cap.
    QImage huge(6000, 6000, QImage::Format_Mono);
    huge.fill(0);
    ASSERT_TRUE(huge.save(QString::fromStdString(wide)));
    // One byte over the cap, and not a picture at all: the notice about its size shows that the
    // length is looked at before the content.
    std::ofstream(heavy, std::ios::binary) << std::string(system::kMaxQrImageBytes + 1, 'x');
    for (const std::string& image : {wide, heavy}) {
        // Cleared for each picture, or the notice for the first would also pass the second.
        app.s.shown.clear();
        picked = image;
        app.model->addFromQrCode();
        app.settle();
        EXPECT_TRUE(app.s.noticed("The picture is too large to read a QR code from")) << image;
    }
    EXPECT_TRUE(app.profiles().empty());
    picked = code;
    app.model->addFromQrCode();
    app.settle();
    ASSERT_TRUE(app.s.until([&] { return app.profiles().size() == 1u; }));
    // The text read from the code is stored unchanged as the subscription's address, and the next
    // line checks that it was also downloaded.
    EXPECT_EQ(app.profiles()[0].url, (*nginx)->Url("/sub.yaml"));
    EXPECT_EQ(ReadFile(common::appPath().getProfilePath(app.profiles()[0].id)), kDirect);
}

TEST(ProfilesWithTheCore, ShareLinksBecomeNodesThatAreRenamedAndDeleted) {
    App app;
    // Declared after the App, so it is destroyed before the container it refers to.
    NodesModel nodes(*app.s.c);
    EXPECT_TRUE(nodes.nodes().isEmpty());
    // "aes-256-gcm:pw" in base64.
    const std::string user = "ss://YWVzLTI1Ni1nY206cHc@";
    // One link on each line, with the name after '#'. The two differ in port and name only.
    const QString two = QString::fromStdString(user + "127.0.0.1:8388#A\n" + user + "127.0.0.1:8389#B\n");
    app.model->importShareLinks(two);
    app.settle();
    EXPECT_TRUE(app.s.noticed("Imported 2 nodes"));
    ASSERT_TRUE(app.s.until([&] { return nodes.nodes().size() == 2; }));
    const auto first = nodes.nodes()[0].toMap();
    EXPECT_EQ(first["name"], "A");
    EXPECT_EQ(first["type"], "SS");
    EXPECT_EQ(first["address"], "127.0.0.1:8388");
    // Both links land in one profile, which the import creates when there is none yet.
    ASSERT_EQ(app.profiles().size(), 1u);
    EXPECT_EQ(app.profiles()[0].label, "Manual nodes");
    // The node profile's card alone offers "Nodes".
    EXPECT_EQ(app.model->menu(QString::number(app.profiles()[0].id))[0].toMap()["name"], "nodes");

    // Clears the notices of the first import, so that only the second can supply the one awaited.
    app.s.shown.clear();
    nodes.importText(two);
    app.s.wait(nodes.lastRun());
    EXPECT_TRUE(app.s.until([&] { return app.s.noticed("These nodes are already in the list"); }));
    // The port is that of the first node but the host is another, so this counts as new. The
    // address keeps the brackets around an IPv6 host.
    nodes.importText(QString::fromStdString(user + "[::1]:8388#six"));
    app.s.wait(nodes.lastRun());
    ASSERT_TRUE(app.s.until([&] { return nodes.nodes().size() == 3; }));
    EXPECT_EQ(nodes.nodes()[2].toMap()["address"], "[::1]:8388");

    // Renames: a taken name is refused in the dialog; the same name changes nothing.
    EXPECT_EQ(nodes.renameError("B", "A"), "A node or proxy group already uses this name");
    EXPECT_EQ(nodes.renameError(" A ", "A"), "");
    EXPECT_EQ(nodes.renameError("", "A"), "Node name cannot be empty");
    nodes.rename("A", "Alpha");
    app.s.wait(nodes.lastRun());
    // The renamed node keeps its place at the front of the list.
    ASSERT_TRUE(app.s.until([&] { return nodes.nodes()[0].toMap()["name"] == "Alpha"; }));
    // Delete asks first.
    nodes.deleteNode("B");
    app.s.wait(nodes.lastRun());
    EXPECT_EQ(app.s.shown.back().text, "Are you sure you want to delete this node?");
    // Three nodes less the confirmed deletion of B leaves two.
    ASSERT_TRUE(app.s.until([&] { return nodes.nodes().size() == 2; }));
    // Nothing on the clipboard (none without a GUI here): the warning, nothing imported.
    nodes.importClipboard();
    EXPECT_TRUE(app.s.noticed("No supported node links found"));
}

TEST(ProfilesWithTheCore, AnAddedRuleOfTheProfileLeadsItsDocumentAfterTheOverridePage) {
    App app;
    const QString id = app.addFile();
    ASSERT_FALSE(id.isEmpty());
    {
        // The page is given no profile id, because only its end matters here. As the first local
        // of the block it is destroyed last, after both stores, and its destructor applies the
        // current profile.
        OverwriteModel page(*app.s.c);
        ProfileRuleStore store(*app.s.c);
        store.setProfileId(id);
        store.put(models::Rule::parse("DOMAIN-SUFFIX,blocked.test,REJECT"));
        // The rule has to be stored before the block ends, or the apply could build the document
        // without it.
        ASSERT_TRUE(app.s.until([&] { return store.rules().size() == 1u; }));
        // Another profile's list stays empty.
        ProfileRuleStore other(*app.s.c);
        other.setProfileId("12345");
        EXPECT_TRUE(other.rules().empty());
    }
    // The page's end applied the profile: the document leads with the rule.
    ASSERT_TRUE(app.s.until([&] {
        const std::string text = ReadFile(common::appPath().configFilePath());
        // The newline in front ties the match to a key at the start of a line, so an indented or
        // longer key ending in "rules:" is not taken.
        const auto at = text.find("\nrules:\n");
        if (at == std::string::npos) return false;
        // The searched text is 8 characters long, so the first entry starts at at + 8. With at =
        // 100 and the next newline at 150 it starts at 108 and is 150 - 100 - 8 = 42 long. If no
        // newline follows, substr stops at the end of the text.
        const std::string first = text.substr(at + 8, text.find('\n', at + 8) - at - 8);
        return first.find("DOMAIN-SUFFIX,blocked.test,REJECT") != std::string::npos;
    })) << ReadFile(common::appPath().configFilePath());
}

TEST(ProfilesWithTheCore, AScriptOverrideShowsInThePreviewAndItsChoiceSurvivesASwitch) {
    App app;
    const QString id = app.addFile();
    ASSERT_FALSE(id.isEmpty());
    // A script that puts a rule in front.
    const models::Script script{.id = 4242, .label = "S1", .lastUpdateTime = models::DateTime::now()};
    // The script's file is written before its entry is put, so the list never names a script
    // without a file.
    common::safeWriteAsBytes(
        common::appPath().getScriptPath(script.id),
        "const main = (config) => { config.rules.unshift('DOMAIN,script.test,REJECT'); return config; };");
    app.s.get<p::Scripts>(p::scriptsProvider)->put(script);
    OverwriteModel page(*app.s.c);
    page.setProfileId(id);
    ASSERT_TRUE(app.s.until([&] { return page.scripts().size() == 1; }));
    EXPECT_EQ(page.overwriteType(), "standard");
    page.setOverwriteType("script");
    page.setScriptId("4242");
    // Type and script are two separate writes to the same profile, and waiting for both shows that
    // the second did not undo the first.
    ASSERT_TRUE(app.s.until([&] { return page.overwriteType() == "script" && page.scriptId() == "4242"; }));
    page.setOverwriteType("standard");
    ASSERT_TRUE(app.s.until([&] { return page.overwriteType() == "standard"; }));
    page.setOverwriteType("script");
    ASSERT_TRUE(app.s.until([&] { return page.overwriteType() == "script"; }));
    // The script was not chosen again after the switch, so its id can only come from what the
    // profile kept.
    EXPECT_EQ(page.scriptId(), "4242");
    QString previewed;
    QObject::connect(app.model.get(), &ProfilesModel::previewReady,
                     [&](const QString&, const QString& text) { previewed = text; });
    // The page is still open here, so the preview shows the stored choice and does not depend on
    // the apply at the page's end.
    app.model->preview(id);
    app.settle();
    EXPECT_TRUE(previewed.contains("DOMAIN,script.test,REJECT")) << previewed.toStdString();
}

TEST(ProfilesWithTheCore, AProfileDeletedDuringItsDownloadStaysDeleted) {
    App app;
    common::Deferred<a::Download> answer;
    // The download hands out this unfinished answer, so it stays open until the test completes it
    // below. The address in the profile is never contacted.
    a::setDownloader([&](const std::string&, const std::string&) { return answer; });
    const auto profile = models::Profile::normal("slow", "http://127.0.0.1:1/slow.yaml");
    auto action = app.s.get<a::ProfilesAction>(a::profilesActionProvider);
    auto updating = action->updateProfile(profile, true);
    // The profile is listed while its download is still open, and that is the state the deletion
    // has to meet.
    ASSERT_TRUE(app.s.until([&] { return app.profiles().size() == 1u; }));
    app.s.wait(action->deleteProfile(profile.id));
    ASSERT_TRUE(app.profiles().empty());
    // The late answer carries a valid document, so nothing but the missing profile can keep the
    // resumed update from storing it.
    answer.complete(
        a::Download{.bytes = kDirect, .userInfo = std::nullopt, .contentDisposition = std::nullopt});
    app.s.wait(updating);
    app.s.c->flush();
    EXPECT_TRUE(app.profiles().empty());
    // The file counts as well as the entry: one written now would belong to no profile.
    EXPECT_FALSE(fs::exists(common::appPath().getProfilePath(profile.id)));
    // Nor does a later delivery of the table bring it back.
    EXPECT_TRUE(app.s.until([&] { return true; }));
    EXPECT_TRUE(app.profiles().empty());
}

TEST(ProfilesWithTheCore, AnFtpSubscriptionIsAddedAndTheClientsRefusalsAreClear) {
    const std::string python = "/usr/bin/python3";
    // Python exits with a non-zero code when the import fails, so a missing module skips the test.
    if (QProcess::execute(QString::fromStdString(python), {"-c", "import pyftpdlib"}) != 0) {
        GTEST_SKIP() << "no python3-pyftpdlib";
    }
    tests::support::TempDir root;
    fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(root.Path() / "sub.yaml") << kDirect;
    // 4096 bytes, the size around which the two limits below are set.
    std::ofstream(root.Path() / "big.yaml") << std::string(4096, '#');
    // Launch passes in the port, and the lambda builds the command line for it. No user is named,
    // so the directory is served to anonymous logins.
    auto ftp = tests::support::PortPeer::Launch("pyftpdlib", [&](std::uint16_t port) {
        return std::vector<std::string>{python,
                                        "-m",
                                        "pyftpdlib",
                                        "-i",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(port),
                                        "-d",
                                        root.Path().string()};
    });
    if (!ftp) GTEST_SKIP() << ftp.Err().Message();
    const std::string base = "ftp://127.0.0.1:" + std::to_string((*ftp)->Port());

    App app;
    app.model->addFromUrl(QString::fromStdString(base + "/sub.yaml"));
    app.settle();
    ASSERT_TRUE(app.s.until([&] { return app.profiles().size() == 1u; })) << app.s.shown.size();
    EXPECT_EQ(ReadFile(common::appPath().getProfilePath(app.profiles()[0].id)), kDirect);

    // A server that accepts and never greets.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const std::string mute = "ftp://127.0.0.1:" + std::to_string(silent.serverPort()) + "/sub.yaml";
    struct Case {
        // `error` is the start of the expected message; an empty one means that the download has
        // to succeed.
        std::string url;
        common::FtpLimits limits;
        std::string error;
    };
    // Only the silent server is meant to time out: on a slow machine the Python server can be quiet
    // for long, so the others wait nearly as long as the loop below does.
    constexpr int kPatient = 50 * 1000;
    // The two big.yaml cases show that the limit is inclusive: 4096 bytes fail under 1000 and pass
    // under 4096. %0D%0A decodes to a line break, which would end the FTP command and start a
    // second one, so that address is refused.
    const Case cases[] = {
        {base + "/missing.yaml", {.idleMs = kPatient}, "FTP: 550"},
        {base + "/big.yaml", {.maxBytes = 1000, .idleMs = kPatient}, "The download is larger than 1000 bytes"},
        {base + "/big.yaml", {.maxBytes = 4096, .idleMs = kPatient}, ""},
        {base + "/sub.yaml%0D%0ADELE%20sub.yaml", {}, "The FTP address holds a line break"},
        {base + "/", {}, "The FTP address names no file"},
        {mute, {.idleMs = 200}, "The FTP server did not answer in time"},
    };
    for (const auto& c : cases) {
        auto got = common::ftpGet(c.url, c.limits);
        ASSERT_TRUE(app.s.until([&] { return got.done(); })) << c.url;
        if (c.error.empty()) {
            EXPECT_EQ(got.get().size(), 4096u) << c.url;
            continue;
        }
        // Needed before the try block: if get() returned normally there, no check would run and
        // the case would pass.
        ASSERT_TRUE(got.failedAlready()) << c.url;
        try {
            got.get();
        } catch (const std::exception& e) {
            // Only the first characters are compared, because the server's own words follow the
            // code: for "FTP: 550" that is the first 8.
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << c.url << ": " << e.what();
        }
    }
    // The file named in the address with the line break is still there.
    EXPECT_TRUE(fs::exists(root.Path() / "sub.yaml"));

    // The icon page previews a picture over FTP too, and not a file over its byte cap.
    QImage(32, 32, QImage::Format_ARGB32).save(QString::fromStdString((root.Path() / "icon.png").string()));
    // One byte more than the preview accepts.
    std::ofstream(root.Path() / "huge.png", std::ios::binary)
        << std::string(IconEditModel::kPreviewBytes + 1, 'x');
    IconEditModel icon(*app.s.c);
    for (const auto& [name, shown] : {std::pair{"/icon.png", true}, std::pair{"/huge.png", false}}) {
        icon.start(QString::fromStdString(base + name));
        // Loading ends in both cases, so the end alone says nothing; an empty previewFile() is
        // what marks the refused picture.
        ASSERT_TRUE(app.s.until([&] { return !icon.previewLoading(); })) << name;
        EXPECT_EQ(!icon.previewFile().isEmpty(), shown) << name;
    }
}

TEST(ProfilesWithTheCore, ACustomGroupReplacesTheDocumentsGroupsAndCarriesTheTraffic) {
    tests::support::TempDir web;
    // An nginx worker that runs as another user than the test can enter the directory and read the
    // page only with these rights for others.
    fs::permissions(web.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(web.Path() / "page.txt") << "the page\n";
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    App app;
    // Node A leads nowhere: the traffic can only pass through the new group's DIRECT.
    const std::string document =
        "proxies:\n  - {name: A, type: ss, server: 127.0.0.1, port: " +
        std::to_string(tests::support::FreePort()) +
        ", cipher: aes-256-gcm, password: pw}\nproxy-groups:\n  - {name: G, type: select, proxies: [A]}\n"
        "rules:\n  - MATCH,G\n";
    const QString id = app.addFile(document);
    ASSERT_FALSE(id.isEmpty());
    const std::int64_t pid = id.toLongLong();
    // The parsed document comes from the core, as in the app.
    core::CoreController* controller = app.core.controller.get();
    // The function keeps a bare pointer to a controller that the App owns, so it must not be
    // called after the App is gone.
    p::setGetConfig([controller](std::int64_t profileId) { return controller->getConfig(profileId); });
    // What the open pages keep loaded.
    p::Subscription date = app.s.c->listen<models::CustomOverwriteDate>(p::customOverwriteDateProvider(pid),
                                                                        [](const auto&, const auto&) {});
    p::Subscription customRules = app.s.c->listen<p::AsyncValue<models::List<models::Rule>>>(
        p::profileCustomRulesProvider(pid), [](const auto&, const auto&) {});
    // The editors below work on the profile's custom groups and rules, so this data is loaded
    // before they open.
    ASSERT_TRUE(app.s.until([&] { return app.s.c->read(p::customOverwriteDateProvider(pid)).loaded; }));
    {
        // The first local of the block and so the last destroyed: both editors are gone when the
        // page's end applies the profile.
        OverwriteModel page(*app.s.c);
        page.setProfileId(id);
        page.setOverwriteType("custom");
        // nullopt opens the editor for a new group rather than a stored one.
        ProxyGroupEditor group(*app.s.c, pid, std::nullopt);
        group.setField("name", "Auto");
        group.setField("type", "URLTest");
        group.setField("proxies", QStringList{"DIRECT", "A"});
        group.save();
        // The group has to be stored before the rule that names it as its target is made.
        ASSERT_TRUE(app.s.until([&] {
            return app.s.c->read(p::proxyGroupsProvider(pid))
                       .value.value_or(models::List<models::ProxyGroup>())
                       .size() == 1u;
        }));
        CustomRuleEditor rule(*app.s.c, pid, std::nullopt);
        rule.setField("action", "MATCH");
        rule.setField("target", "Auto");
        rule.save();
        // Also keeps the block open until the rule is stored, since the apply at its end reads
        // what is stored then.
        ASSERT_TRUE(app.s.until([&] {
            return app.s.c->read(p::profileCustomRulesProvider(pid))
                       .value.value_or(models::List<models::Rule>())
                       .size() == 1u;
        }));
    }
    // The page's end applied the profile: its groups and rules are the custom ones.
    ASSERT_TRUE(app.s.until([&] {
        const std::string text = ReadFile(common::appPath().configFilePath());
        // The searched texts follow the written file's quotes and indentation. The editor's
        // "URLTest" is written as "url-test", and the document's own group G must not appear at
        // all.
        return text.find("name: \"Auto\"\n    type: \"url-test\"") != std::string::npos &&
               text.find("name: \"G\"") == std::string::npos && text.find("- \"MATCH,Auto\"") != std::string::npos;
    })) << ReadFile(common::appPath().configFilePath());
    auto setup = app.s.get<a::SetupAction>(a::setupActionProvider);
    // Everything before this concerned the written document only; from here the traffic itself is
    // tested, so the app has to be running.
    ASSERT_TRUE(app.s.wait(setup->setRunning(true, true)));
    const auto mixed = app.s.c->read(p::patchVarnelConfigProvider).mixedPort;
    // With -x the request goes through the mixed port, where MATCH,Auto sends it to the new group.
    // A leads nowhere, so the page arrives only if the group uses DIRECT.
    const auto page =
        tests::support::RunCurl({"-sS", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(mixed),
                                 (*nginx)->Url("/page.txt")});
    EXPECT_EQ(page.out, "the page\n") << page.status;
    // Cleared while the App still lives, because the function points to its controller.
    p::setGetConfig({});
}

TEST(ProfilesWithTheCore, ASilentSubscriptionEndsInAClearErrorAndStoresNothing) {
    // A server that takes the request and never answers: the download's time-out ends it.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    App app;
    app.model->addFromUrl(QString("http://127.0.0.1:%1/sub.yaml").arg(silent.serverPort()));
    // Lasts until the download gives up, so this test takes about the 30 s named in the message.
    app.settle();
    // A first download that fails leaves no entry behind, not even one without a document.
    EXPECT_TRUE(app.profiles().empty());
    ASSERT_FALSE(app.s.shown.empty());
    EXPECT_EQ(app.s.shown.back().kind, "dialog");
    EXPECT_EQ(app.s.shown.back().text, "The subscription did not answer within 30 s") << app.s.shown.back().text;
}

}  // namespace
}  // namespace app::views::profiles
