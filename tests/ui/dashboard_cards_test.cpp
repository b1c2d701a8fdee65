// The dashboard's cards as a user meets them: the real runner, app and core under Xvfb. The
// profile's days and usage with its update, the live speed of a throttled download, Allow LAN on
// the core's port and the copied address, the groups card leading to its group; the core status
// button after the core was killed; an order dragged in edit mode that outlives a restart.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <chrono>
#include <csignal>
#include <fstream>

#include "tests/support/nginx.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

class DashboardCardsUnderX : public UnderX {};

// The item named `name` inside the first visible item named `container`.
std::optional<Item> Inside(AppUnderX& app, const QString& container, const QString& name) {
    const auto all = app.items();
    std::optional<Item> box;
    for (const auto& i : all) {
        if (i.objectName == container) box = i;
    }
    if (!box) return std::nullopt;
    for (const auto& i : all) {
        if (i.objectName == name && box->rect.contains(i.rect.center())) return i;
    }
    return std::nullopt;
}

// The runner's child core, or 0.
qint64 CorePid(qint64 parent) {
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number) continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString line = QString::fromLatin1(stat.readAll());
        // pid (comm) state ppid ...
        const auto open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < 0) continue;
        const QStringList rest = line.mid(close + 2).split(' ');
        if (line.mid(open + 1, close - open - 1) == "ZelkVarnelCore" && rest.size() > 1 &&
            rest[1].toLongLong() == parent)
            return pid;
    }
    return 0;
}

// Whether something listens on every IPv4 address (or every address) at `port`.
bool ListensOnAll(std::uint16_t port) {
    QProcess ss;
    ss.start("ss", {"-ltnH"});
    ss.waitForFinished(10000);
    const QString out = QString::fromUtf8(ss.readAllStandardOutput());
    const QString p = ":" + QString::number(port) + " ";
    return out.contains("0.0.0.0" + p) || out.contains("*" + p) || out.contains("[::]" + p);
}

