// The tools a user reaches from the settings page, clicked through the real runner, app and core
// under Xvfb: a hot key recorded on its screen, a local backup through the system's file dialogs
// restored after the profile was deleted, the same through a WebDAV server, and a large script
// scrolled in the editor.

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <cstdlib>
#include <fstream>

#include "app/common/dav_test_server.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

using namespace std::chrono_literals;
namespace dav = app::common::dav_testing;

class ToolsUnderX : public UnderX {
  protected:
    static QString ReadAll(const QString& path) {
        QFile f(path);
        return f.open(QFile::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    static bool Accepts(std::uint16_t port) { return tests::support::WaitForPort(port, 100ms); }
    // Taps the item until what it opens shows (a tap the X server lost is made again).
    static bool Open(AppUnderX& app, const QString& item, const QString& opens) {
        return app.waitFor([&] {
            if (app.find(opens)) return true;
            if (const auto i = app.find(item)) app.click(*i);
            return app.waitFor([&] { return app.find(opens).has_value(); }, 3000);
        });
    }
    // Taps the navigation entry `nav` until the page `page` shows.
    static bool Page(AppUnderX& app, const QString& nav, const QString& page) { return Open(app, nav, page); }
    // The tools page's tile, scrolled into the window first.
    static bool OpenTile(AppUnderX& app, const QString& tile, const QString& opens) {
        if (!Page(app, "nav_tools", "toolsView")) return false;
        if (!app.reveal(tile)) return false;
        return Open(app, tile, opens);
    }
    // Starts the app at 1280x800, with the sidebar.
    static void Launch(AppUnderX& app) {
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
        ASSERT_TRUE(app.resize(1280, 800));
        ASSERT_TRUE(app.waitForItem("controlSidebar"));
    }
    // Adds the profile at `url` through the install link and Confirm, and waits for its card.
    static void AddProfile(AppUnderX& app, const std::string& url) {
        ASSERT_EQ(app.handOver({InstallConfigLink(url)}), 0);
        ASSERT_TRUE(app.waitForItem("confirm")) << app.output().toStdString();
        app.click(*app.find("confirm"));
        ASSERT_TRUE(app.waitForItem("profileLabel")) << app.output().toStdString();
        ASSERT_TRUE(app.waitFor([&] { return !app.find("confirm"); }));
    }
    // The texts shown inside the item `name` (it and what follows it in the tree, over it), in order.
    static QStringList TextsIn(AppUnderX& app, const QString& name) {
        QStringList out;
        std::optional<QRectF> box;
        for (const auto& i : app.items()) {
            if (!box && i.objectName == name) box = i.rect;
            if (box && !i.text.isEmpty() && box->contains(i.center())) out << i.text;
        }
        return out;
    }
    // Confirms the message dialog saying `message` until it is gone.
    static bool Dismiss(AppUnderX& app, const QString& message) {
        return app.waitFor([&] {
            if (!app.find("", message)) return true;
            if (const auto confirm = app.find("", "Confirm")) app.click(*confirm);
            return app.waitFor([&] { return !app.find("", message); }, 3000);
        });
    }
    // Deletes the one profile on its card, as a user does.
    static void DeleteTheProfile(AppUnderX& app) {
        ASSERT_TRUE(Page(app, "nav_profiles", "profilesView"));
        ASSERT_TRUE(app.choose("moreButton", {"Delete"}, [&] {
            return app.find("", "Are you sure you want to delete this Profile?").has_value();
        })) << app.output().toStdString();
        app.click(*app.find("confirm"));
        ASSERT_TRUE(app.waitForItem("nullProfileDesc")) << app.output().toStdString();
    }
    // Taps the restore row `item` on the backup page until its options show, then "Restore all data".
    static void AskToRestoreAll(AppUnderX& app, const QString& item) {
        ASSERT_TRUE(OpenTile(app, "tile_backupAndRestore", "backupView")) << app.output().toStdString();
        ASSERT_TRUE(app.reveal(item));
        ASSERT_TRUE(app.waitFor([&] {
            if (app.find("", "Restore all data")) return true;
            app.click(*app.find(item));
            return app.waitFor([&] { return app.find("", "Restore all data").has_value(); }, 3000);
        })) << app.output().toStdString();
        EXPECT_TRUE(app.screenshot(Shot("restore_options_1280x800")));
        app.click(*app.find("", "Restore all data"));
    }
    // Clicks the text area of the labelled field `name` and types `text` into it, again until the
    // field holds it.
    static bool Fill(AppUnderX& app, const QString& name, const QString& text) {
        return app.waitFor([&] {
            const auto box = app.find(name);
            if (!box) return false;
            std::optional<Item> field;
            for (const auto& i : app.findAll("field")) {
                if (box->rect.contains(i.center())) field = i;
            }
            if (!field) return false;
            app.click(*field);
            app.key("ctrl+a");
            app.type(text);
            return app.waitFor([&] {
                for (const auto& i : app.findAll("field")) {
                    if (box->rect.contains(i.center()) && i.text == text) return true;
                }
                return false;
            }, 3000);
        });
    }
    // Whether the item `name` is painted green rather than red, from a screenshot of the window;
    // nothing while it is not on screen.
    static std::optional<bool> PaintedGreen(AppUnderX& app, const QString& name, const QString& shot) {
        const auto item = app.find(name);
        if (!item || !app.screenshot(shot)) return std::nullopt;
        const QColor c = QImage(shot).pixelColor(item->center().toPoint());
        if (std::abs(c.green() - c.red()) < 40) return std::nullopt;  // still fading in
        return c.green() > c.red();
    }
    // The app launched with one profile (all DIRECT) added from a local web server; its label.
    QString LaunchWithAProfile() {
        std::ofstream(web_.Path() / "kept.yaml") << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
        auto nginx = tests::support::Nginx::Start(web_.Path());
        if (!nginx) {
            [&] { GTEST_SKIP() << nginx.Err().Message(); }();
            return {};
        }
        nginx_ = std::move(*nginx);
        [&] { ASSERT_TRUE(LaunchAt(1280, 800)); }();
        if (HasFatalFailure()) return {};
        AddProfile(*app_, nginx_->Url("/kept.yaml"));
        if (HasFatalFailure()) return {};
        return app_->find("profileLabel")->text;
    }
    tests::support::TempDir web_;
    std::unique_ptr<tests::support::Nginx> nginx_;
    static QStringList ZipEntries(const QString& zip) {
        QProcess p;
        p.start("zipinfo", {"-1", zip});
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }
};

// The hot-key screen records Ctrl+Alt+S for Start/Stop as the user presses it: the dialog shows the
// keys, Confirm stores them and the row reads "ALT CTRL+S"; the keys then start and stop the proxy.
TEST_F(ToolsUnderX, AHotKeyRecordedOnItsScreenStartsAndStopsTheProxy) {
    tests::support::TempDir web;
    std::ofstream(web.Path() / "direct.yaml") << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    AppHome home;
    const std::uint16_t mixed = tests::support::FreePort();
    home.writeConfig(TestConfig(mixed));
    AppUnderX app(*x_, home);
    Launch(app);
    if (HasFatalFailure()) return;
    AddProfile(app, (*nginx)->Url("/direct.yaml"));
    if (HasFatalFailure()) return;

    // Hot key management, Start/Stop: the recorder asks for a key, then shows what is held.
    ASSERT_TRUE(OpenTile(app, "tile_hotkeyManagement", "hotKeyView")) << app.output().toStdString();
    ASSERT_TRUE(Open(app, "hotKeyRow0", "pressKeyboard")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("hotkey_recorder_empty_1280x800")));
    ASSERT_TRUE(app.waitFor([&] {
        app.key("ctrl+alt+s");
        return app.waitFor([&] { return TextsIn(app, "recordedKeys") == QStringList{"ALT", "CTRL", "+", "S"}; }, 3000);
    })) << TextsIn(app, "recordedKeys").join(' ').toStdString();
    EXPECT_TRUE(app.screenshot(Shot("hotkey_recorder_keys_1280x800")));
    app.click(*app.find("confirm"));
    ASSERT_TRUE(app.waitFor([&] { return !app.find("recorderBody"); }));
    ASSERT_TRUE(app.waitForItem("subtitle", "ALT CTRL+S")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("hotkey_view_1280x800")));
    // Stored with the settings as the action, the key's USB usage and the modifiers.
    ASSERT_TRUE(app.waitFor([&] {
        const QString stored = ReadAll(home.preferencesFile());
        return stored.contains(R"(\"action\":\"start\")") && stored.contains(R"(\"key\":22)");
    })) << ReadAll(home.preferencesFile()).toStdString();
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("hotKeyView"); }));

    // The keys now start the proxy, and again stop it.
    app.key("ctrl+alt+s");
    ASSERT_TRUE(app.waitFor([&] { return Accepts(mixed); })) << app.output().toStdString();
    app.key("ctrl+alt+s");
    EXPECT_TRUE(app.waitFor([&] { return !Accepts(mixed); })) << app.output().toStdString();
}

