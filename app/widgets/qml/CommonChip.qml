import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Widgets

// A compact chip: an action chip, or an input chip with a delete mark when `deletable`.
T.AbstractButton {
    id: chip
    property string label
    property bool deletable: false
    property bool dark: Widgets.dark
    signal deleted()
    readonly property var scheme: (dark ? Widgets.darkScheme : Widgets.lightScheme)
    implicitHeight: 28
    implicitWidth: row.implicitWidth  // the row holds the side paddings
    padding: 0
    background: Rectangle { radius: 8; color: "transparent"; border.width: 1; border.color: chip.scheme.outlineVariant }
    contentItem: Row {
        id: row
        leftPadding: 8
        rightPadding: 8
        spacing: 4
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: chip.label
            elide: Text.ElideRight
            maximumLineCount: 1
            color: chip.scheme.onSurfaceVariant
            objectName: "chipLabel"
            font.pixelSize: 12 * Widgets.textScale
        }
        AppIcon {
            objectName: "chipDelete"
            visible: chip.deletable
            anchors.verticalCenter: parent.verticalCenter
            icon: "close"
            size: 14
            color: chip.scheme.onSurfaceVariant
            TapHandler { onTapped: chip.deleted() }
        }
    }
}
