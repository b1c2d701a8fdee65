// The dashboard over a state container of its own with canned state (running, an exit address
// with its quality, traffic, a profile with a subscription, two groups): in a window, or as a
// still (--grab FILE), at any size.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>

#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/ip_quality.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/view_models.h"
#include "app/views/dashboard/view_models.h"
#include "app/views/whitelist/view_models.h"
#include "app/widgets/theme/theme_object.h"

namespace m = app::models;
namespace p = app::providers;

// The order matters: overrides, container, state set through the notifiers, flush, and only then
// the page, so its first frame already has the canned state. Returns 1 when the page fails to
// load.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dark("dark", "The dark theme.");
    const QCommandLineOption grab("grab", "Write a still to FILE and quit.", "file");
    const QCommandLineOption width("width", "The window's width.", "px", "1280");
    const QCommandLineOption height("height", "The window's height.", "px", "800");
    const QCommandLineOption editing("edit", "Open in edit mode.");
    const QCommandLineOption failed("failed", "The address check failed.");
    parser.addOptions({dark, grab, width, height, editing, failed});
    parser.process(app);

    app::widgets::theme::ThemeObject theme;
    app::views::registerGalleryQml(&theme, parser.isSet(dark), parser.isSet(grab));
    app::views::dashboard::registerQmlTypes();
    app::views::whitelist::registerQmlTypes();
    // The store function returns null, so no saved card order stands behind the gallery.
    app::views::dashboard::setOrderStore([] { return nullptr; });

    auto overrides = p::buildAppStateOverrides(m::AppState{});
    auto config = m::Config::defaults();
    for (auto& o : p::buildConfigOverrides(config)) overrides.push_back(std::move(o));
    m::IpQuality quality;
    quality.ip = "203.0.113.7";
    quality.type = m::IpType::hosting;
    quality.asn = 64500;
    // The quality is keyed by address, and this key must equal the exit address set further down,
    // or the page finds no quality for it.
    overrides.push_back(p::OverrideWithValue(p::ipQualityProvider("203.0.113.7"),
                                             p::AsyncValue<m::IpQuality>::data(quality)));
    p::Container container(std::move(overrides));
    // Models that QML creates have no container argument and take this one, so it must be set
    // before the page loads.
    app::views::config::setViewContainer(&container);
    container.notifier<p::CoreStatusNotifier>(p::coreStatusProvider)->setState(m::CoreStatus::connected);
    container.notifier<p::LocalIp>(p::localIpProvider)->setState(std::string("192.168.1.23"));
    m::NetworkDetectionState d;
    d.isLoading = false;
    // With --failed, ipInfo stays unset while isLoading is false, which is a finished check
    // without an address.
    if (!parser.isSet(failed)) d.ipInfo = m::IpInfo{.ip = "203.0.113.7", .countryCode = "nl"};
    container.notifier<p::NetworkDetection>(p::networkDetectionProvider)->setState(d);
    // In milliseconds: 3,723 seconds, or 1 hour, 2 minutes and 3 seconds.
    container.notifier<p::RunTime>(p::runTimeProvider)->setState(3'723'000);
    auto ring = container.notifier<p::Traffics>(p::trafficsProvider);
    // Upload steps through five values from 20,000 to 56,000 and download through six from 150,000
    // to 450,000. Five and six share no factor, so no pair repeats within the 30 samples.
    for (int i = 0; i < 30; ++i)
        ring->addTraffic(
            m::Traffic{.up = 20'000.0 + 9000 * (i % 5), .down = 150'000.0 + 60'000 * ((i * 7) % 6)});
    container.notifier<p::TotalTraffic>(p::totalTrafficProvider)
        ->setState(m::Traffic{.up = 52.0 * 1024 * 1024, .down = 1.4 * 1024 * 1024 * 1024});
    m::Group g;
    g.name = "G";
    g.type = m::GroupType::Selector;
    m::Proxy a, b;
    a.name = "A";
    b.name = "B";
    g.all = {a, b};
    g.now = "A";
    // A copy, so both groups have the same members and the same current proxy; just the name and
    // type differ.
    m::Group auto_ = g;
    auto_.name = "Auto";
    auto_.type = m::GroupType::URLTest;
    container.notifier<p::Groups>(p::groupsProvider)->setState(m::List<m::Group>{g, auto_});
    // Delivers the pending changes before any QML exists to watch them.
    container.flush();

    QQuickView view;
    view.setColor(theme.colors().value("surface").value<QColor>());
    if (!app::views::loadGalleryPage(view, QUrl("qrc:/views/DashboardView.qml"))) return 1;
    view.resize(parser.value(width).toInt(), parser.value(height).toInt());
    if (parser.isSet(editing)) view.rootObject()->setProperty("editing", true);
    view.show();
    int status = 0;
    if (parser.isSet(grab)) {
        // Starts as a failure, so leaving the event loop before the grab has reported success does
        // not exit with 0. The grab holds a pointer to it, so it must live until exec returns.
        status = 1;
        app::views::grabAfterFirstFrame(view, parser.value(grab), 400, &status);
    }
    const int rc = app.exec();
    // With --grab the event loop's own code is ignored in favour of the grab's result.
    return parser.isSet(grab) ? status : rc;
}
