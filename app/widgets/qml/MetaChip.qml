import QtQuick
import ZelkVarnel.Widgets

// A plain chip without actions (sizes, dates, chains).
Rectangle {
    id: chip
    property string label
    property bool dark: Widgets.dark
    implicitHeight: 24
    implicitWidth: text.implicitWidth + 16
    radius: 8
    color: "transparent"
    border.width: 1
    border.color: (dark ? Widgets.darkScheme : Widgets.lightScheme).outlineVariant
    Text {
        id: text
        anchors.centerIn: parent
        width: Math.min(implicitWidth, chip.width - 16)
        text: chip.label
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 12 * Widgets.textScale
        color: (chip.dark ? Widgets.darkScheme : Widgets.lightScheme).onSurfaceVariant
    }
}
