import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"

// A pill button with an icon: filled in the primary colour, or outlined.
T.Button {
    id: control
    property string iconName: ""
    property bool filled: true
    property var onPressedAction: null
    readonly property color ink: !enabled ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.38)
        : filled ? AppTheme.colors.onPrimary : AppTheme.colors.primary
    implicitHeight: 40
    implicitWidth: row.implicitWidth + 40
    onClicked: if (onPressedAction) onPressedAction()
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            AppIcon { icon: control.iconName; size: 18; color: control.ink; anchors.verticalCenter: parent.verticalCenter }
            Text {
                text: control.text
                color: control.ink
                font.pixelSize: 14
                font.weight: Font.Medium
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Rectangle {
        radius: height / 2
        color: !control.filled ? (control.down ? AppTheme.withAlpha(AppTheme.colors.primary, 0.12) : "transparent")
             : control.enabled ? (control.down ? Qt.darker(AppTheme.colors.primary, 1.1) : AppTheme.colors.primary)
             : AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
        border.width: control.filled ? 0 : 1
        border.color: control.enabled ? AppTheme.colors.outline : AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
    }
}
