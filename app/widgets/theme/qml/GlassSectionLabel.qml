import QtQuick
import ZelkVarnel.Theme

// A section heading: the label in muted body-small text of size 13, an optional action at the end.
Item {
    id: root
    property string label
    property Item action: null
    property real padding: 0
    implicitHeight: Math.max(text.implicitHeight, action ? action.implicitHeight : 0) + 2 * padding
    implicitWidth: text.implicitWidth + (action ? action.implicitWidth : 0) + 2 * padding
    readonly property var style: AppTheme.textStyle("bodySmall")
    Text {
        id: text
        anchors.left: parent.left
        anchors.right: actionHolder.left
        anchors.margins: root.padding
        anchors.verticalCenter: parent.verticalCenter
        text: root.label
        elide: Text.ElideRight
        color: AppTheme.glass.mutedText
        font.pixelSize: 13
        font.weight: root.style.weight
    }
    Item {
        id: actionHolder
        anchors.right: parent.right
        anchors.rightMargin: root.padding
        anchors.verticalCenter: parent.verticalCenter
        width: root.action ? root.action.implicitWidth : 0
        height: root.action ? root.action.implicitHeight : 0
        children: root.action ? [root.action] : []
    }
}
