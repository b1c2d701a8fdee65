// Qt Quick Test runner of the kit's components, on the shared harness.
#include <QtQuickTest/quicktest.h>

#include "app/widgets/harness/harness.h"

QUICK_TEST_MAIN_WITH_SETUP(app_widgets_qml, app::widgets::harness::QuickTestSetup)