// Taps the item named `name` until `done` holds (a tap the loaded X server lost is tried again
// after a while, as a user would).
bool TapUntil(AppUnderX& app, const QString& name, const std::function<bool()>& done) {
    QElapsedTimer since;
    return app.waitFor([&] {
        if (done()) return true;
        if (!since.isValid() || since.elapsed() > 2000) {
            if (const auto i = app.find(name)) app.click(*i);
            since.start();
        }
        return false;
    });
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(DashboardCardsUnderX, TheCardsFollowTheProfileTheTrafficAndTheLan) {
    tests::support::TempDir web;
    std::ofstream(web.Path() / "g.yaml")
        << "proxies: []\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,G\n";
    {
        std::ofstream big(web.Path() / "big.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 32; ++i) big << block;
    }
    // A quarter used, ten and a half days left.
    const auto expire = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(252))
                            .count();
    auto nginx = tests::support::Nginx::Start(
        web.Path(), "  log_format test '$request_uri';\n  server { listen 127.0.0.1:{port}; }\n",
        "location = /g.yaml {\n  add_header subscription-userinfo \"upload=0; download=1048576; total=4194304; expire=" +
            std::to_string(expire) + "\";\n}\n"
        // The server holds the rate too: a loopback socket's receive buffer grows to tens of MB,
        // so curl's own limit alone lets the core pass the file at once and then sit idle.
        "location = /big.bin {\n  limit_rate 200k;\n}\n");
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    ASSERT_TRUE(LaunchAt(1920, 1080));
    AppUnderX& app = *app_;
    StartWithProfile(app, (*nginx)->Url("/g.yaml"));
    if (HasFatalFailure()) return;

    // The profile: its days and its meter; Update asks the server again.
    ASSERT_TRUE(app.waitFor([&] {
        const auto d = app.find("daysLeft");
        return d && d->text.endsWith(" days left");
    })) << app.output().toStdString();
    EXPECT_TRUE(app.find("daysLeft", "10 days left") || app.find("daysLeft", "11 days left"))
        << app.find("daysLeft")->text.toStdString();
    ASSERT_TRUE(app.waitForItem("usageMeter"));
    EXPECT_TRUE(app.find("percent", "25%"));
    // The meter, its bar too, lies inside the card.
    const auto meter = app.find("usageMeter"), profileCard = app.find("profilesCard");
    ASSERT_TRUE(meter && profileCard);
    EXPECT_TRUE(profileCard->rect.contains(meter->rect))
        << "meter " << meter->rect.top() << " to " << meter->rect.bottom() << ", card " << profileCard->rect.top()
        << " to " << profileCard->rect.bottom();
    const int fetched = Count((*nginx)->AccessLog(), "/g.yaml");
    app.click(*app.find("updateProfile"));
    EXPECT_TRUE(app.waitFor([&] { return Count((*nginx)->AccessLog(), "/g.yaml") > fetched; }));

    // A download held at 200 KB/s: the download card shows about that, and its total grows.
    QProcess curl;
    curl.start("curl", {"-sS", "-o", "/dev/null", "--limit-rate", "200k", "-x",
                        QString("http://127.0.0.1:%1").arg(mixed_), QString::fromStdString((*nginx)->Url("/big.bin"))});
    ASSERT_TRUE(curl.waitForStarted());
    auto speed = [&] {
        auto s = Inside(app, "speedCard:download", "speed");
        if (!s) s = Inside(app, "speedTile:download", "speed");
        return s ? s->text : QString();
    };
    auto kilobytes = [&] {
        const QString s = speed();
        return s.endsWith(" KB/s") ? s.chopped(5).toDouble() : 0.0;
    };
    // A figure of the held rate's order: a loaded machine's late ticks and curl's bursts move a
    // second's sample well off 200, and the speed itself is no test's business.
    const bool steady = app.waitFor([&] { return kilobytes() > 20 && kilobytes() < 600; }, 120000);
    EXPECT_TRUE(app.screenshot(Shot("dashboard_traffic_1920x1080")));
    EXPECT_TRUE(steady)
        << speed().toStdString() << "\n" << curl.readAllStandardError().toStdString() << app.output().toStdString();
    auto total = [&] {
        auto t = Inside(app, "speedCard:download", "total");
        if (!t) t = Inside(app, "speedTile:download", "total");
        return t ? t->text : QString();
    };
    const QString before = total();
    EXPECT_TRUE(app.waitFor([&] { return !total().isEmpty() && total() != before; })) << before.toStdString();
    curl.kill();
    curl.waitForFinished();

    // Allow LAN: the core listens on every address, the card shows the port and copies the address.
    const auto lan = Inside(app, "intranetIpCard", "switch");
    ASSERT_TRUE(lan);
    app.click(*lan);
    EXPECT_TRUE(app.waitFor([&] { return ListensOnAll(mixed_); })) << app.output().toStdString();
    EXPECT_TRUE(app.waitFor([&] { return Inside(app, "intranetIpCard", "subtitle").value_or(Item{}).text ==
                                         QString("Port %1").arg(mixed_); }));
    // The machine's own address (as `ip` lists it) with the port; Copy puts exactly that on the
    // clipboard. A machine with loopback alone has no address to show.
    QProcess ip;
    ip.start("ip", {"-4", "-o", "addr", "show", "scope", "global"});
    ASSERT_TRUE(ip.waitForFinished());
    const QString listed = QString::fromUtf8(ip.readAllStandardOutput());
    if (listed.contains(" inet ")) {
        const QString suffix = QString(":%1").arg(mixed_);
        ASSERT_TRUE(app.waitFor([&] { return app.find("intranetAddress").value_or(Item{}).text.endsWith(suffix); }))
            << app.find("intranetAddress").value_or(Item{}).text.toStdString();
        const auto address = app.find("intranetAddress");
        const QString host = address->text.chopped(suffix.size());
        EXPECT_TRUE(listed.contains(" inet " + host + "/")) << host.toStdString() << " not in " << listed.toStdString();
        app.click(*app.find("copyAddress"));
        // The notice first: it leaves by itself after a few seconds.
        EXPECT_TRUE(app.waitForItem("statusCardText", "Copied successfully"));
        EXPECT_TRUE(app.screenshot(Shot("dashboard_lan_copied_1920x1080")));
        EXPECT_TRUE(app.waitFor([&] { return app.clipboard() == address->text; })) << app.clipboard().toStdString();
    }
    EXPECT_TRUE(app.screenshot(Shot("dashboard_lan_1920x1080")));
    app.click(*Inside(app, "intranetIpCard", "switch"));
    EXPECT_TRUE(app.waitFor([&] { return !ListensOnAll(mixed_); }));

    // The groups card lists G with its node; a tap opens the proxies page on G.
    ASSERT_TRUE(app.waitForItem("group:G"));
    EXPECT_TRUE(app.find("", "DIRECT"));
    app.click(*app.find("group:G"));
    ASSERT_TRUE(app.waitForItem("proxiesView")) << app.output().toStdString();
    EXPECT_TRUE(app.waitForItem("proxyCard:G/DIRECT"));
}

// The outbound mode reaches the core: a profile whose rules reject everything passes traffic
// once Global sends it through the GLOBAL group (DIRECT first), and rejects it again under Rule.
TEST_F(DashboardCardsUnderX, TheModeCardSwitchesTheCoresMode) {
    tests::support::TempDir web;
    std::ofstream(web.Path() / "reject.yaml") << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,REJECT\n";
    std::ofstream(web.Path() / "page.txt") << "page\n";
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    ASSERT_TRUE(LaunchAt(1280, 800));
    AppUnderX& app = *app_;
    StartWithProfile(app, (*nginx)->Url("/reject.yaml"));
    if (HasFatalFailure()) return;
    auto fetched = [&] { return ThroughProxy((*nginx)->Url("/page.txt")).out == "page\n"; };
    EXPECT_FALSE(fetched());
    ASSERT_TRUE(TapUntil(app, "mode:Global", fetched)) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("dashboard_global_1280x800")));
    ASSERT_TRUE(TapUntil(app, "mode:Rule", [&] { return !fetched(); })) << app.output().toStdString();
}

