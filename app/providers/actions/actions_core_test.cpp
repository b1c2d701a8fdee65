// The actions end to end against the real core: a subscription imported from nginx, the profile
// applied, the proxy started, a page fetched through the mixed port over ss-server, stopped.

#include <gtest/gtest.h>

#include <QProcess>

#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>

#include <mutex>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/common/log_capture.h"
#include "app/manager/core_manager_state.h"
#include "app/common/net/release.h"
#include "app/providers/actions/support.h"
#include "app_localizations.h"
#include "app/providers/actions/test_app.h"
#include "tests/support/curl.h"
#include "tests/support/geodata_writers.h"
#include "tests/support/nginx_headers.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/slow_answer.h"

namespace app::providers::actions::testing {
namespace {

using models::CoreStatus;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::int64_t MtimeNanos(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// ss-server, and nginx serving the page and a subscription of one Shadowsocks node behind it.
struct Peers {
    tests::support::TempDir root;
    std::unique_ptr<tests::support::SsPeer> ss;
    std::unique_ptr<tests::support::NginxWithDirectives> web;
    std::string page;
    std::string missing;

    Peers() {
        if (!tests::support::HaveShadowsocksLibev()) {
            missing = "shadowsocks-libev is not installed";
            return;
        }
        auto server = tests::support::SsPeer::Server({.method = "aes-256-gcm", .password = "actions-pw"});
        if (!server) {
            missing = server.Err().Message();
            return;
        }
        ss = std::move(*server);
        for (int i = 0; i < 20000; ++i) page.push_back(static_cast<char>('a' + i % 26));
        std::ofstream(root.Path() / "page.bin", std::ios::binary) << page;
        writeProfile("sub.yaml", "MATCH,PROXY");
        std::ofstream(root.Path() / "bad.yaml") << "proxies: [\n  {name: broken\n";
        auto n = tests::support::NginxWithDirectives::Start(
            root.Path(),
            "location = /sub.yaml {\n"
            "  add_header subscription-userinfo \"upload=1; download=2; total=3; expire=4\";\n"
            "  add_header content-disposition \"attachment; filename*=UTF-8''My%20Sub.yaml\";\n}\n");
        if (!n) {
            missing = n.Err().Message();
            return;
        }
        web = std::move(*n);
    }
    void writeProfile(const std::string& name, const std::string& rule) {
        std::ofstream(root.Path() / name, std::ios::trunc)
            << "proxies:\n  - name: ss1\n    type: ss\n    server: 127.0.0.1\n    port: " << ss->Port()
            << "\n    cipher: aes-256-gcm\n    password: actions-pw\n    udp: false\n"
            << "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies: [ss1]\n"
            << "rules:\n  - " << rule << "\n";
    }
    std::string url(const std::string& path) const { return web->Url("/" + path); }
};

// The real core started for a state on a free mixed port.
struct StartedCore {
    const std::uint16_t mixed = tests::support::FreePort();
    RealCore core;
    TestState s{core.controller.get(), ConfigWithPort(mixed)};
    StartedCore() { s.wait(s.get<CoreAction>(coreActionProvider)->startCore()); }
};

// The subscription imported and applied, where a test begins with a profile in the core.
bool ImportedAndApplied(TestState& s, const Peers& peers) {
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("sub.yaml")));
    return s.until([&] { return s.c->read(profilesProvider).size() == 1u; }) &&
           s.wait(s.get<SetupAction>(setupActionProvider)->applyProfile(ApplyOptions{.force = true}));
}

TEST(ActionsWithTheCore, ImportsAppliesStartsFetchesAndStops) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    RealCore core;
    const std::uint16_t mixed = tests::support::FreePort();
    TestState s(core.controller.get(), ConfigWithPort(mixed));
    auto coreAction = s.get<CoreAction>(coreActionProvider);
    auto setup = s.get<SetupAction>(setupActionProvider);
    auto profiles = s.get<ProfilesAction>(profilesActionProvider);

    // Start-up: connecting, then connected once the core took initVarnel.
    EXPECT_EQ(s.c->read(coreStatusProvider), CoreStatus::connecting);
    auto started = coreAction->startCore();
    EXPECT_EQ(s.c->read(coreStatusProvider), CoreStatus::connecting);
    s.wait(started);
    ASSERT_EQ(s.c->read(coreStatusProvider), CoreStatus::connected);
    EXPECT_TRUE(s.wait(core.controller->isInit()));

