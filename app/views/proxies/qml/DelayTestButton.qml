import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/sheets"

// The floating "Delay test" button: it shrinks and fades out while its test runs (300 ms) and
// comes back when the test ends; a press while a test runs is ignored. `start` begins the test
// and `finish` is called by the owner when it ended.
Item {
    id: root
    objectName: "delayTestButton"
    property var start: null
    property bool running: false
    property real progress: running ? 0 : 1
    Behavior on progress { NumberAnimation { duration: AppTheme.motionDuration(300); easing.type: Easing.OutQuint } }
    implicitWidth: fab.implicitWidth
    implicitHeight: fab.implicitHeight
    function finish() { running = false }

    CommonFloatingActionButton {
        id: fab
        anchors.centerIn: parent
        scale: root.progress
        opacity: root.progress
        label: AppLocalizations.delayTest
        iconComponent: Component { AppIcon { icon: "bolt"; size: 24; color: AppTheme.colors.onPrimaryContainer } }
        onPressedAction: function() {
            if (root.running || !root.start) return;
            root.running = true;
            root.start();
        }
    }
}
