import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// A pill button: tonal (the secondary container) or, with `filled`, in the primary colour.
T.Button {
    id: control
    property bool filled: false
    implicitWidth: Math.max(64, label.implicitWidth + 32)
    implicitHeight: 40
    contentItem: Text {
        id: label
        text: control.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 14; font.weight: Font.Medium
        color: control.filled ? AppTheme.colors.onPrimary : AppTheme.colors.onSecondaryContainer
    }
    background: Rectangle {
        radius: height / 2
        color: control.filled ? AppTheme.colors.primary : AppTheme.colors.secondaryContainer
        Rectangle {
            anchors.fill: parent; radius: parent.radius
            color: control.filled ? AppTheme.colors.onPrimary : AppTheme.colors.onSecondaryContainer
            opacity: control.pressed ? 0.12 : control.hovered ? 0.08 : 0
        }
    }
}