    // The subscription: its label from the header, the four numbers, the file validated and saved.
    s.wait(profiles->addProfileFormURL(peers.url("sub.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(profilesProvider).size() == 1u; }));
    const Profile imported = s.c->read(profilesProvider)[0];
    EXPECT_EQ(imported.label, "My Sub.yaml");
    EXPECT_EQ(imported.subscriptionInfo,
              (models::SubscriptionInfo{.upload = 1, .download = 2, .total = 3, .expire = 4}));
    EXPECT_TRUE(imported.lastUpdateDate.has_value());
    EXPECT_EQ(s.c->read(currentProfileIdProvider), imported.id);
    EXPECT_EQ(ReadFile(common::appPath().getProfilePath(imported.id)),
              ReadFile(peers.root.Path() / "sub.yaml"));

    // Starting the proxy applies the document together with the listener start.
    ASSERT_TRUE(s.wait(setup->setRunning(true, true)));
    EXPECT_TRUE(s.c->read(isStartProvider));
    const fs::path configFile = common::appPath().configFilePath();
    const std::string document = ReadFile(configFile);
    EXPECT_NE(document.find("\nexternal-controller: \"\"\n"), std::string::npos) << document;
    EXPECT_NE(document.find("store-selected: false"), std::string::npos) << document;
    EXPECT_NE(document.find("auto-route: true"), std::string::npos) << document;
    EXPECT_NE(document.find("\nmixed-port: " + std::to_string(mixed) + "\n"), std::string::npos) << document;
    EXPECT_TRUE(state::globalState().appliedConfigMd5.has_value());
    EXPECT_TRUE(fs::is_directory(common::appPath().getProviderDirPath(imported.id, "proxies")));

    // The page, byte for byte, through the mixed port and the ss-server.
    const auto fetched =
        tests::support::RunCurl({"-x", "http://127.0.0.1:" + std::to_string(mixed), peers.url("page.bin")});
    EXPECT_EQ(fetched.status, 0) << fetched.out.substr(0, 300);
    EXPECT_TRUE(fetched.out == peers.page) << fetched.out.size();
    ASSERT_TRUE(s.until([&] { return !s.c->read(groupsProvider).empty(); }));

    // An unchanged document is neither written nor sent again; forced, it is.
    const std::int64_t before = MtimeNanos(configFile);
    EXPECT_TRUE(s.wait(setup->applyProfile()));
    EXPECT_EQ(MtimeNanos(configFile), before);
    fs::last_write_time(configFile, fs::last_write_time(configFile) - 10s);
    const std::int64_t aged = MtimeNanos(configFile);
    EXPECT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    EXPECT_NE(MtimeNanos(configFile), aged);

    // Stopped: the port refuses, no run time, nothing left to apply.
    EXPECT_TRUE(s.wait(setup->setRunning(false)));
    EXPECT_FALSE(s.c->read(isStartProvider));
    EXPECT_EQ(s.c->read(runTimeProvider), std::nullopt);
    EXPECT_FALSE(setup->applyPending());
    const auto refused =
        tests::support::RunCurl({"-x", "http://127.0.0.1:" + std::to_string(mixed), peers.url("page.bin")});
    EXPECT_NE(refused.status, 0);
}

TEST(ActionsWithTheCore, RefusedSubscriptionKeepsTheOldFileAndAFailedBuildTheOldDocument) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    RealCore core;
    TestState s(core.controller.get(), ConfigWithPort(tests::support::FreePort()));
    auto setup = s.get<SetupAction>(setupActionProvider);
    auto profiles = s.get<ProfilesAction>(profilesActionProvider);
    s.wait(s.get<CoreAction>(coreActionProvider)->startCore());
    s.wait(profiles->addProfileFormURL(peers.url("sub.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(profilesProvider).size() == 1u; }));
    const Profile first = s.c->read(profilesProvider)[0];
    ASSERT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    const std::string accepted = ReadFile(common::appPath().configFilePath());
    const std::string profileFile = ReadFile(common::appPath().getProfilePath(first.id));

    // The subscription now serves what the core refuses: its message, the old file and date kept.
    s.shown.clear();
    const Profile pointed = first.copyWith({.url = peers.url("bad.yaml")});
    auto update = profiles->updateProfile(pointed);
    EXPECT_TRUE(s.until([&] { return update.done(); }));
    EXPECT_TRUE(update.failedAlready());
    EXPECT_EQ(ReadFile(common::appPath().getProfilePath(first.id)), profileFile);
    // The database keeps whole seconds.
    EXPECT_EQ(s.c->read(profilesProvider)[0].lastUpdateDate->micros / 1000000,
              first.lastUpdateDate->micros / 1000000);

    // A subscription past 64 MiB: a clear message, nothing stored.
    {
        std::ofstream huge(peers.root.Path() / "huge.yaml", std::ios::binary);
        const std::string chunk(1 << 20, '#');
        for (int i = 0; i < 65; ++i) huge << chunk;
    }
    s.shown.clear();
    s.wait(profiles->addProfileFormURL(peers.url("huge.yaml")));
    EXPECT_TRUE(s.noticed("The subscription is larger than 64 MiB"));
    EXPECT_EQ(s.c->read(profilesProvider).size(), 1u);

    // A profile document the core cannot parse fails the build: the running document stays.
    std::ofstream(common::appPath().getProfilePath(first.id), std::ios::trunc) << "proxies: [\n";
    s.shown.clear();
    EXPECT_FALSE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    EXPECT_EQ(ReadFile(common::appPath().configFilePath()), accepted);
    EXPECT_FALSE(s.shown.empty());
}

// Hostile input from a subscription or a paste: a clear message, nothing stored, no crash.
TEST(ActionsWithTheCore, ABombAndAHugePasteAreRefusedAndStoreNothing) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    StartedCore withCore;
    auto& s = withCore.s;
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
        bomb += "]\n";
    }
    bomb += "proxies: *j\nrules: *j\n";
    std::ofstream(peers.root.Path() / "bomb.yaml") << bomb;
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("bomb.yaml")));
    EXPECT_FALSE(s.shown.empty());
    EXPECT_TRUE(s.c->read(profilesProvider).empty());

    std::string paste;
    for (int i = 0; i < 100000; ++i) paste += "not a link " + std::to_string(i) + "\n";
    s.shown.clear();
    s.wait(s.get<NodeProfileAction>(nodeProfileActionProvider)->importWithFeedback(paste));
    ASSERT_EQ(s.shown.size(), 1u);
    EXPECT_EQ(s.shown[0].text, l10n::currentAppLocalizations().shareLinksInvalid());
    EXPECT_TRUE(s.c->read(profilesProvider).empty());
    EXPECT_EQ(s.c->read(nodeProfileIdProvider), std::nullopt);
}

// A script that never returns is stopped by the engine's limit: the apply fails with its message,
// the running document stays, and the next apply goes through.
TEST(ActionsWithTheCore, ALoopingScriptIsStoppedAndTheNextApplyRuns) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    StartedCore withCore;
    auto& s = withCore.s;
    auto setup = s.get<SetupAction>(setupActionProvider);
    ASSERT_TRUE(ImportedAndApplied(s, peers));
    const std::string accepted = ReadFile(common::appPath().configFilePath());

    const models::Script script{.id = 4343, .label = "loop", .lastUpdateTime = models::DateTime::now()};
    common::safeWriteAsString(common::appPath().getScriptPath(script.id), "const main = (c) => { for (;;) {} }");
    s.get<Scripts>(scriptsProvider)->put(script);
    const std::int64_t id = *s.c->read(currentProfileIdProvider);
    auto held = s.c->listen<AsyncValue<models::SetupState>>(setupStateProvider(id), [](const auto&, const auto&) {});
    auto scripted = [&] {
        const auto state = s.c->read(setupStateProvider(id));
        return state.value && state.value->script.has_value() &&
               state.value->overwriteType == models::OverwriteType::script;
    };
    auto profiles = s.get<Profiles>(profilesProvider);
    profiles->updateProfile(id, [](const Profile& p) {
        return p.copyWith({.overwriteType = models::OverwriteType::script, .scriptId = 4343});
    });
    ASSERT_TRUE(s.until(scripted));
    s.shown.clear();
    EXPECT_FALSE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    ASSERT_FALSE(s.shown.empty());
    EXPECT_NE(s.shown.back().text.find("script timed out"), std::string::npos) << s.shown.back().text;
    EXPECT_EQ(ReadFile(common::appPath().configFilePath()), accepted);

    profiles->updateProfile(id, [](const Profile& p) {
        return p.copyWith({.overwriteType = models::OverwriteType::standard});
    });
    ASSERT_TRUE(s.until([&] { return !scripted(); }));
    EXPECT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
}

// A subscription whose document went missing is downloaded again before it is applied; a local
// profile without its file is not.
TEST(ActionsWithTheCore, AMissingDocumentIsDownloadedAgainBeforeTheApply) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    StartedCore withCore;
    auto& s = withCore.s;
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("sub.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(currentProfileIdProvider).has_value(); }));
    const std::int64_t id = *s.c->read(currentProfileIdProvider);
    const fs::path file = common::appPath().getProfilePath(id);
    fs::remove(file);
    peers.writeProfile("sub.yaml", "DOMAIN,again.test,PROXY");
    ASSERT_TRUE(s.wait(s.get<SetupAction>(setupActionProvider)->applyProfile(ApplyOptions{.force = true})));
    EXPECT_NE(ReadFile(file).find("again.test"), std::string::npos);
    EXPECT_NE(ReadFile(common::appPath().configFilePath()).find("again.test"), std::string::npos);

    const Profile local = Profile::normal("local");
    EXPECT_EQ(s.wait(ProfilesAction::checkAndUpdateAndCopy(local, *withCore.core.controller, "ua")), std::nullopt);
    EXPECT_FALSE(fs::exists(common::appPath().getProfilePath(local.id)));
    const Profile present = s.c->read(profilesProvider)[0];
    EXPECT_EQ(s.wait(ProfilesAction::checkAndUpdateAndCopy(present, *withCore.core.controller, "ua")), std::nullopt);
}

