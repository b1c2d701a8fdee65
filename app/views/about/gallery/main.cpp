// The about and developer screens over a state container of their own (no core): in a window,
// or as a still (--grab FILE).
#include <QCommandLineParser>
#include <QDebug>
#include <QGuiApplication>
#include <QQuickView>
#include <QTimer>

#include "app/l10n/locale.h"
#include "app/providers/config.h"
#include "app/state/global_state.h"
#include "app/views/about/view_models.h"
#include "app/views/config/view_models.h"
#include "app/widgets/quick_items.h"
#include "app/widgets/sheets/grid_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dark("dark", "The dark theme.");
    const QCommandLineOption grab("grab", "Write a still to FILE and quit.", "file");
    const QCommandLineOption page("page", "about or developer.", "name", "about");
    const QCommandLineOption width("width", "The window's width.", "px", "720");
    parser.addOptions({dark, grab, page, width});
    parser.process(app);

    app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
    app::l10n::registerQmlSingleton();
    app::widgets::theme::ThemeObject theme;
    theme.setDark(parser.isSet(dark));
    theme.setAnimationsDisabled(parser.isSet(grab));
    app::widgets::theme::registerQmlTypes(&theme);
    app::widgets::registerWidgetsQml();
    app::widgets::sheets::registerQmlTypes();
    app::views::config::registerQmlTypes();
    app::views::about::registerQmlTypes();
    app::state::globalState().packageInfo.set({"zelk-varnel", "zelk-varnel", "0.8.2", "82"});
    auto config = app::models::Config::defaults();
    config.appSettingProps.developerMode = parser.value(page) == "developer";
    app::providers::Container container(app::providers::buildConfigOverrides(config));
    app::views::config::setViewContainer(&container);

    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(theme.colors().value("surface").value<QColor>());
    view.setSource(QUrl(parser.value(page) == "developer" ? "qrc:/views/DeveloperView.qml"
                                                          : "qrc:/views/AboutView.qml"));
    if (view.status() != QQuickView::Ready) {
        for (const auto& e : view.errors()) qWarning().noquote() << e.toString();
        return 1;
    }
    view.resize(parser.value(width).toInt(), 800);
    view.show();
    if (!parser.isSet(grab)) return app.exec();
    const QString file = parser.value(grab);
    int status = 1;
    QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view,
        [&] {
            QTimer::singleShot(200, &app, [&] {
                status = view.grabWindow().save(file) ? 0 : 1;
                app.quit();
            });
        },
        Qt::SingleShotConnection);
    app.exec();
    return status;
}
