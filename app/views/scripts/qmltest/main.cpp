// Qt Quick Test runner of the scripts screen, on the views' shared set-up.
#include <QtQuickTest/quicktest.h>

#include "app/views/common/views_qml.h"
#include "app/views/editor/code_editor.h"
#include "app/views/scripts/scripts_view.h"

namespace {

void registerAll() {
    app::views::editor::registerQmlTypes();
    app::views::scripts::registerQmlTypes();
}

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&registerAll) {}
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_scripts_qml, Setup)

#include "main.moc"