// A provider's file lies in the profile's own providers folder, whatever path the profile names.
TEST(ActionsWithTheCore, ProviderFilesLieInTheProfilesProvidersFolder) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    StartedCore withCore;
    auto& s = withCore.s;
    std::ofstream(peers.root.Path() / "prov.yaml")
        << "proxies:\n  - {name: p1, type: ss, server: 127.0.0.1, port: " << peers.ss->Port()
        << ", cipher: aes-256-gcm, password: actions-pw}\n";
    std::ofstream(peers.root.Path() / "withprov.yaml")
        << "proxy-providers:\n  remote:\n    type: http\n    url: " << peers.url("prov.yaml")
        << "\n    interval: 3600\n    path: ../../../escape.yaml\n"
        << "proxy-groups:\n  - {name: PROXY, type: select, use: [remote]}\nrules:\n  - MATCH,PROXY\n";
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("withprov.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(currentProfileIdProvider).has_value(); }));
    const std::int64_t id = *s.c->read(currentProfileIdProvider);
    ASSERT_TRUE(s.wait(s.get<SetupAction>(setupActionProvider)->applyProfile(ApplyOptions{.force = true})));
    const std::string document = ReadFile(common::appPath().configFilePath());
    const std::string folder = common::appPath().getProviderDirPath(id, "proxies").string() + "/";
    EXPECT_NE(document.find("path: \"" + folder), std::string::npos) << document;
    EXPECT_EQ(document.find("escape.yaml"), std::string::npos) << document;
}

// The first start with no profile: nothing is written or sent (the core would only answer that
// the document is empty); a start says a profile is needed and leaves the proxy off, the next
// one after an import runs.
TEST(ActionsWithTheCore, WithoutAProfileNothingIsSentAndAStartAsksForOne) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    StartedCore withCore;
    auto& s = withCore.s;
    auto setup = s.get<SetupAction>(setupActionProvider);
    const fs::path document = common::appPath().configFilePath();
    const std::int64_t untouched = MtimeNanos(document);

    EXPECT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    EXPECT_FALSE(s.wait(setup->setRunning(true, true)));
    EXPECT_FALSE(s.c->read(isStartProvider));
    EXPECT_EQ(MtimeNanos(document), untouched);
    ASSERT_EQ(s.shown.size(), 1u);
    EXPECT_EQ(s.shown[0].text, "No profiles yet, please add one first");
    // A later start (the hot key, the tray) after the app initialised says the same.
    s.get<Init>(initProvider)->setState(true);
    EXPECT_FALSE(s.wait(setup->setRunning(true)));
    EXPECT_FALSE(s.c->read(isStartProvider));
    EXPECT_FALSE(tests::support::WaitForPort(withCore.mixed, std::chrono::milliseconds(100)));
    ASSERT_EQ(s.shown.size(), 2u);
    EXPECT_EQ(s.shown[1].text, "No profiles yet, please add one first");

    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("sub.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(currentProfileIdProvider).has_value(); }));
    ASSERT_TRUE(s.wait(setup->setRunning(true, true)));
    EXPECT_TRUE(s.c->read(isStartProvider));
    EXPECT_NE(ReadFile(document).find("MATCH,PROXY"), std::string::npos);
    const auto fetched = tests::support::RunCurl(
        {"-x", "http://127.0.0.1:" + std::to_string(withCore.mixed), peers.url("page.bin")});
    EXPECT_EQ(fetched.status, 0) << fetched.out.substr(0, 300);
    EXPECT_TRUE(fetched.out == peers.page) << fetched.out.size();
    EXPECT_TRUE(s.wait(setup->setRunning(false)));
}

TEST(ActionsWithTheCore, DeletingProfilesMovesTheCurrentOneAndTheLastStopsTheProxy) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    RealCore core;
    const std::uint16_t mixed = tests::support::FreePort();
    TestState s(core.controller.get(), ConfigWithPort(mixed));
    auto setup = s.get<SetupAction>(setupActionProvider);
    auto profiles = s.get<ProfilesAction>(profilesActionProvider);
    s.wait(s.get<CoreAction>(coreActionProvider)->startCore());
    s.wait(profiles->addProfileFormURL(peers.url("sub.yaml")));
    s.wait(profiles->addProfileFormURL(peers.url("sub.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(profilesProvider).size() == 2u; }));
    // The first imported became current; the list's order is the store's.
    const std::int64_t first = *s.c->read(currentProfileIdProvider);
    const auto listed = s.c->read(profilesProvider);
    const std::int64_t second = listed[0].id == first ? listed[1].id : listed[0].id;
    ASSERT_TRUE(s.wait(setup->setRunning(true, true)));
    ASSERT_TRUE(fs::is_directory(common::appPath().getProviderDirPath(first, "proxies")));

    s.wait(profiles->deleteProfile(first));
    EXPECT_EQ(s.c->read(currentProfileIdProvider), second);
    EXPECT_FALSE(fs::exists(common::appPath().getProfilePath(first)));
    EXPECT_FALSE(fs::exists(common::appPath().getProviderDirPath(first, "proxies").parent_path()));
    EXPECT_TRUE(s.c->read(isStartProvider));

    s.wait(profiles->deleteProfile(second));
    EXPECT_EQ(s.c->read(currentProfileIdProvider), std::nullopt);
    EXPECT_FALSE(s.c->read(isStartProvider));
}

TEST(ActionsWithTheCore, PicksAProxyOnceAndRollsBackWhenTheCoreIsGone) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    RealCore core;
    TestState s(core.controller.get(), ConfigWithPort(tests::support::FreePort()));
    auto setup = s.get<SetupAction>(setupActionProvider);
    auto proxies = s.get<ProxiesAction>(proxiesActionProvider);
    s.wait(s.get<CoreAction>(coreActionProvider)->startCore());
    // Two members to pick from.
    std::ofstream(peers.root.Path() / "two.yaml")
        << "proxies:\n  - {name: ss1, type: ss, server: 127.0.0.1, port: " << peers.ss->Port()
        << ", cipher: aes-256-gcm, password: actions-pw}\n"
        << "  - {name: ss2, type: ss, server: 127.0.0.1, port: " << peers.ss->Port()
        << ", cipher: aes-256-gcm, password: actions-pw}\n"
        << "proxy-groups:\n  - {name: PROXY, type: select, proxies: [ss1, ss2]}\nrules:\n  - MATCH,PROXY\n";
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("two.yaml")));
    ASSERT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    ASSERT_TRUE(s.until([&] { return !s.c->read(groupsProvider).empty(); }));

    // Two picks in one burst: one change with the second, stored on the profile and in the core.
    proxies->changeProxyDebounce("PROXY", "ss1");
    proxies->changeProxyDebounce("PROXY", "ss2");
    auto nowOf = [&] {
        for (const auto& g : s.c->read(groupsProvider)) {
            if (g.name == "PROXY") return g.now.value_or("");
        }
        return std::string();
    };
    EXPECT_TRUE(s.until([&] { return nowOf() == "ss2"; }));
    EXPECT_EQ(*s.c->read(currentProfileProvider)->selectedMap.find("PROXY"), "ss2");
    EXPECT_EQ(*s.c->read(selectedMapProvider).find("PROXY"), "ss2");

    // The core's choice changed behind the app's back: an unchanged document is not sent again,
    // so the core keeps it; a forced apply sends the stored selection with the document.
    ASSERT_EQ(s.wait(core.controller->changeProxy(models::ChangeProxyParams{.groupName = "PROXY", .proxyName = "ss1"})),
              "");
    auto coreChoice = [&] {
        s.wait(proxies->updateGroups());
        return nowOf();
    };
    ASSERT_EQ(coreChoice(), "ss1");
    EXPECT_TRUE(s.wait(setup->applyProfile()));
    EXPECT_EQ(coreChoice(), "ss1");
    EXPECT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    EXPECT_EQ(coreChoice(), "ss2");

    // The core killed: the pick rolls back with the notice.
    const auto pid = core.service->lifecycle().session()->pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    s.shown.clear();
    s.wait(proxies->changeProxy("PROXY", "ss1"));
    EXPECT_EQ(*s.c->read(currentProfileProvider)->selectedMap.find("PROXY"), "ss2");
    EXPECT_TRUE(s.noticed("Failed to switch proxy; the previous selection has been restored"));
}

