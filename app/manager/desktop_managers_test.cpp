// The system-proxy and connectivity managers against recording native halves.

#include <gtest/gtest.h>

#include "app/common/log_capture.h"
#include "app/manager/desktop_managers.h"
#include "app/system/test_backend.h"

namespace app::manager {
namespace {

using system::testing::RecordingBackend;

models::ProxyState proxyState(bool isStart, bool systemProxy,
                              std::vector<std::string> bypass = {"localhost"}) {
    models::ProxyState s;
    s.isStart = isStart;
    s.systemProxy = systemProxy;
    s.bassDomain = models::StrList(bypass.begin(), bypass.end());
    s.port = 7890;
    return s;
}

TEST(ProxyManager, AppliesEachDistinctStateInOrder) {
    RecordingBackend backend;
    common::LogCapture log;
    backend.answers["proxy.StartProxy"] = [](const QVariant&) { return true; };
    backend.answers["proxy.StopProxy"] = [](const QVariant&) { return true; };
    proxy::Proxy facade;
    ProxyManager m(&facade);
    m.onState(proxyState(false, true));  // first state: cleared, also when the setting is on
    m.onState(proxyState(false, true));  // unchanged: nothing
    m.onState(proxyState(true, true));
    m.onState(proxyState(true, true, {"localhost", "*.lan"}));
    m.onState(proxyState(true, false));
    EXPECT_EQ(backend.methods("proxy"),
              (std::vector<QString>{"StopProxy", "StartProxy", "StartProxy", "StopProxy"}));
    EXPECT_EQ(backend.calls[2].arguments.toMap().value("bypassDomain").toStringList(),
              (QStringList{"localhost", "*.lan"}));
    EXPECT_TRUE(log.texts().empty());

    // A refusal and a failure are logged and the next state still goes out.
    backend.answers["proxy.StartProxy"] = [](const QVariant&) { return false; };
    m.onState(proxyState(true, true));
    backend.answers["proxy.StopProxy"] = [](const QVariant&) -> QVariant {
        throw system::PlatformException("no schema");
    };
    m.onState(proxyState(false, true));
    m.onState(proxyState(true, true, {}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[APP] update system proxy failed",
                                                     "[APP] update system proxy failed: no schema",
                                                     "[APP] update system proxy failed"}));
    EXPECT_EQ(backend.methods("proxy").size(), 7u);
}

TEST(ProxyManager, ClearsOnExitOnlyTheSystemProxyItSet) {
    RecordingBackend backend;
    backend.answers["proxy.StartProxy"] = [](const QVariant&) { return true; };
    backend.answers["proxy.StopProxy"] = [](const QVariant&) { return true; };
    proxy::Proxy facade;
    ProxyManager(&facade).onExit();  // nothing applied yet
    EXPECT_TRUE(backend.methods("proxy").empty());
    {
        ProxyManager m(&facade);
        m.onState(proxyState(true, false));
        m.onExit();  // running without the system proxy
    }
    EXPECT_EQ(backend.methods("proxy"), (std::vector<QString>{"StopProxy"}));
    ProxyManager m(&facade);
    m.onState(proxyState(true, true));
    m.onExit();
    m.onExit();  // once
    EXPECT_EQ(backend.methods("proxy"), (std::vector<QString>{"StopProxy", "StartProxy", "StopProxy"}));
}

// Stopped, then exiting while the stop's core call fails and rolls the running state back:
// the desktop must not be pointed at the closing port again.
TEST(ProxyManager, SetsNoSystemProxyAfterTheExitBegan) {
    RecordingBackend backend;
    backend.answers["proxy.StartProxy"] = [](const QVariant&) { return true; };
    backend.answers["proxy.StopProxy"] = [](const QVariant&) { return true; };
    proxy::Proxy facade;
    ProxyManager m(&facade);
    m.onState(proxyState(true, true));
    m.onState(proxyState(false, true));
    m.onExit();
    m.onState(proxyState(true, true));
    m.onState(proxyState(true, true, {"*.lan"}));
    EXPECT_EQ(backend.methods("proxy"), (std::vector<QString>{"StartProxy", "StopProxy"}));
}

TEST(ConnectivityManager, ReadsTheSsidOnlyWhenItMattersAndKeepsTheLatest) {
    RecordingBackend backend;
    common::LogCapture log;
    std::vector<common::Deferred<std::optional<std::string>>> reads;
    std::vector<std::optional<std::string>> published;
    int polls = 0;
    std::vector<QStringList> rootSaw;
    ConnectivityManager m({[&] {
                               reads.emplace_back();
                               return reads.back();
                           },
                           [&](const std::optional<std::string>& s) { published.push_back(s); },
                           [&] { ++polls; }, [&] { ++polls; },
                           [&](const QStringList& k) { rootSaw.push_back(k); }});
    m.start();
    backend.callApp("connectivity", "onChanged", QStringList{"wifi"});
    EXPECT_TRUE(reads.empty());  // no excluded SSIDs
    EXPECT_EQ(published, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(rootSaw, (std::vector<QStringList>{{"wifi"}}));

    m.setHasExcludedSsids(true);
    ASSERT_EQ(reads.size(), 1u);
    // A second change overtakes the first read.
    m.handleResults({"wifi"});
    ASSERT_EQ(reads.size(), 2u);
    reads[1].complete(std::optional<std::string>("office"));
    reads[0].complete(std::optional<std::string>("home"));
    EXPECT_EQ(published.back(), "office");
    EXPECT_EQ(published.size(), 2u);

    m.handleResults({"ethernet"});
    EXPECT_EQ(reads.size(), 2u);
    EXPECT_EQ(published.back(), std::nullopt);

    m.handleResults({"wifi"});
    reads.back().fail(std::make_exception_ptr(system::PlatformException("no bus")));
    EXPECT_EQ(published.back(), std::nullopt);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[APP] Wi-fi SSID: office",
                                                     "[APP] Unable to read the Wi-Fi SSID: no bus"}));
}

}  // namespace
}  // namespace app::manager

namespace app::manager {
namespace {

TEST(TrayManager, RebuildsOnChangesAndAnswersTheTraysEvents) {
    RecordingBackend backend;
    common::LogCapture log;
    backend.answers["tray.show"] = [](const QVariant&) { return true; };
    tray::Tray tray;
    int updates = 0, shows = 0, active = 0;
    bool failUpdate = false;
    TrayManager m(tray, {[&]() -> common::Deferred<void> {
                             ++updates;
                             if (failUpdate) throw std::runtime_error("no host");
                             return common::Deferred<void>::ready();
                         },
                         [&] { ++shows; }, [&] { return tray.openMenu(); }, [&] { ++active; }});
    models::TrayState state;
    m.onTrayState(state);
    m.onTrayState(state);
    state.isStart = true;
    m.onTrayState(state);
    m.onLocale("en");  // the first load
    m.onLocale("en");
    m.onLocale("ja");
    EXPECT_EQ(updates, 3);

    tray.show({{"assets/images/tray/windows/status_1.ico"},
               "zelk-varnel",
               {tray::TrayMenuAction{"Show", true, {}}}});
    backend.callApp("tray", "onIconActivated");
    backend.callApp("tray", "onMenuRequested");
    backend.callApp("tray", "onMenuItemSelected", QVariantMap{{"id", 1024}});
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(backend.methods("tray"), (std::vector<QString>{"show", "openMenu"}));

    failUpdate = true;
    m.onLocale("ru");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[APP] Tray operation failed: no host"});
}

}  // namespace
}  // namespace app::manager
