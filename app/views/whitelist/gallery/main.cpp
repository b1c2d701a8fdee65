// The whitelist page over a state container of its own and schedulers on a canned client (no
// service, no core): in a window, or as a still (--grab FILE).
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickItem>
#include <QQuickView>

#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/view_models.h"
#include "app/views/whitelist/view_models.h"
#include "app/widgets/theme/theme_object.h"

namespace m = app::models;
namespace p = app::providers;

namespace {

m::ZelkTokenResult Canned(const m::ZelkToken& token) {
    m::ZelkTokenResult r;
    r.label = token.label();
    if (token.kind() == m::ZelkTokenKind::mosk) {
        r.type = m::ZelkResultType::error;
        r.message = "request to https://mosk.example.net timed out";
        return r;
    }
    r.type = m::ZelkResultType::applied;
    r.currentIp = "203.0.113.7";
    r.limit = 5;
    m::ZelkWhitelistEntry a, b;
    a.ip = "203.0.113.7";
    a.slot = 1;
    b.ip = "198.51.100.24";
    r.whitelist = m::List<m::ZelkWhitelistEntry>{a, b};
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dark("dark", "The dark theme.");
    const QCommandLineOption grab("grab", "Write a still to FILE and quit.", "file");
    const QCommandLineOption state("state", "results, waiting, empty or off.", "name", "results");
    const QCommandLineOption width("width", "The window's width.", "px", "1280");
    const QCommandLineOption open("open", "Open a dialog at start: interval or entry.", "name");
    parser.addOptions({dark, grab, state, width, open});
    parser.process(app);

    app::widgets::theme::ThemeObject theme;
    app::views::registerGalleryQml(&theme, parser.isSet(dark), parser.isSet(grab));
    app::views::whitelist::registerQmlTypes();

    const QString shown = parser.value(state);
    auto config = m::Config::defaults();
    auto& props = config.zelkFirewallProps;
    props.enable = shown != "off";
    if (shown != "empty") {
        m::ZelkTokenEntry home, office;
        home.token = "zelkf_7Qx2mN4pLk9sVb3w";
        home.name = "Home";
        office.token = "https://mosk.example.net/open?token=token_c81f2a9e77d04b5a";
        props.tokenEntries = {home};
        props.moskEntries = {office};
    }
    p::Container container(p::buildConfigOverrides(config));
    auto keep = container.listenAny(p::zelkFirewallSettingProvider.key, [] {});
    app::views::config::setViewContainer(&container);

    auto client = std::make_shared<p::WhitelistClient>();
    auto answer = [](const m::ZelkToken& t) {
        return app::common::Deferred<m::ZelkTokenResult>::ready(Canned(t));
    };
    client->whitelist = client->query = client->poll = answer;
    client->resetConnections = [] {};
    auto settings = [&container] { return container.read(p::zelkFirewallSettingProvider); };
    p::WhitelistScheduler zelk(p::zelkWhitelistService(), settings, client, app::common::systemClock());
    p::WhitelistScheduler mosk(p::moskWhitelistService(), settings, client, app::common::systemClock());
    app::views::whitelist::WhitelistRuns::instance().attach(&zelk, &mosk);
    if (shown == "results") {
        zelk.start();
        mosk.start();
    }

    QQuickView view;
    view.setColor(theme.colors().value("surface").value<QColor>());
    if (!app::views::loadGalleryPage(view, QUrl("qrc:/views/WhitelistView.qml"))) return 1;
    view.resize(parser.value(width).toInt(), 800);
    view.show();
    if (parser.value(open) == "interval") QMetaObject::invokeMethod(view.rootObject(), "editInterval");
    if (parser.value(open) == "entry") QMetaObject::invokeMethod(view.rootObject(), "edit", Q_ARG(QVariant, QVariant()));
    int status = 0;
    if (parser.isSet(grab)) {
        status = 1;
        app::views::grabAfterFirstFrame(view, parser.value(grab), 300, &status);
    }
    const int rc = app.exec();
    app::views::whitelist::WhitelistRuns::instance().attach(nullptr, nullptr);
    zelk.dispose();
    mosk.dispose();
    return parser.isSet(grab) ? status : rc;
}