// The TUN gate with the three answers of the helper's installation.
TEST(ActionsWithTheCore, TunGateAuthorisesFallsBackAndRestartsUnderTheHelper) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    RealCore core;
    TestState s(core.controller.get(), ConfigWithPort(tests::support::FreePort()));
    auto setup = s.get<SetupAction>(setupActionProvider);
    s.wait(s.get<CoreAction>(coreActionProvider)->startCore());
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("sub.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(profilesProvider).size() == 1u; }));
    auto patch = s.get<PatchVarnelConfigNotifier>(patchVarnelConfigProvider);
    auto tunState = s.get<AuthorizedTunEnable>(authorizedTunEnableProvider);
    auto askTun = [&] {
        patch->update([](const models::PatchVarnelConfig& p) {
            return p.copyWith({.tun = p.tun.copyWith({.enable = true})});
        });
        tunState->setState(models::TunAuthorizationState::none);
    };
    auto documentTun = [] {
        const std::string doc = ReadFile(common::appPath().configFilePath());
        return doc.find("\ntun:\n  enable: true\n") != std::string::npos;
    };
    int asked = 0;
    models::AuthorizeCode answer = models::AuthorizeCode::none;
    setAuthorizeCore([&] {
        ++asked;
        return Deferred<models::AuthorizeCode>::ready(answer);
    });

    // The helper was ready: authorised, and the document asks for TUN (the device itself needs
    // root, so the core's answer is not looked at).
    askTun();
    s.wait(setup->applyProfile(ApplyOptions{.force = true}));
    EXPECT_EQ(s.c->read(authorizedTunEnableProvider), models::TunAuthorizationState::authorized);
    EXPECT_TRUE(documentTun());
    EXPECT_EQ(asked, 1);

    // Elevation refused: TUN off, the system proxy on, the notice, the document without TUN.
    askTun();
    answer = models::AuthorizeCode::error;
    s.get<NetworkSetting>(networkSettingProvider)->update([](const models::NetworkProps& n) {
        return n.copyWith({.systemProxy = false});
    });
    s.shown.clear();
    EXPECT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    EXPECT_EQ(s.c->read(authorizedTunEnableProvider), models::TunAuthorizationState::none);
    EXPECT_FALSE(s.c->read(patchVarnelConfigProvider).tun.enable);
    EXPECT_TRUE(s.c->read(networkSettingProvider).systemProxy);
    EXPECT_TRUE(
        s.noticed("TUN was not authorized, so zelk-varnel switched to the system proxy. Turn TUN on "
                  "again to retry the authorization."));
    EXPECT_FALSE(documentTun());

    // Installed by this request: the core is restarted, then the document applied with TUN on.
    askTun();
    answer = models::AuthorizeCode::success;
    const auto before = core.service->lifecycle().session()->pid();
    s.wait(setup->applyProfile(ApplyOptions{.force = true}));
    EXPECT_NE(core.service->lifecycle().session()->pid(), before);
    EXPECT_EQ(s.c->read(coreStatusProvider), CoreStatus::connected);
    EXPECT_EQ(s.c->read(authorizedTunEnableProvider), models::TunAuthorizationState::authorized);
    EXPECT_TRUE(documentTun());
    setAuthorizeCore({});
}

// The latest of a start and a stop wins: the listeners end closed, no run time, no apply left.
TEST(ActionsWithTheCore, AStopBeforeTheListenerStartLeavesTheProxyOff) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    StartedCore withCore;
    auto& s = withCore.s;
    auto& core = withCore.core;
    const std::uint16_t mixed = withCore.mixed;
    auto setup = s.get<SetupAction>(setupActionProvider);
    ASSERT_TRUE(ImportedAndApplied(s, peers));
    s.get<Init>(initProvider)->setState(true);

    auto started = setup->setRunning(true);
    auto stopped = setup->setRunning(false);
    EXPECT_TRUE(s.wait(started));
    EXPECT_TRUE(s.wait(stopped));
    EXPECT_FALSE(s.c->read(isStartProvider));
    EXPECT_EQ(s.c->read(runTimeProvider), std::nullopt);
    EXPECT_FALSE(setup->applyPending());
    const auto refused =
        tests::support::RunCurl({"-x", "http://127.0.0.1:" + std::to_string(mixed), peers.url("page.bin")});
    EXPECT_NE(refused.status, 0);

    // Two quick reconnects: one core restart, the proxy back on with the forced apply.
    ASSERT_TRUE(s.wait(setup->setRunning(true)));
    const auto before = core.service->lifecycle().session()->pid();
    auto coreAction = s.get<CoreAction>(coreActionProvider);
    auto first = coreAction->restartCore();
    auto second = coreAction->restartCore();
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(s.wait(first));
    EXPECT_NE(core.service->lifecycle().session()->pid(), before);
    EXPECT_TRUE(s.c->read(isStartProvider));
    const auto fetched =
        tests::support::RunCurl({"-x", "http://127.0.0.1:" + std::to_string(mixed), peers.url("page.bin")});
    EXPECT_EQ(fetched.status, 0) << fetched.out.substr(0, 300);
}