// A killed core: the button says so at once and, confirmed, starts a new one; while the core is
// connected it asks to force a restart, and Cancel leaves the core alone.
TEST_F(DashboardCardsUnderX, TheCoreStatusButtonRestartsAKilledCore) {
    ASSERT_TRUE(LaunchAt(1280, 800));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitForItem("coreStatusButton", "Connected")) << app.output().toStdString();
    const qint64 first = CorePid(app.pid());
    ASSERT_GT(first, 0);

    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(app.waitForItem("coreStatusButton", "Disconnected")) << app.output().toStdString();
    ASSERT_TRUE(TapUntil(app, "coreStatusButton", [&] { return app.find("", "Are you sure you want to restart the core?").has_value(); }))
        << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("dashboard_restart_core_1280x800")));
    app.click(*app.find("confirm"));
    EXPECT_TRUE(app.waitForItem("coreStatusButton", "Connecting..."));
    ASSERT_TRUE(app.waitForItem("coreStatusButton", "Connected")) << app.output().toStdString();
    const qint64 second = CorePid(app.pid());
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    ASSERT_TRUE(TapUntil(app, "coreStatusButton",
                         [&] { return app.find("", "Are you sure you want to force restart the core?").has_value(); }));
    app.click(*app.find("cancel"));
    ASSERT_TRUE(app.waitFor([&] { return !app.find("cancel"); }));
    EXPECT_EQ(CorePid(app.pid()), second);
    EXPECT_TRUE(app.find("coreStatusButton", "Connected"));
}

// Edit mode at 480: card 0 dragged below card 2 is stored as the order 1, 2, 0, 3, ..., 9 and laid
// out so again after a restart.
TEST_F(DashboardCardsUnderX, ADraggedOrderOutlivesARestart) {
    AppHome home;
    auto config = TestConfig(tests::support::FreePort());
    // Closing the window ends the app, for the second start.
    config.appSettingProps = config.appSettingProps.copyWith({.minimizeOnExit = false});
    home.writeConfig(config);
    auto storedOrder = [&] {
        QFile f(home.preferencesFile());
        if (!f.open(QIODevice::ReadOnly)) return QStringList();
        const auto doc = QJsonDocument::fromJson(f.readAll()).object();
        QStringList out;
        for (const auto v : doc.value("appdata.dashboardOrder").toArray()) out << v.toString();
        return out;
    };
    const QStringList expected = {"1", "2", "0", "3", "4", "5", "6", "7", "8", "9"};
    {
        AppUnderX app(*x_, home);
        ASSERT_TRUE(StartedAt(app, 480, 800));
        ASSERT_TRUE(app.waitForItem("editToggle"));
        app.click(*app.find("editToggle"));
        ASSERT_TRUE(app.waitForItem("editEntry:outboundMode"));
        const auto first = app.find("editEntry:currentOutbound");
        const auto third = app.find("editEntry:outboundMode");
        const auto handle = Inside(app, "editEntry:currentOutbound", "dragHandle");
        ASSERT_TRUE(first && third && handle);
        app.drag(*handle, 0, third->center().y() - first->center().y() + 10);
        ASSERT_TRUE(app.waitFor([&] { return storedOrder() == expected; })) << storedOrder().join(",").toStdString();
        // The edit list settles in the new order, each card below the one before it.
        auto settled = [&] {
            const auto a = app.find("editEntry:networkSpeed"), b = app.find("editEntry:outboundMode"),
                       c = app.find("editEntry:currentOutbound");
            return a && b && c && a->rect.bottom() <= b->rect.top() && b->rect.bottom() <= c->rect.top();
        };
        EXPECT_TRUE(app.waitFor(settled));
        EXPECT_TRUE(app.screenshot(Shot("dashboard_edit_480x800")));
        app.click(*app.find("editToggle"));
        Probe(app.probePath(), "call window_manager close");
        ASSERT_EQ(app.waitForExit(), 0) << app.output().toStdString();
    }
    AppUnderX again(*x_, home);
    ASSERT_TRUE(StartedAt(again, 480, 800));
    ASSERT_TRUE(again.waitForItem("slot:outboundMode"));
    const auto a = again.find("slot:networkSpeed"), b = again.find("slot:outboundMode"),
               c = again.find("slot:currentOutbound"), d = again.find("slot:networkTakeover");
    ASSERT_TRUE(a && b && c && d);
    EXPECT_LT(a->rect.top(), b->rect.top());
    EXPECT_LT(b->rect.top(), c->rect.top());
    EXPECT_LT(c->rect.top(), d->rect.top());
    EXPECT_EQ(storedOrder(), expected);
    EXPECT_TRUE(again.screenshot(Shot("dashboard_reordered_480x800")));
}

}  // namespace
}  // namespace tests::ui
