// The about and developer screens over a state container of their own (no core): in a window,
// or as a still (--grab FILE).
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQuickView>

#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/state/global_state.h"
#include "app/views/about/view_models.h"
#include "app/views/config/view_models.h"
#include "app/widgets/theme/theme_object.h"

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

    app::widgets::theme::ThemeObject theme;
    app::views::registerGalleryQml(&theme, parser.isSet(dark), parser.isSet(grab));
    app::views::config::registerQmlTypes();
    app::views::about::registerQmlTypes();
    // AboutModel reads its version from this global and exposes it as a CONSTANT property, so the
    // value has to be there before the page loads; a later set would not refresh a binding.
    app::state::globalState().packageInfo.set({"zelk-varnel", "zelk-varnel", "0.8.2", "82"});
    auto config = app::models::Config::defaults();
    // The flag goes into the config before buildConfigOverrides takes it, so the container starts
    // out in developer mode for that page.
    config.appSettingProps.developerMode = parser.value(page) == "developer";
    app::providers::Container container(app::providers::buildConfigOverrides(config));
    // View-models created from QML find their container through this pointer, so it is set before
    // the page loads. The container is declared ahead of the view and is therefore destroyed after
    // it.
    app::views::config::setViewContainer(&container);

    QQuickView view;
    view.setColor(theme.colors().value("surface").value<QColor>());
    if (!app::views::loadGalleryPage(view, QUrl(parser.value(page) == "developer" ? "qrc:/views/DeveloperView.qml"
                                                          : "qrc:/views/AboutView.qml"))) return 1;
    view.resize(parser.value(width).toInt(), 800);
    view.show();
    if (!parser.isSet(grab)) return app.exec();
    // Starts as failure, so a run that ends without the grab reporting success exits with 1. The
    // grab gets the address, and this local lives until exec() returns.
    int status = 1;
    app::views::grabAfterFirstFrame(view, parser.value(grab), 200, &status);
    app.exec();
    return status;
}
