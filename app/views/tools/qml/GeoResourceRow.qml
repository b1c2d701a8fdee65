import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Tools
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs
import "qrc:/views/config"

// One geodata file: its name, size and age chips, and a menu to edit its address or update it
// (a spinner while it updates).
Item {
    id: row
    property string name: ""
    property ResourcesModel model: null
    property QtObject openDialog: null
    readonly property var info: { model.revision; return model.resource(name) }
    objectName: "geo_" + name
    width: parent ? parent.width : 320
    implicitHeight: Math.max(64, texts.implicitHeight + 24)
    height: implicitHeight

    function editUrl() {
        openDialog = Dialogs.showCommonDialog(urlDialog, T.Overlay.overlay, {
            title: row.name, value: row.info.url, resetValue: row.info.defaultUrl, maxLength: 2048,
            validator: function(t) { return row.model.validateUrl(t) }
        }, function(result) {
            row.openDialog = null;
            if (result !== undefined) row.model.submitUrl(row.name, result);
        });
    }
    Component { id: urlDialog; InputDialog {} }

    Column {
        id: texts
        anchors.left: parent.left; anchors.leftMargin: 16
        anchors.right: trail.left; anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Text { text: row.name; color: AppTheme.colors.onSurface; font.pixelSize: 16 }
        Row {
            visible: row.info.exists === true
            spacing: 8
            CommonChip { objectName: "sizeChip"; label: row.info.size || ""; dark: AppTheme.dark; focusPolicy: Qt.NoFocus }
            CommonChip { objectName: "ageChip"; label: row.info.age || ""; dark: AppTheme.dark; focusPolicy: Qt.NoFocus }
        }
    }
    Item {
        id: trail
        visible: row.info.hasUrl === true
        width: 48; height: 48
        anchors.right: parent.right; anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        ToolsSpinner {
            id: spinner
            objectName: "updating"
            anchors.centerIn: parent
            running: row.info.updating === true
            opacity: running ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: AppTheme.animationsDisabled ? 0 : 200 } }
        }
        CommonPopupBox {
            anchors.centerIn: parent
            opacity: spinner.running ? 0 : 1
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: AppTheme.animationsDisabled ? 0 : 200 } }
            target: Component {
                IconAction { objectName: "more"; property var toggleMenu: null; iconName: "more_vert"; tooltip: AppLocalizations.more; onClicked: toggleMenu() }
            }
            items: [{ label: AppLocalizations.edit, iconData: "edit", onPressed: function() { row.editUrl() } },
                    { label: AppLocalizations.sync, iconData: "sync", onPressed: function() { row.model.sync(row.name) } }]
        }
    }
}
