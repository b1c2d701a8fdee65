// The kit's gallery: every theme-level component on one page, shown in a window or written as a
// still (--grab FILE) for a brightness, pure black and a text scale.
#include <QCommandLineParser>
#include <QDebug>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cmath>

#include "app/l10n/locale.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dark("dark", "The dark theme.");
    const QCommandLineOption pureBlack("pure-black", "The dark theme on pure black.");
    const QCommandLineOption scale("scale", "The text scale (0.8 to 1.4).", "factor", "1");
    const QCommandLineOption seed("seed", "The seed colour.", "colour", "#007AFF");
    const QCommandLineOption grab("grab", "Write a still to FILE and quit.", "file");
    parser.addOptions({dark, pureBlack, scale, seed, grab});
    parser.process(app);

    app::l10n::AppLocalizations::load(app::l10n::Locale("en"));
    app::l10n::registerQmlSingleton();
    app::widgets::theme::ThemeObject theme;
    theme.setDark(parser.isSet(dark) || parser.isSet(pureBlack));
    theme.setPureBlack(parser.isSet(pureBlack));
    theme.setTextScale(parser.value(scale).toDouble());
    theme.setSeed(QColor(parser.value(seed)));
    // Stills show every component at rest.
    if (parser.isSet(grab))
        theme.setAnimationsDisabled(true);
    else
        theme.followPlatformAnimations();
    app::widgets::theme::registerQmlTypes(&theme);

    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl("qrc:/widgets/theme/gallery/Gallery.qml"));
    if (view.status() != QQuickView::Ready) {
        for (const auto& e : view.errors()) qWarning().noquote() << e.toString();
        return 1;
    }
    view.resize(960, 1100);
    view.show();
    bool grabbing = false;
    if (parser.isSet(grab)) {
        const QString file = parser.value(grab);
        // After a frame, outside its signal: the renderer is free to draw the still. A still is as
        // tall as the page's content, so a large text scale shows every component too.
        QObject::connect(&view, &QQuickWindow::frameSwapped, &app, [&] {
            QTimer::singleShot(0, &app, [&] {
                if (grabbing) return;
                if (auto* body = view.rootObject()->findChild<QQuickItem*>("galleryBody")) {
                    const int needed = static_cast<int>(
                        std::ceil(body->mapToItem(view.rootObject(), QPointF(0, 0)).y() +
                                  body->property("contentHeight").toDouble()));
                    if (needed > view.height()) {
                        view.resize(view.width(), needed);
                        return;  // grabbed after the next frame
                    }
                }
                grabbing = true;
                const QImage still = view.grabWindow();
                const bool saved = !still.isNull() && still.save(file);
                if (!saved) qWarning().noquote() << "kit gallery: cannot write" << file;
                QCoreApplication::exit(saved ? 0 : 1);
            });
        });
    }
    return app.exec();
}