// A later start sends no unchanged document again, as each apply suspends the core's tunnel and
// refuses the connections that come in meanwhile; a document that changed while off still goes.
TEST(ActionsWithTheCore, ALaterStartAppliesOnlyAChangedDocument) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    StartedCore withCore;
    auto& s = withCore.s;
    auto setup = s.get<SetupAction>(setupActionProvider);
    ASSERT_TRUE(ImportedAndApplied(s, peers));
    s.get<Init>(initProvider)->setState(true);
    const fs::path configFile = common::appPath().configFilePath();
    // Once the start's own apply has left the queue, the next one runs after it.
    auto startAndSettle = [&] {
        fs::last_write_time(configFile, fs::last_write_time(configFile) - 10s);
        const std::int64_t aged = MtimeNanos(configFile);
        EXPECT_TRUE(s.wait(setup->setRunning(true)));
        EXPECT_TRUE(s.until([&] { return !setup->applyPending(); }));
        EXPECT_TRUE(s.wait(setup->applyProfile()));
        return MtimeNanos(configFile) != aged;
    };

    EXPECT_FALSE(startAndSettle());
    const auto fetched = tests::support::RunCurl(
        {"-x", "http://127.0.0.1:" + std::to_string(withCore.mixed), peers.url("page.bin")});
    EXPECT_EQ(fetched.status, 0) << fetched.out.substr(0, 300);
    EXPECT_TRUE(s.wait(setup->setRunning(false)));

    const Profile profile = s.c->read(profilesProvider)[0];
    std::ofstream(common::appPath().getProfilePath(profile.id), std::ios::app)
        << "  - DOMAIN,changed.test,DIRECT\n";
    EXPECT_TRUE(startAndSettle());
    EXPECT_NE(ReadFile(configFile).find("changed.test"), std::string::npos);
    EXPECT_TRUE(s.wait(setup->setRunning(false)));
}

// The status after start-up: without autoRun the document is applied and the proxy stays off;
// with it the proxy starts with the document.
TEST(ActionsWithTheCore, InitStatusAppliesAndStartsOnlyWithAutoRun) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    for (const bool autoRun : {false, true}) {
        SCOPED_TRACE(autoRun);
        StartedCore withCore;
        auto& s = withCore.s;
        s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("sub.yaml")));
        ASSERT_TRUE(s.until([&] { return s.c->read(currentProfileIdProvider).has_value(); }));
        s.get<AppSetting>(appSettingProvider)->update([autoRun](const models::AppSettingProps& p) {
            return p.copyWith({.autoRun = autoRun});
        });
        const fs::path document = common::appPath().configFilePath();
        fs::remove(document);
        ASSERT_TRUE(state::globalState().needsInitialStatus);
        s.wait(s.get<SetupAction>(setupActionProvider)->initStatus());
        EXPECT_NE(ReadFile(document).find("MATCH,PROXY"), std::string::npos);
        EXPECT_EQ(s.c->read(isStartProvider), autoRun);
        const auto fetched = tests::support::RunCurl(
            {"-x", "http://127.0.0.1:" + std::to_string(withCore.mixed), peers.url("page.bin")});
        EXPECT_EQ(fetched.status == 0 && fetched.out == peers.page, autoRun) << fetched.status;
        if (autoRun) EXPECT_TRUE(s.wait(s.get<SetupAction>(setupActionProvider)->setRunning(false)));
    }
}

// A start on an excluded Wi-Fi network: the run time counts, the listeners stay closed until the
// suspension ends.
TEST(ActionsWithTheCore, ASuspendedStartOpensTheListenersOnlyWhenResumed) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    StartedCore withCore;
    auto& s = withCore.s;
    auto setup = s.get<SetupAction>(setupActionProvider);
    ASSERT_TRUE(ImportedAndApplied(s, peers));
    // Listened to, as the app-state manager does.
    auto held = s.c->listen<bool>(suspendProvider, [](const auto&, const auto&) {});
    s.get<ExcludeSSIDs>(excludeSSIDsProvider)->setState(models::List<std::string>{"cafe"});
    s.get<CurrentSSID>(currentSSIDProvider)->setState(std::string("cafe"));
    ASSERT_TRUE(s.until([&] { return s.c->read(suspendProvider); }));
    s.get<Init>(initProvider)->setState(true);
    const std::vector<std::string> fetch = {"-x", "http://127.0.0.1:" + std::to_string(withCore.mixed),
                                            peers.url("page.bin")};

    EXPECT_TRUE(s.wait(setup->setRunning(true)));
    EXPECT_TRUE(s.c->read(runTimeProvider).has_value());
    EXPECT_NE(tests::support::RunCurl(fetch).status, 0);

    s.get<CurrentSSID>(currentSSIDProvider)->setState(std::nullopt);
    ASSERT_TRUE(s.until([&] { return !s.c->read(suspendProvider); }));
    setup->syncListenerWithSuspend();
    EXPECT_TRUE(s.until([&] {
        const auto fetched = tests::support::RunCurl(fetch);
        return fetched.status == 0 && fetched.out == peers.page;
    }));
    EXPECT_TRUE(s.wait(setup->setRunning(false)));
}

// HTTP on loopback whose requests are answered only once the test released them.
class HeldAnswer {
  public:
    explicit HeldAnswer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int conn = ::accept(fd_, nullptr, nullptr);
                if (conn < 0) return;
                {
                    std::unique_lock lock(m_);
                    cv_.wait(lock, [this] { return released_; });
                }
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n";
                const std::string all = head + body_;
                ::send(conn, all.data(), all.size(), MSG_NOSIGNAL);
                ::close(conn);
            }
        });
    }
    ~HeldAnswer() {
        release();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/geosite.dat"; }

  private:
    std::string body_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::thread thread_;
};

TEST(ActionsWithTheCore, GeodataUpdatesOnceAndReportsWhatWasAskedFor) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    RealCore core;
    TestState s(core.controller.get(), ConfigWithPort(tests::support::FreePort()));
    // The core's events reach the action through the core manager, as in the app.
    std::vector<bool> ends;
    int starts = 0;
    auto geo = s.get<GeoResourceAction>(geoResourceActionProvider);
    manager::CoreManagerDeps deps = manager::actionDeps(*s.c);
    deps.handleCoreUpdate = [&](const std::string& type, bool updating, bool skipped,
                                const std::optional<std::string>& error) {
        if (updating) ++starts;
        if (!updating) ends.push_back(true);
        geo->handleCoreUpdate(type, updating, skipped, error);
    };
    manager::CoreManagerBinding binding(*s.c, std::move(deps), core.events);
    s.wait(s.get<CoreAction>(coreActionProvider)->startCore());
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("sub.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(profilesProvider).size() == 1u; }));
    auto setup = s.get<SetupAction>(setupActionProvider);
    const std::string list =
        tests::support::DatList({tests::support::GeoSiteEntry("cn", {{.type = 2, .value = "example.test"}})});
    std::ofstream(peers.root.Path() / "geosite.dat", std::ios::binary) << list;

    // Asked for and downloaded from nginx: a list the home does not hold yet.
    EXPECT_THROW(geo->updateGeoResourceUrl(models::GeoResource::GEOSITE, "no-scheme/geosite.dat"),
                 enums::ArgumentError);
    geo->updateGeoResourceUrl(models::GeoResource::GEOSITE, peers.url("geosite.dat"));
    ASSERT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    s.wait(geo->updateGeoResource(models::GeoResource::GEOSITE));
    ASSERT_TRUE(s.until([&] { return ends.size() == 1; }));
    EXPECT_TRUE(s.until([&] { return s.noticed("GEOSITE updated"); }));
    EXPECT_FALSE(s.c->read(updatingKeysProvider).contains("geo_resource_GEOSITE"));

    // An update that waits on its download: a second request is refused and withdrawn with the
    // first's mark, so the first's end shows nothing.
    HeldAnswer held(
        tests::support::DatList({tests::support::GeoSiteEntry("cn", {{.type = 2, .value = "held.test"}})}));
    geo->updateGeoResourceUrl(models::GeoResource::GEOSITE, held.url());
    ASSERT_TRUE(s.wait(setup->applyProfile(ApplyOptions{.force = true})));
    s.wait(geo->updateGeoResource(models::GeoResource::GEOSITE));
    // The core's word that the held update began comes as an event, which would mark the update
    // again after the refusal below withdrew the mark: it is awaited first.
    ASSERT_TRUE(s.until([&] { return starts >= 2; }));
    auto second = geo->updateGeoResource(models::GeoResource::GEOSITE);
    EXPECT_TRUE(s.until([&] { return second.done(); }));
    try {
        second.get();
        ADD_FAILURE() << "the second request was taken";
    } catch (const common::MessageException& e) {
        EXPECT_STREQ(e.what(), "geo update already in progress: GEOSITE");
    }
    EXPECT_FALSE(s.c->read(updatingKeysProvider).contains("geo_resource_GEOSITE"));
    s.shown.clear();
    geo->handleCoreUpdate("geo-site", false, false, std::nullopt);
    EXPECT_TRUE(s.shown.empty());
}

