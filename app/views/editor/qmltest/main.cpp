// Qt Quick Test runner of the editor page, on the views' shared set-up.
#include <QtQuickTest/quicktest.h>

#include "app/views/common/views_qml.h"
#include "app/views/editor/code_editor.h"

namespace {

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&app::views::editor::registerQmlTypes) {}
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_editor_qml, Setup)

#include "main.moc"