// Backup and restore with a local file: the backup goes through the save dialog to the file named
// there and holds the database and the settings; after the profile is deleted, "Restore all data"
// from that file through the open dialog brings it back.
TEST_F(ToolsUnderX, ALocalBackupBringsADeletedProfileBack) {
    const QString label = LaunchWithAProfile();
    if (IsSkipped() || HasFatalFailure()) return;
    AppUnderX& app = *app_;
    AppHome& home = *home_;

    // Backup, Local: the save dialog, then the archive where it was named.
    ASSERT_TRUE(OpenTile(app, "tile_backupAndRestore", "backupView")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("backup_1280x800")));
    const QString archive = home.path() + "/local-backup.zip";
    ASSERT_TRUE(app.reveal("localBackupItem"));
    app.click(*app.find("localBackupItem"));
    // The home has no Downloads folder: both dialogs open in the home itself, the save dialog
    // with the archive's name and the open dialog with an empty name.
    const QString homeFolder = QFileInfo(home.path()).canonicalFilePath();
    const auto saving = app.waitForFileDialog();
    ASSERT_TRUE(saving) << app.output().toStdString();
    EXPECT_EQ(QFileInfo(saving->folder).canonicalFilePath(), homeFolder);
    EXPECT_TRUE(saving->name.startsWith("zelk-varnel_backup_") && saving->name.endsWith(".zip"))
        << saving->name.toStdString();
    ASSERT_TRUE(app.answerFileDialog(archive, Shot("backup_save_dialog"))) << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("", "Backup successful")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("backup_done_1280x800")));
    const QStringList entries = ZipEntries(archive);
    EXPECT_TRUE(entries.contains("database.sqlite")) << entries.join(' ').toStdString();
    EXPECT_TRUE(entries.contains("config.json")) << entries.join(' ').toStdString();
    ASSERT_TRUE(Dismiss(app, "Backup successful"));
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("backupView"); }));

    DeleteTheProfile(app);
    if (HasFatalFailure()) return;

    // Restore, Local: all data from the archive through the open dialog.
    AskToRestoreAll(app, "localRestoreItem");
    if (HasFatalFailure()) return;
    const auto opening = app.waitForFileDialog();
    ASSERT_TRUE(opening) << app.output().toStdString();
    EXPECT_EQ(opening->title, "Open");
    EXPECT_EQ(QFileInfo(opening->folder).canonicalFilePath(), homeFolder);
    EXPECT_EQ(opening->name, "");
    ASSERT_TRUE(app.answerFileDialog(archive, Shot("restore_open_dialog"))) << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("", "Restore successful")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("restore_done_1280x800")));
    ASSERT_TRUE(Dismiss(app, "Restore successful"));
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("backupView"); }));
    ASSERT_TRUE(Page(app, "nav_profiles", "profilesView"));
    ASSERT_TRUE(app.waitForItem("profileLabel", label)) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("restored_profiles_1280x800")));
}

