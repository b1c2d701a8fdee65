import QtQuick
import ZelkVarnel.Theme

// One physical key as its label, in 16-point text on a filled card with 12 of padding.
Rectangle {
    id: box
    property string label: ""
    implicitWidth: text.implicitWidth + 24
    implicitHeight: text.implicitHeight + 24
    radius: 12
    color: AppTheme.colors.secondaryContainer
    Text {
        id: text
        anchors.centerIn: parent
        text: box.label
        font.pixelSize: 16
        color: AppTheme.colors.onSecondaryContainer
    }
}
