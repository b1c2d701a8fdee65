// Qt Quick Test runner of the added rules screen, on the views' shared set-up.
#include <QtQuickTest/quicktest.h>

#include "app/views/common/views_qml.h"
#include "app/views/rules/rules_view.h"

namespace {

void registerAll() { app::views::rules::registerQmlTypes(); }

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&registerAll) {}
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_rules_qml, Setup)

#include "main.moc"
