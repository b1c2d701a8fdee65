import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// A small information button in the error colour that shows `message` in a dialog titled "Tip".
Item {
    id: button
    objectName: "infoMessageButton"
    property string message: ""
    property var shownDialog: null
    implicitWidth: 32
    implicitHeight: 32
    function show() {
        var o = button.Window.window ? button.Window.window.contentItem : button;
        shownDialog = Dialogs.showCommonDialog(dialog, o, { parent: o, title: AppLocalizations.tip, message: button.message }, null);
    }
    Component { id: dialog; MessageDialog { objectName: "messageDialog" } }
    AppIcon {
        anchors.centerIn: parent
        icon: "info_outline_rounded"
        size: 20
        color: AppTheme.colors.error
    }
    MouseArea { anchors.fill: parent; onClicked: button.show() }
}
