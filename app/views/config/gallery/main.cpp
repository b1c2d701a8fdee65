// The settings screens side by side over a state container of their own (no core): in a window,
// or as a still (--grab FILE).
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>

#include <memory>

#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/app_view_models.h"
#include "app/views/config/view_models.h"
#include "app/widgets/theme/theme_object.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dark("dark", "The dark theme.");
    const QCommandLineOption grab("grab", "Write a still to FILE and quit.", "file");
    const QCommandLineOption page(
        "page", "The screen to show first: general, dns, ondemand, narrow (the general screen alone at 480 wide), "
        "or app (the application, theme and hot-key screens, the theme followed by the window).",
        "name", "general");
    parser.addOptions({dark, grab, page});
    parser.process(app);

    app::widgets::theme::ThemeObject theme;
    app::views::registerGalleryQml(&theme, parser.isSet(dark), parser.isSet(grab));
    app::views::config::registerQmlTypes();
    auto config = app::models::Config::defaults();
    config.excludeSSIDs = app::models::StrList{"home", "lab"};
    // Start/Stop on Ctrl+Alt+S (HID usage 0x16), the others unbound.
    config.hotKeyActions = app::models::List<app::models::HotKeyAction>{app::models::HotKeyAction{
        .action = app::enums::HotAction::start,
        .key = 0x16,
        .modifiers = {app::enums::KeyboardModifier::control, app::enums::KeyboardModifier::alt}}};
    app::providers::Container container(app::providers::buildConfigOverrides(config));
    app::views::config::setViewContainer(&container);
    // The app screens: the window's theme follows the theme settings, as the app's does.
    std::unique_ptr<app::views::config::AppThemeFollower> follower;
    if (parser.value(page).startsWith("app")) {
        container.notifier<app::providers::SystemBrightness>(app::providers::systemBrightnessProvider)
            ->setState(parser.isSet(dark) ? app::models::Brightness::dark : app::models::Brightness::light);
        container.flush();
        follower = std::make_unique<app::views::config::AppThemeFollower>(container);
        follower->setTheme(&theme);
    }

    QQuickView view;
    view.engine()->rootContext()->setContextProperty("firstPage", parser.value(page));
    if (!app::views::loadGalleryPage(view, QUrl("qrc:/views/config/gallery/Gallery.qml"))) return 1;
    if (parser.value(page) == "narrow" || parser.value(page) == "app-narrow") {
        view.resize(480, 800);
    } else {
        view.resize(1280, 800);
    }
    view.show();
    if (!parser.isSet(grab)) return app.exec();
    int status = 1;
    app::views::grabAfterFirstFrame(view, parser.value(grab), 200, &status);
    app.exec();
    return status;
}
