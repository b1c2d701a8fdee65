import QtQuick
import ZelkVarnel.Theme

// A capsule label in a tone: fill at 0.22 on dark glass, 0.12 on light.
Item {
    id: root
    property string label
    property color color: AppTheme.colors.primary
    property string icon: ""
    property bool mono: false
    readonly property real fillAlpha: AppTheme.glassDark ? 0.22 : 0.12
    readonly property var style: AppTheme.textStyle("labelMedium")
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 8
    Superellipse {
        id: fill
        anchors.fill: parent
        radius: 1000
        color: AppTheme.withAlpha(root.color, root.fillAlpha)
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: root.icon.length > 0 ? 4 : 0
        Text {
            visible: root.icon.length > 0
            text: root.icon
            font.pixelSize: 14
            color: root.color
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: root.label
            maximumLineCount: 1
            color: root.color
            font.pixelSize: root.style.pixelSize
            font.weight: 600
            font.family: root.mono ? "JetBrainsMono" : Qt.application.font.family
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
