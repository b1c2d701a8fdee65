import QtQuick
import ZelkVarnel.Widgets

// A section header: an optional icon and a one-line label, with actions packed at the end.
Item {
    id: header
    property string label
    property string iconName: ""
    property list<Item> actions
    property real textScale: Widgets.textScale
    property bool dark: Widgets.dark
    // Lengths scale down with the text scale, never up.
    readonly property real mAp: Math.min(1, textScale)
    readonly property real vertical: actions.length > 0 ? 8 * mAp : 16 * mAp
    implicitHeight: Math.max(labelText.implicitHeight, actions.length > 0 ? actionRow.height : 0) + 2 * vertical
    implicitWidth: 200
    Row {
        anchors.left: parent.left
        anchors.leftMargin: 16 * header.mAp
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        AppIcon {
            visible: header.iconName !== ""
            icon: header.iconName || "info_rounded"
            anchors.verticalCenter: parent.verticalCenter
            color: (header.dark ? Widgets.darkScheme : Widgets.lightScheme).onSurfaceVariant
        }
        Text {
            id: labelText
            text: header.label
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 14 * header.textScale
            font.weight: Font.Medium
            color: (header.dark ? Widgets.darkScheme : Widgets.lightScheme).onSurfaceVariant
        }
    }
    Row {
        id: actionRow
        anchors.right: parent.right
        anchors.rightMargin: 16 * header.mAp
        anchors.verticalCenter: parent.verticalCenter
        height: 20 + 16 * (1 + (header.textScale - 1) / 2)
        children: header.actions
    }
}
