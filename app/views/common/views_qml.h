#pragma once

// The QML the views stand on, registered once: the catalogs' singleton, the app theme, the kit's
// sheets and widgets. The shell registers the same in the app; the views' Qt Quick Test
// runners and galleries call it with a theme of their own.

#include <QObject>

#include <memory>

class QQmlEngine;
class QQuickView;
class QString;
class QTemporaryDir;
class QUrl;

namespace app::widgets::theme {
class ThemeObject;
}

namespace app::views {

void registerKitQml(widgets::theme::ThemeObject* theme);

// A view's gallery: English messages and the kit on `theme`, dark or light, its animations off for
// a still.
void registerGalleryQml(widgets::theme::ThemeObject* theme, bool dark, bool still);
// Loads `url` into `view` sized to its root; false, with the errors printed, when it did not load.
bool loadGalleryPage(QQuickView& view, const QUrl& url);
// `delayMs` after the first frame, writes a still of `view` to `file`, sets `*status` (0 when
// written) and quits the application.
void grabAfterFirstFrame(QQuickView& view, const QString& file, int delayMs, int* status);

// The set-up object of a view's Qt Quick Test main: English messages, the kit, animations off,
// `extra` for the view's own types, then setUpEngine for what else the runner puts on the engine
// (its own state container, context properties); the context property `testFolder` names a
// fresh folder.
//   QUICK_TEST_MAIN_WITH_SETUP(name, Setup) with Setup deriving from ViewsQuickTestSetup
class ViewsQuickTestSetup : public QObject {
    Q_OBJECT

  public:
    explicit ViewsQuickTestSetup(void (*extra)() = nullptr);
    ~ViewsQuickTestSetup() override;

  public slots:
    void qmlEngineAvailable(QQmlEngine* engine);

  protected:
    virtual void setUpEngine(QQmlEngine* engine) { (void)engine; }

  private:
    void (*extra_)();
    widgets::theme::ThemeObject* theme_;
    std::unique_ptr<QTemporaryDir> folder_;
};

}  // namespace app::views