// A group of 40: nodes on the ss-server, nodes on closed ports and two nested groups. The pool
// keeps 16 tests in the core's hands, a nested group is measured as what it selects, every delay
// is stored; then, with every test waiting on a page that never comes, the core killed leaves
// no pending mark behind.
TEST(ActionsWithTheCore, DelayTestsOfABigGroupStayWithinThePool) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    StartedCore withCore;
    auto& s = withCore.s;
    std::ostringstream doc;
    std::vector<std::string> members;
    doc << "proxies:\n";
    for (int i = 0; i < 19; ++i) {
        doc << "  - {name: ok" << i << ", type: ss, server: 127.0.0.1, port: " << peers.ss->Port()
            << ", cipher: aes-256-gcm, password: actions-pw}\n";
        doc << "  - {name: closed" << i << ", type: ss, server: 127.0.0.1, port: " << tests::support::FreePort()
            << ", cipher: aes-256-gcm, password: actions-pw}\n";
        members.push_back("ok" + std::to_string(i));
        members.push_back("closed" + std::to_string(i));
    }
    members.push_back("INNER-A");
    members.push_back("INNER-B");
    doc << "proxy-groups:\n  - {name: BIG, type: select, proxies: [";
    for (std::size_t i = 0; i < members.size(); ++i) doc << (i ? ", " : "") << members[i];
    doc << "]}\n  - {name: INNER-A, type: select, proxies: [ok3]}\n"
        << "  - {name: INNER-B, type: select, proxies: [closed2, ok5]}\nrules:\n  - MATCH,BIG\n";
    std::ofstream(peers.root.Path() / "big.yaml") << doc.str();
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(peers.url("big.yaml")));
    ASSERT_TRUE(s.wait(s.get<SetupAction>(setupActionProvider)->applyProfile(ApplyOptions{.force = true})));
    auto big = [&] {
        for (const auto& g : s.c->read(groupsProvider)) {
            if (g.name == "BIG") return std::vector<models::Proxy>(g.all.begin(), g.all.end());
        }
        return std::vector<models::Proxy>{};
    };
    ASSERT_TRUE(s.until([&] { return big().size() == 40u; }));

    auto proxies = s.get<ProxiesAction>(proxiesActionProvider);
    tests::support::SlowAnswer answer;
    const std::string url = answer.Url();
    s.wait(proxies->delayTest(big(), url));
    EXPECT_EQ(proxies->maxDelayTestsInFlight(), 16);
    auto delayOf = [&](const std::string& name) { return s.c->read(delayProvider(name, url)); };
    for (int i = 0; i < 19; ++i) {
        const auto ok = delayOf("ok" + std::to_string(i)), closed = delayOf("closed" + std::to_string(i));
        ASSERT_TRUE(ok && closed) << i;
        EXPECT_GT(*ok, 0) << i;
        EXPECT_LT(*closed, 0) << i;
    }
    EXPECT_EQ(delayOf("INNER-A"), delayOf("ok3"));
    EXPECT_EQ(delayOf("INNER-B"), delayOf("closed2"));
    EXPECT_TRUE(s.c->read(pendingDelayTestsProvider).empty());

    // Every test now waits on a page that is never answered; the core goes away under them.
    HeldAnswer never("");
    auto held = proxies->delayTest(big(), never.url());
    ASSERT_TRUE(s.until([&] { return s.c->read(pendingDelayTestsProvider).size() == 38u; }));
    const auto pid = withCore.core.service->lifecycle().session()->pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    s.wait(held);
    EXPECT_TRUE(s.c->read(pendingDelayTestsProvider).empty());
    for (const auto& name : members) EXPECT_FALSE(s.c->read(delayTestPendingProvider(name, never.url()))) << name;
}

