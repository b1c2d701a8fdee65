#include "app/views/common/views_qml.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>

#include "app/l10n/locale.h"
#include "app/widgets/quick_items.h"
#include "app/widgets/sheets/grid_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace app::views {

void registerKitQml(widgets::theme::ThemeObject* theme) {
    l10n::registerQmlSingleton();
    widgets::theme::registerQmlTypes(theme);
    widgets::sheets::registerQmlTypes();
    widgets::registerWidgetsQml();
}

ViewsQuickTestSetup::ViewsQuickTestSetup(void (*extra)())
    : extra_(extra), theme_(new widgets::theme::ThemeObject), folder_(std::make_unique<QTemporaryDir>()) {}

ViewsQuickTestSetup::~ViewsQuickTestSetup() { delete theme_; }

void ViewsQuickTestSetup::qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty("testFolder", folder_->path());
    l10n::AppLocalizations::load(l10n::Locale("en"));
    theme_->setAnimationsDisabled(true);
    registerKitQml(theme_);
    if (extra_) extra_();
    setUpEngine(engine);
}

}  // namespace app::views
