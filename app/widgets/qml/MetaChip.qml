import QtQuick
import ZelkVarnel.Widgets

// A plain chip without actions (sizes, dates, chains).
Rectangle {
    id: chip
    property string label
    property bool dark: false
    implicitHeight: 24
    implicitWidth: text.implicitWidth + 16
    radius: 8
    color: "transparent"
    border.width: 1
    border.color: Widgets.scheme(dark).outlineVariant
    Text {
        id: text
        anchors.centerIn: parent
        width: Math.min(implicitWidth, chip.width - 16)
        text: chip.label
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 12
        color: Widgets.scheme(chip.dark).onSurfaceVariant
    }
}