// The app ends while the core still owes an answer: each action is started, the container torn
// down while the answer is held back (the core stopped, or the page it fetches not served yet),
// then the answer let through. The gone state is not touched (ASan), nothing is stored or shown.
TEST(ActionsWithTheCore, AnAnswerAfterTheContainerIsGoneTouchesNothing) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    struct World {
        RealCore& core;
        TestState& s;
        HeldAnswer& page;
        pid_t pid() const { return static_cast<pid_t>(core.service->lifecycle().session()->pid()); }
        void signal(int sig) const { ASSERT_EQ(::kill(pid(), sig), 0); }
        std::vector<models::Proxy> members() const {
            for (const auto& g : s.c->read(groupsProvider)) {
                if (g.name == "PROXY") return std::vector<models::Proxy>(g.all.begin(), g.all.end());
            }
            return {};
        }
    };
    struct Case {
        const char* name;
        bool applied;  // the core started and the subscription applied first
        std::function<Deferred<void>(World&)> start;
        std::function<void(World&)> release;
    };
    const auto ignored = [](Deferred<bool> d) {
        Deferred<void> out;
        d.onSettled([out](std::exception_ptr) mutable { out.complete(); });
        return out;
    };
    const Case cases[] = {
        {"a proxy pick, the core killed meanwhile", true,
         [](World& w) {
             w.signal(SIGSTOP);
             return w.s.get<ProxiesAction>(proxiesActionProvider)->changeProxy("PROXY", "ss1");
         },
         [](World& w) { w.signal(SIGKILL); }},
        {"a delay test", true,
         [](World& w) {
             return w.s.get<ProxiesAction>(proxiesActionProvider)->delayTest(w.members(), w.page.url());
         },
         [](World& w) { w.page.release(); }},
        {"a subscription update", true,
         [](World& w) {
             const Profile stored = w.s.c->read(profilesProvider)[0].copyWith({.url = w.page.url()});
             w.s.get<Profiles>(profilesProvider)->put(stored);
             return w.s.get<ProfilesAction>(profilesActionProvider)->updateProfile(stored, true);
         },
         [](World& w) { w.page.release(); }},
        {"the core's start", false,
         [](World& w) { return w.s.get<CoreAction>(coreActionProvider)->startCore(); }, [](World&) {}},
        {"the listeners' start", true,
         [&](World& w) {
             w.s.get<Init>(initProvider)->setState(true);
             w.signal(SIGSTOP);
             return ignored(w.s.get<SetupAction>(setupActionProvider)->setRunning(true));
         },
         [](World& w) { w.signal(SIGCONT); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RealCore core;
        TestState s(core.controller.get(), ConfigWithPort(tests::support::FreePort()));
        HeldAnswer page(ReadFile(peers.root.Path() / "sub.yaml"));
        World w{core, s, page};
        if (k.applied) {
            s.wait(s.get<CoreAction>(coreActionProvider)->startCore());
            ASSERT_TRUE(ImportedAndApplied(s, peers));
            ASSERT_TRUE(s.until([&] { return !w.members().empty(); }));
        }
        auto& db = s.db.db();
        auto stored = [&] { return db.get(db.profilesDao().query()).get(); };

        auto running = k.start(w);
        ASSERT_FALSE(running.done());
        s.c.reset();
        // Behind what the actions wrote before the end, on the database's one worker.
        const auto before = stored();
        s.shown.clear();
        k.release(w);
        ASSERT_TRUE(common::SpinUntil([&] { return running.done(); }));
        EXPECT_TRUE(stored() == before);
        EXPECT_TRUE(s.shown.empty());
    }
}

TEST(ActionsWithTheCore, NodeProfilesFromShareLinks) {
    RealCore core;
    TestState s(core.controller.get(), ConfigWithPort(tests::support::FreePort()));
    s.wait(s.get<CoreAction>(coreActionProvider)->startCore());
    auto nodes = s.get<NodeProfileAction>(nodeProfileActionProvider);
    auto profiles = s.get<ProfilesAction>(profilesActionProvider);
    // "aes-256-gcm:pw" in base64.
    const std::string user = "ss://YWVzLTI1Ni1nY206cHc@";
    const std::string three =
        user + "127.0.0.1:8001#one\n" + user + "127.0.0.1:8002#two\n" + user + "127.0.0.1:8003#DIRECT\n";

    // Through the add-profile flow, which hands share links on.
    s.wait(profiles->addProfileFormURL(three));
    EXPECT_TRUE(s.until([&] { return s.noticed("Imported 3 nodes"); }));
    ASSERT_TRUE(s.until([&] { return s.c->read(profilesProvider).size() == 1u; }));
    const auto nodeProfile = s.c->read(profilesProvider)[0];
    EXPECT_EQ(s.c->read(nodeProfileIdProvider), nodeProfile.id);
    EXPECT_EQ(s.c->read(currentProfileIdProvider), nodeProfile.id);
    EXPECT_EQ(nodeProfile.label, "Manual nodes");
    s.shown.clear();
    s.wait(nodes->importWithFeedback(three));
    EXPECT_TRUE(s.until([&] { return s.noticed("These nodes are already in the list"); }));

    const auto result = s.wait(nodes->importShareLinks(user + "[::1]:8004\n"));
    EXPECT_EQ(result.added, 1);
    std::vector<std::string> names;
    for (const auto& n : result.nodes) names.push_back(profile::ProxyNodeExt::nodeName(n));
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "DIRECT 2", "[::1]:8004"}));

    // A selection follows a rename and goes with a delete.
    s.get<ProfilesAction>(profilesActionProvider)->updateCurrentSelectedMap("Proxy", "two");
    s.wait(nodes->renameNode("two", "zwei"));
    ASSERT_TRUE(s.until([&] {
        const auto p = CurrentProfile(*s.c);
        return p && p->selectedMap.find("Proxy") && *p->selectedMap.find("Proxy") == "zwei";
    }));
    auto taken = nodes->renameNode("one", "Auto");
    EXPECT_TRUE(s.until([&] { return taken.done(); }));
    EXPECT_TRUE(taken.failedAlready());
    s.wait(nodes->deleteNode("zwei"));
    ASSERT_TRUE(s.until([&] { return !CurrentProfile(*s.c)->selectedMap.find("Proxy"); }));
    const std::string document = ReadFile(common::appPath().getProfilePath(nodeProfile.id));
    EXPECT_EQ(document.find("zwei"), std::string::npos);
    EXPECT_NE(document.find("DIRECT 2"), std::string::npos);

    // Nothing convertible: the message, nothing saved.
    auto none = nodes->importShareLinks("ss://not-a-link");
    EXPECT_TRUE(s.until([&] { return none.done(); }));
    EXPECT_TRUE(none.failedAlready());
}

// Clearing all data: the core is asked about every profile and every leftover providers folder,
// the preferences, the database and the profiles folder go, a pending settings save never runs,
// and the app exits. The core is gone, so each question ends in its logged failure.
TEST(ActionsWithTheCore, ClearingAllDataAsksTheCoreWipesAndExits) {
    StartedCore withCore;
    auto& s = withCore.s;
    const Profile profile = Profile::normal("one");
    s.get<Profiles>(profilesProvider)->put(profile);
    ASSERT_TRUE(s.until([&] { return s.c->read(profilesProvider).size() == 1u; }));
    auto& paths = common::appPath();
    fs::create_directories(paths.getProvidersRootPath() / "77");
    tests::support::TempDir outside;
    std::ofstream(outside.Path() / "kept") << "x";
    fs::create_directory_symlink(outside.Path(), paths.profilesPath() / "elsewhere");
    s.get<SystemAction>(systemActionProvider)->savePreferences();
    ASSERT_TRUE(fs::exists(paths.sharedPreferencesPath()));
    s.get<AppSetting>(appSettingProvider)->update([](const models::AppSettingProps& p) {
        return p.copyWith({.testUrl = "http://t/after"});
    });
    s.c->flush();
    ASSERT_TRUE(s.get<StoreAction>(storeActionProvider)->savePending());

    bool ended = false;
    SystemAction::setExitHooks([&](int) { ended = true; }, [] {});
    const auto pid = withCore.core.service->lifecycle().session()->pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    common::LogCapture logs;
    s.wait(s.get<StoreAction>(storeActionProvider)->handleClear());
    SystemAction::setExitHooks([](int code) { QCoreApplication::exit(code); }, [] { ::_exit(0); });

    std::set<std::string> asked;
    bool cleared = false;
    for (const auto& line : logs.lines) {
        cleared = cleared || line.text == "[APP] clear preferences";
        const auto at = line.text.find("clearEffect(");
        if (at == std::string::npos || line.level != enums::LogLevel::warning) continue;
        asked.insert(line.text.substr(at, line.text.find(')', at) - at + 1));
    }
    EXPECT_EQ(asked, (std::set<std::string>{"clearEffect(77)", "clearEffect(" + std::to_string(profile.id) + ")"}));
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(fs::exists(paths.databasePath()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.profilesPath())));
    EXPECT_TRUE(fs::exists(outside.Path() / "kept"));
    EXPECT_EQ(ReadFile(paths.sharedPreferencesPath()).find("appdata."), std::string::npos);
    EXPECT_FALSE(s.get<StoreAction>(storeActionProvider)->savePending());
}