// Backup and restore with WebDAV (apache2's mod_dav with Digest): bound with a wrong password the
// connection dot is red, with the right one green; the backup lands on the server as
// /zelk-varnel/backup.zip with the database and the settings, and after the profile is deleted
// "Restore all data" from the server brings it back.
TEST_F(ToolsUnderX, AWebDAVBackupBringsADeletedProfileBack) {
    std::string why;
    auto apache = dav::Apache::Start(9, &why);
    if (!apache) GTEST_SKIP() << why;
    const QString label = LaunchWithAProfile();
    if (IsSkipped() || HasFatalFailure()) return;
    AppUnderX& app = *app_;

    // Bind, first with a wrong password: the account shows, its dot red.
    const QString address = QString::fromStdString(apache->Url("/digest/"));
    ASSERT_TRUE(OpenTile(app, "tile_backupAndRestore", "backupView")) << app.output().toStdString();
    ASSERT_TRUE(Open(app, "bind", "addressField")) << app.output().toStdString();
    ASSERT_TRUE(Fill(app, "addressField", address));
    ASSERT_TRUE(Fill(app, "accountField", dav::kUser));
    ASSERT_TRUE(Fill(app, "passwordField", "wrong password"));
    EXPECT_TRUE(app.screenshot(Shot("webdav_dialog_1280x800")));
    ASSERT_TRUE(app.tapUntil("save", {}, [&] { return !app.find("addressField"); }));
    ASSERT_TRUE(app.waitForItem("accountUser", dav::kUser)) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] { return PaintedGreen(app, "dot", Shot("webdav_refused_1280x800")) == false; }));

    // Edit, the right password: green.
    ASSERT_TRUE(Open(app, "edit", "addressField")) << app.output().toStdString();
    ASSERT_TRUE(Fill(app, "passwordField", dav::kPassword));
    ASSERT_TRUE(app.tapUntil("save", {}, [&] { return !app.find("addressField"); }));
    ASSERT_TRUE(app.waitFor([&] { return PaintedGreen(app, "dot", Shot("webdav_bound_1280x800")) == true; }));

    // Backup to the server.
    ASSERT_TRUE(app.reveal("remoteBackupItem"));
    ASSERT_TRUE(app.tapUntil("remoteBackupItem", {}, [&] { return app.find("", "Backup successful").has_value(); }))
        << app.output().toStdString();
    const QString uploaded = QString::fromStdString((apache->Files() / "digest" / "zelk-varnel" / "backup.zip").string());
    const QStringList entries = ZipEntries(uploaded);
    EXPECT_TRUE(entries.contains("database.sqlite")) << entries.join(' ').toStdString();
    EXPECT_TRUE(entries.contains("config.json")) << entries.join(' ').toStdString();
    ASSERT_TRUE(Dismiss(app, "Backup successful"));
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("backupView"); }));

    DeleteTheProfile(app);
    if (HasFatalFailure()) return;
    AskToRestoreAll(app, "remoteRestoreItem");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app.waitForItem("", "Restore successful")) << app.output().toStdString();
    ASSERT_TRUE(Dismiss(app, "Restore successful"));
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("backupView"); }));
    ASSERT_TRUE(Page(app, "nav_profiles", "profilesView"));
    ASSERT_TRUE(app.waitForItem("profileLabel", label)) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("webdav_restored_profiles_1280x800")));
}

