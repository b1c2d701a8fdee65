// Qt Quick Test runner of the logs page, on the views' shared set-up.
#include <QtQuickTest/quicktest.h>

#include "app/views/common/views_qml.h"
#include "app/views/logs/logs_view.h"

namespace {

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&app::views::logs::registerQmlTypes) {}
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_logs_qml, Setup)

#include "main.moc"
