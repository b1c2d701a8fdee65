// The view-models over a state container of their own on a fake clock: every write a copy of the
// record with one field changed, refused input writing nothing, and the pages' own rules.

#include <gtest/gtest.h>

#include "app/common/fake_clock.h"
#include "app/common/qt_test_support.h"
#include "app/providers/config.h"
#include "app/views/config/view_models.h"

namespace app::views::config {
namespace {

namespace p = app::providers;

struct Fake {
    common::FakeClock clock;
    p::Container c;
    explicit Fake(const models::Config& config = models::Config::defaults())
        : c(p::buildConfigOverrides(config), &clock) {}
    models::PatchVarnelConfig patch() { return c.read(p::patchVarnelConfigProvider); }
    models::NetworkProps network() { return c.read(p::networkSettingProvider); }
};

TEST(ConfigViewModels, AWriteChangesOneFieldAndKeepsEarlierOnes) {
    Fake f;
    DnsSettings dns(f.c);
    const int before = dns.revision();
    EXPECT_TRUE(dns.setValue("patch.allow-lan", true));
    EXPECT_TRUE(dns.setValue("patch.dns.ipv6", true));
    EXPECT_TRUE(dns.setValue("patch.dns.fallback-filter.geoip", false));
    EXPECT_TRUE(dns.setValue("patch.dns.enhanced-mode", QString("redir-host")));
    EXPECT_TRUE(dns.setValue("overrideDns", true));
    f.c.flush();
    const auto& d = models::PatchVarnelConfig::defaults();
    EXPECT_EQ(f.patch(), d.copyWith({.allowLan = true,
                                     .dns = d.dns.copyWith({.ipv6 = true,
                                                            .enhancedMode = models::DnsMode::redirHost,
                                                            .fallbackFilter = d.dns.fallbackFilter.copyWith(
                                                                {.geoip = false})})}));
    EXPECT_TRUE(f.c.read(p::overrideDnsProvider));
    EXPECT_GT(dns.revision(), before);
    EXPECT_EQ(dns.value("patch.dns.enhanced-mode").toString(), "redir-host");
    EXPECT_EQ(dns.value("patch.mixed-port").toString(), "7890");

    // The same value again replaces nothing, so nothing follows.
    const int settled = dns.revision();
    EXPECT_TRUE(dns.setValue("patch.allow-lan", true));
    f.c.flush();
    EXPECT_EQ(dns.revision(), settled);

    // Reset: the default DNS record, the other fields kept; the override flag is not DNS.
    dns.reset();
    f.c.flush();
    EXPECT_EQ(f.patch(), d.copyWith({.allowLan = true}));
    EXPECT_TRUE(f.c.read(p::overrideDnsProvider));
}

TEST(ConfigViewModels, RefusedValuesWriteNothing) {
    Fake f;
    StateSettings s(f.c);
    const std::pair<const char*, QVariant> cases[] = {
        {"patch.allow-lan", QString("yes")},
        {"patch.no-such-key", true},
        {"nowhere.allow-lan", true},
        {"patch.keep-alive-interval", QString("99999999999999999999")},
        {"patch.keep-alive-interval", QString("ten")},
        {"patch.log-level", QString("loud")},
        {"patch.hosts", QVariantList{QVariantList{"only-a-key"}}},
    };
    for (const auto& [path, value] : cases) EXPECT_FALSE(s.setValue(path, value)) << path;
    f.c.flush();
    EXPECT_EQ(f.patch(), models::PatchVarnelConfig::defaults());
    EXPECT_EQ(s.value("patch.no-such-key"), QVariant());
}

TEST(ConfigViewModels, MapsKeepTheirOrderAndIntegersTheirDigits) {
    Fake f;
    StateSettings s(f.c);
    const QVariantList hosts{QVariantList{"b.test", "10.0.0.2"}, QVariantList{"a.test", "10.0.0.1"}};
    EXPECT_TRUE(s.setValue("patch.hosts", hosts));
    EXPECT_TRUE(s.setValue("patch.keep-alive-interval", QString("9007199254740993")));
    f.c.flush();
    EXPECT_EQ(s.pairs("patch.hosts"), hosts);
    EXPECT_EQ(s.value("patch.hosts"), hosts);
    EXPECT_EQ(f.patch().keepAliveInterval, 9007199254740993);
    EXPECT_EQ(s.value("patch.keep-alive-interval").toString(), "9007199254740993");
    EXPECT_TRUE(s.setValue("patch.global-ua", QVariant()));
    EXPECT_TRUE(s.setValue("network.bypassDomain", QStringList{"x.test", "y.test"}));
    f.c.flush();
    EXPECT_EQ(f.network().bypassDomain, (models::StrList{"x.test", "y.test"}));
}

TEST(ConfigViewModels, GeneralSwitchesAndTexts) {
    Fake f;
    GeneralSettings g(f.c);
    g.setExternalController(true);
    g.setFindProcess(false);
    g.setGeoLowMemory(false);
    g.setKeepAlive("45");
    g.setKeepAlive("forty");  // refused: kept
    f.c.flush();
    EXPECT_EQ(f.patch().externalController, models::ExternalControllerStatus::open);
    EXPECT_EQ(g.value("patch.external-controller").toString(), "127.0.0.1:9090");
    EXPECT_EQ(f.patch().findProcessMode, models::FindProcessMode::off);
    EXPECT_EQ(f.patch().geodataLoader, models::GeodataLoader::standard);
    EXPECT_EQ(f.patch().keepAliveInterval, 45);

    g.setAuthentication(true);
    f.c.flush();
    const auto drawn = f.network().authentication;
    EXPECT_TRUE(drawn.enable);
    EXPECT_EQ(drawn.username.size(), 8u);
    g.setAccount("  me:x ");
    g.setAccount(" : ");  // refused: kept
    g.setPassword(" secret ");
    g.setAuthentication(false);
    f.c.flush();
    EXPECT_EQ(f.network().authentication,
              (models::AuthenticationProps{.enable = false, .username = "mex", .password = "secret"}));
    EXPECT_EQ(g.validateAccount(" : "), "Account cannot be empty");

    g.chooseUa(" mine/1 ", true);
    f.c.flush();
    EXPECT_EQ(f.patch().globalUa, "mine/1");
    EXPECT_EQ(f.c.read(p::appSettingProvider).customUserAgent, "mine/1");
    EXPECT_EQ(g.uaOpening().value("groupValue").toString(), g.customUaMarker());
    g.chooseUa("", false);
    f.c.flush();
    EXPECT_EQ(f.patch().globalUa, std::nullopt);
    EXPECT_EQ(f.c.read(p::appSettingProvider).customUserAgent, "mine/1");
    EXPECT_EQ(g.uaOpening().value("groupValue").toString(), "");
    EXPECT_EQ(g.uaOpening().value("customText").toString(), "mine/1");
}

TEST(ConfigViewModels, PortDialogReadsOnceAndWritesAllFiveOrNothing) {
    Fake f;
    StateSettings s(f.c);
    s.setValue("patch.socks-port", QString("7895"));
    f.c.flush();
    PortDialogModel dialog(f.c);
    EXPECT_EQ(dialog.texts(), (QStringList{"7890", "0", "7895", "0", "0"}));
    EXPECT_EQ(dialog.labels().front(), "Mixed port");

    dialog.setText(0, "7895");
    EXPECT_FALSE(dialog.valid());
    EXPECT_EQ(dialog.validate(0), "Please enter a different port");
    EXPECT_EQ(dialog.validate(2), "Please enter a different port");
    EXPECT_FALSE(dialog.submit());
    f.c.flush();
    EXPECT_EQ(f.patch().mixedPort, 7890);

    // A change made elsewhere meanwhile: the other fields survive the submit.
    s.setValue("patch.allow-lan", true);
    dialog.setText(0, "7891");
    dialog.setText(1, "8080");
    EXPECT_TRUE(dialog.submit());
    f.c.flush();
    EXPECT_EQ(f.patch(), models::PatchVarnelConfig::defaults().copyWith(
                             {.mixedPort = 7891, .socksPort = 7895, .port = 8080, .allowLan = true}));

    dialog.reset();
    f.c.flush();
    EXPECT_EQ(f.patch(), models::PatchVarnelConfig::defaults().copyWith({.allowLan = true}));
    EXPECT_EQ(dialog.texts(), (QStringList{"7890", "0", "0", "0", "0"}));
}

TEST(ConfigViewModels, NetworkInterfaceNameIsStoredTrimmed) {
    Fake f;
    NetworkSettings n(f.c);
    n.setInterfaceName("  eth0 ");
    f.c.flush();
    EXPECT_EQ(f.patch().interfaceName, "eth0");
    n.setInterfaceName("   ");
    f.c.flush();
    EXPECT_EQ(f.patch().interfaceName, "");
    n.setInterfaceName("");  // refused
    EXPECT_TRUE(n.setValue("patch.tun.stack", QString("gvisor")));
    f.c.flush();
    EXPECT_EQ(f.patch().tun, models::Tun::defaults().copyWith({.stack = models::TunStack::gvisor}));
}

TEST(ConfigViewModels, OnDemandSelectionTapsAndDeletes) {
    Fake f;
    OnDemandSettings o(f.c);
    o.addOrUpdate(QVariant(), "home");
    o.addOrUpdate(QVariant(), "lab");
    o.addOrUpdate(QVariant(), "lab");  // refused
    o.addOrUpdate(QVariant(), "cafe");
    f.c.flush();
    EXPECT_EQ(o.ssids(), (QStringList{"home", "lab", "cafe"}));
    o.addOrUpdate(QString("home"), "office");
    f.c.flush();
    EXPECT_EQ(o.ssids(), (QStringList{"lab", "cafe", "office"}));

    EXPECT_FALSE(o.tap("lab"));  // nothing selected: the editor opens
    o.toggleSelected("lab");
    EXPECT_TRUE(o.tap("cafe"));
    EXPECT_EQ(o.selection(), (QStringList{"lab", "cafe"}));
    o.selectAll();
    EXPECT_EQ(o.selection().size(), 3);
    o.selectAll();
    EXPECT_TRUE(o.selection().isEmpty());
    o.toggleSelected("cafe");
    o.deleteSelected();
    f.c.flush();
    EXPECT_EQ(o.ssids(), (QStringList{"lab", "office"}));
    EXPECT_TRUE(o.selection().isEmpty());
    o.move(0, 1);
    f.c.flush();
    EXPECT_EQ(o.ssids(), (QStringList{"office", "lab"}));
}

}  // namespace
}  // namespace app::views::config
