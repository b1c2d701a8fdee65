import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// The text button of dialog actions: label in the primary colour, pill-shaped press overlay.
T.Button {
    id: control
    property var onPressedAction: null
    readonly property var style: AppTheme.textStyle("labelLarge")
    implicitWidth: Math.max(48, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: 40
    leftPadding: 12
    rightPadding: 12
    onClicked: if (onPressedAction) onPressedAction()
    contentItem: Text {
        text: control.text
        color: control.enabled ? AppTheme.colors.primary : AppTheme.withAlpha(AppTheme.colors.onSurface, 0.38)
        font.pixelSize: control.style.pixelSize
        font.weight: control.style.weight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Superellipse {
        radius: 1000
        color: control.down ? AppTheme.withAlpha(AppTheme.colors.primary, 0.12)
             : control.hovered ? AppTheme.withAlpha(AppTheme.colors.primary, 0.08) : "transparent"
    }
}
