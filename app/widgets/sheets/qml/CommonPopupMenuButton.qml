import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// One entry of CommonPopupMenu: leading icon text, label, the error colour when `danger`, an
// arrow for a submenu; without `onPressedAction` (and no submenu) it cannot be pressed.
T.MenuItem {
    id: control
    property bool danger: subMenu ? subMenu.danger === true : false
    property string iconData: subMenu && subMenu.iconData ? subMenu.iconData : ""
    property var onPressedAction: null
    readonly property color tint: danger ? AppTheme.colors.error : AppTheme.colors.onSurface
    enabled: subMenu !== null || onPressedAction !== null
    implicitWidth: leftPadding + row.implicitWidth + rightPadding
    implicitHeight: 48
    leftPadding: 12
    rightPadding: 12
    onTriggered: if (onPressedAction) onPressedAction()

    contentItem: Item {
        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            Text {
                visible: control.iconData.length > 0
                text: control.iconData
                color: control.tint
                font.pixelSize: 20
                opacity: control.enabled ? 1 : 0.38
            }
            Text {
                text: control.text
                color: control.tint
                font.pixelSize: 14
                opacity: control.enabled ? 1 : 0.38
            }
            Text {
                visible: control.subMenu !== null
                text: "\u25B8"
                color: control.tint
                font.pixelSize: 14
            }
        }
    }
    background: Rectangle {
        color: control.highlighted || control.down ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
    }
}
