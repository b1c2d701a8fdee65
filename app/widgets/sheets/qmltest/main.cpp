// Qt Quick Test runner for the kit's sheets, dialogs and rows on the offscreen platform.
#include <QtQuickTest/quicktest.h>

#include "app/widgets/sheets/qmltest/setup.h"

QUICK_TEST_MAIN_WITH_SETUP(app_widgets_sheets_qml, app::widgets::sheets::testing::Setup)