// A script of a few megabytes in the editor: it opens whole, and the shown text follows Ctrl+End,
// the wheel and Ctrl+Home, painted where it lands.
TEST_F(ToolsUnderX, TheEditorScrollsALargeScript) {
    AppHome home;
    home.writeConfig(TestConfig(tests::support::FreePort()));
    AppUnderX app(*x_, home);
    Launch(app);
    if (HasFatalFailure()) return;

    // A new script saved as "Big", then its file grown to about 3 MB.
    ASSERT_TRUE(OpenTile(app, "tile_advancedConfig", "advancedConfigView")) << app.output().toStdString();
    ASSERT_TRUE(Open(app, "scriptItem", "scriptsView")) << app.output().toStdString();
    ASSERT_TRUE(Open(app, "addButton", "editorPage"));
    app.click(*app.find("textEdit"));
    ASSERT_TRUE(app.waitFor([&] {
        app.key("ctrl+End");
        app.type(" ");
        const auto save = app.find("saveButton");
        return save && save->enabled;
    }));
    ASSERT_TRUE(Open(app, "saveButton", "field"));
    ASSERT_TRUE(app.waitFor([&] {
        app.click(*app.find("field"));
        app.key("ctrl+a");
        app.type("Big");
        return app.find("", "Big").has_value();
    }));
    app.click(*app.find("submit"));
    ASSERT_TRUE(app.waitForItem("script_Big")) << app.output().toStdString();
    const QDir scripts(home.appHome() + "/scripts");
    ASSERT_TRUE(app.waitFor([&] { return scripts.entryList({"*.js"}, QDir::Files).size() == 1; }));
    QString big;
    for (int i = 1; i <= 70000; ++i) {
        big += QString("const value%1 = \"line %1\"; // the %1th line\n").arg(i, 5, 10, QChar('0'));
    }
    big += "// the last line";
    {
        QFile f(scripts.filePath(scripts.entryList({"*.js"}, QDir::Files).front()));
        ASSERT_TRUE(f.open(QFile::WriteOnly | QFile::Truncate));
        f.write(big.toUtf8());
    }
    ASSERT_GT(big.size(), 3'000'000);

    // It opens whole, at its top.
    ASSERT_TRUE(Open(app, "script_Big", "editorPage")) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] {
        const auto text = app.find("textEdit");
        return text && text->text.size() == big.size() && !app.find("loadingCover");
    })) << app.output().toStdString();
    const auto flick = app.find("editorFlick");
    ASSERT_TRUE(flick);
    // The text's place in the view (its top above the view's top by the scrolled distance) and the
    // editor's part of the window painted with text.
    auto scrolled = [&] { return flick->rect.top() - app.find("textEdit")->rect.top(); };
    auto painted = [&](const QString& name) {
        const QString file = Shot(name);
        if (!app.screenshot(file)) return false;
        QProcess p;
        p.start("convert", {file, "-crop",
                            QString("%1x%2+%3+%4")
                                .arg(int(flick->rect.width()))
                                .arg(int(flick->rect.height()))
                                .arg(int(flick->rect.x()))
                                .arg(int(flick->rect.y())),
                            "-format", "%k", "info:"});
        p.waitForFinished(30000);
        return p.readAllStandardOutput().trimmed().toInt() > 16;
    };
    EXPECT_LT(scrolled(), 40.0);
    EXPECT_TRUE(painted("editor_large_top_1280x800"));

    // Ctrl+End: the view moves to the last line, and it is painted.
    app.click(*flick);
    app.key("ctrl+End");
    ASSERT_TRUE(app.waitFor([&] {
        const auto t = app.find("textEdit");
        return t && t->rect.bottom() - flick->rect.bottom() < 60 && scrolled() > 100000;
    })) << scrolled();
    EXPECT_TRUE(painted("editor_large_end_1280x800"));
    const double atEnd = scrolled();
    // The wheel moves it back a few lines, painted again; Ctrl+Home returns to the top.
    ASSERT_TRUE(app.waitFor([&] {
        const QVariantMap w = app.window();
        const QPointF c = flick->rect.center();
        QProcess p;
        p.setProcessEnvironment(home.environment(x_->display()));
        p.start("xdotool", {"mousemove", QString::number(w.value("x").toInt() + int(c.x())),
                            QString::number(w.value("y").toInt() + int(c.y())), "click", "4"});
        p.waitForFinished(30000);
        return app.waitFor([&] { return scrolled() < atEnd; }, 2000);
    })) << scrolled();
    EXPECT_GT(scrolled(), atEnd - flick->rect.height());
    EXPECT_TRUE(painted("editor_large_wheel_1280x800"));
    app.key("ctrl+Home");
    ASSERT_TRUE(app.waitFor([&] { return scrolled() < 40; })) << scrolled();
    EXPECT_TRUE(painted("editor_large_home_1280x800"));
}

}  // namespace
}  // namespace tests::ui
