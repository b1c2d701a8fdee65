import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// A compact text button of a page's top bar: filled (the primary colour) or tonal.
T.Button {
    id: control
    property bool filled: false
    implicitHeight: 36
    implicitWidth: label.implicitWidth + 32
    contentItem: Text {
        id: label
        text: control.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 14
        font.weight: 600
        color: control.filled ? AppTheme.colors.onPrimary : AppTheme.colors.onSecondaryContainer
    }
    background: Rectangle {
        radius: height / 2
        color: control.filled ? AppTheme.colors.primary : AppTheme.colors.secondaryContainer
        opacity: control.pressed ? 0.8 : 1
    }
}