// Dialogs that answer every choice as the test says and keep what they were asked.
struct ChoiceDialogs : state::Dialogs {
    struct Asked {
        std::string text, title;
        std::optional<std::string> cancel;
    };
    std::vector<Asked>* asked;
    state::DialogChoice answer = state::DialogChoice::cancelled;
    explicit ChoiceDialogs(std::vector<Asked>* a) : asked(a) {}
    void showNotifier(const std::string&, enums::MessageLevel) override {}
    Deferred<bool> showMessage(const std::string& text, const std::string& title) override {
        asked->push_back({text, title, std::nullopt});
        return Deferred<bool>::ready(true);
    }
    Deferred<bool> showDisclaimer() override { return Deferred<bool>::ready(true); }
    Deferred<state::DialogChoice> showChoice(const std::string& text, const std::string& title,
                                             const std::string&, const std::optional<std::string>& cancel) override {
        asked->push_back({text, title, cancel});
        return Deferred<state::DialogChoice>::ready(answer);
    }
};

// The release check against nginx as the release service.
TEST(ActionsWithTheCore, ReleaseCheckDialogAndItsCancelButton) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    common::TestApp();
    TestState s(nullptr, models::Config{});
    if (!state::globalState().packageInfo.isSet())
        state::globalState().packageInfo.set({.appName = "zelk-varnel", .version = "1.0.0"});
    const fs::path record = peers.root.Path() / "repos" / "tovisk" / "zelk-varnel" / "releases" / "latest";
    fs::create_directories(record.parent_path());
    std::ofstream(record) << nlohmann::json{{"tag_name", "v99.0.0"}, {"body", "Notes\n- faster start\n- fewer bugs\n"}}
                                 .dump();
    std::string origin = peers.web->Url("/");
    origin.pop_back();
    const common::net::ReleaseSource source{.origin = origin};
    std::vector<ChoiceDialogs::Asked> asked;
    auto dialogs = std::make_unique<ChoiceDialogs>(&asked);
    auto* answers = dialogs.get();
    state::setDialogs(std::move(dialogs));
    std::vector<std::string> opened;
    CommonAction::setOpenUrl([&](const std::string& url) { opened.push_back(url); });
    auto common = s.get<CommonAction>(commonActionProvider);

    // Automatic, cancelled: the dialog offered "Don't remind me again", and the check is off.
    EXPECT_TRUE(s.wait(common->autoCheckUpdate(source)));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "New version found");
    EXPECT_EQ(asked[0].text, "v99.0.0 \n\n- faster start \n- fewer bugs \n");
    EXPECT_EQ(asked[0].cancel, "Don't remind me again");
    EXPECT_FALSE(s.c->read(appSettingProvider).autoCheckUpdate);
    EXPECT_FALSE(s.wait(common->autoCheckUpdate(source)));
    EXPECT_EQ(asked.size(), 1u);

    // By the user: no cancel button; confirmed, the project's release page opens.
    answers->answer = state::DialogChoice::confirmed;
    s.wait(common->checkUpdateResultHandle(nlohmann::json{{"tag_name", "v99.0.0"}}, true, source));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].cancel, std::nullopt);
    EXPECT_EQ(opened, std::vector<std::string>{"https://github.com/tovisk/zelk-varnel/releases/latest"});
    s.wait(common->checkUpdateResultHandle(std::nullopt, true, source));
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].text, "The app is already up to date");
    s.wait(common->checkUpdateResultHandle(std::nullopt, false, source));
    EXPECT_EQ(asked.size(), 3u);
    CommonAction::setOpenUrl({});
}

// A traffic read still waiting (no core is connected yet) makes the next ticks do nothing.
TEST(ActionsWithTheCore, TrafficReadsNeverOverlap) {
    RealCore core;
    TestState s(core.controller.get(), ConfigWithPort(tests::support::FreePort()));
    auto common = s.get<CommonAction>(commonActionProvider);
    auto first = common->updateTraffic();
    EXPECT_TRUE(common->trafficBusy());
    auto skipped = common->updateTraffic();
    EXPECT_TRUE(skipped.done());
    EXPECT_FALSE(first.done());
    s.wait(first);
    EXPECT_FALSE(common->trafficBusy());
}

// Waits on the process's own exit (not its reaping, which is init's once its parent is gone).
bool ProcessEnds(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 120000);
    ::close(fd);
    return ready == 1;
}

// The whole app on its headless host, as scripts/run-app starts it: the subscription imported,
// the proxy up on the mixed port, SIGINT through the orderly exit.
TEST(ActionsWithTheCore, TheHeadlessAppImportsStartsAndEndsOnSigint) {
    Peers peers;
    if (!peers.missing.empty()) GTEST_SKIP() << peers.missing;
    common::TestApp();
    tests::support::TempDir data;
    const fs::path home = data.Path() / "tovisk" / "zelk-varnel";
    fs::create_directories(home);
    const std::uint16_t mixed = tests::support::FreePort();
    const std::string config =
        "{\"appSettingProps\":{\"disclaimerAccepted\":true,\"autoRun\":true,\"autoCheckUpdate\":false},"
        "\"patchVarnelConfig\":{\"mixed-port\":" +
        std::to_string(mixed) + "}}";
    std::ofstream(home / "shared_preferences.json")
        << nlohmann::json{{"appdata.version", 1}, {"appdata.config", config}}.dump();
    QProcess host;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", QString::fromStdString(data.Path().string()));
    env.insert("ZELKVARNEL_INSTALL_CONFIG", QString::fromStdString(peers.url("sub.yaml")));
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(ZV_HEADLESS_HOST, {});
    ASSERT_TRUE(host.waitForStarted(60000));
    // The proxy is up once the app logged the listener start's follow-up, the groups' fetch.
    std::string out;
    while (out.find("[APP] updateGroups") == std::string::npos) {
        ASSERT_TRUE(host.waitForReadyRead(60000)) << out;
        out += host.readAll().toStdString();
    }
    const auto fetched =
        tests::support::RunCurl({"-x", "http://127.0.0.1:" + std::to_string(mixed), peers.url("page.bin")});
    EXPECT_EQ(fetched.status, 0) << fetched.out.substr(0, 300) << out;
    EXPECT_TRUE(fetched.out == peers.page);
    ::kill(static_cast<pid_t>(host.processId()), SIGINT);
    ASSERT_TRUE(host.waitForFinished(60000));
    out += host.readAll().toStdString();
    EXPECT_EQ(host.exitCode(), 0) << out;
    // The exit ends either when the core's close finished (logged "exit") or by the guard timer;
    // both must leave no core behind.
    std::smatch connected;
    ASSERT_TRUE(std::regex_search(out, connected, std::regex(R"(IPC Connected: (\d+))"))) << out;
    EXPECT_TRUE(ProcessEnds(static_cast<pid_t>(std::stoll(connected[1].str())))) << out;
}

}  // namespace
}  // namespace app::providers::actions::testing
