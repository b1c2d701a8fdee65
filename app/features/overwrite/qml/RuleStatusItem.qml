import QtQuick
import ZelkVarnel.Theme
import "qrc:/widgets/sheets"

// One rule's text with a switch: a tap on the row or the switch reports the opposite of `enabled`.
Superellipse {
    id: item
    property string raw: ""
    property bool enabled: true
    property string position: "middle"
    signal toggled(bool on)
    readonly property bool roundTop: position === "start" || position === "startAndEnd"
    readonly property bool roundBottom: position === "end" || position === "startAndEnd"
    implicitWidth: 320
    implicitHeight: AppTheme.textStyle("bodyLarge").lineHeight + AppTheme.textStyle("bodyMedium").lineHeight + 12
    topLeftRadius: roundTop ? 16 : 0
    topRightRadius: roundTop ? 16 : 0
    bottomLeftRadius: roundBottom ? 16 : 0
    bottomRightRadius: roundBottom ? 16 : 0
    color: AppTheme.surfaceLevel("card", AppTheme.revision)
    MouseArea { anchors.fill: parent; onClicked: item.toggled(!item.enabled) }
    Text {
        objectName: "ruleRaw"
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: toggle.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: item.raw
        maximumLineCount: 2
        wrapMode: Text.WrapAnywhere
        elide: Text.ElideRight
        font.family: Qt.fontFamilies().indexOf("JetBrains Mono") >= 0 ? "JetBrains Mono" : "monospace"
        font.pixelSize: AppTheme.textStyle("bodyMedium").pixelSize
        color: AppTheme.colors.onSurface
    }
    AppSwitch {
        id: toggle
        objectName: "ruleSwitch"
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        value: item.enabled
        onChangedAction: function(on) { item.toggled(on) }
    }
    Rectangle {
        visible: !item.roundBottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        height: 1
        color: AppTheme.colors.outlineVariant
    }
}
