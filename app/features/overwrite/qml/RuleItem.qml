import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/common"

// One rule of a rule list: its type and payload on the left, its target on the right (coloured by
// kind, the error colour when invalid, with an info button telling why), and a check box for the
// list's selection. `row` is a rule row from the list's model ({id, name, payload, target, tone,
// invalid, tip}). A tap selects in selection mode and edits otherwise.
Superellipse {
    id: item
    property var row: ({})
    property bool selected: false
    property bool selecting: false
    property string position: "middle"
    signal select()
    signal edit()
    signal showTip(string tip)
    readonly property string mono: Qt.fontFamilies().indexOf("JetBrains Mono") >= 0 ? "JetBrains Mono" : "monospace"
    readonly property color green: Qt.tint("#4CAF50", AppTheme.withAlpha(AppTheme.colors.primary, 0.15))
    readonly property color orange: Qt.tint("#FF9800", AppTheme.withAlpha(AppTheme.colors.primary, 0.15))
    readonly property color targetColor: row.tone === "direct" ? green
                                       : row.tone === "reject" ? orange
                                       : row.tone === "invalid" ? AppTheme.colors.error : AppTheme.colors.tertiary
    readonly property bool roundTop: position === "start" || position === "startAndEnd"
    readonly property bool roundBottom: position === "end" || position === "startAndEnd"

    implicitWidth: 320
    implicitHeight: AppTheme.textStyle("bodyLarge").lineHeight + AppTheme.textStyle("bodyMedium").lineHeight + 12
    topLeftRadius: roundTop ? 16 : 0
    topRightRadius: roundTop ? 16 : 0
    bottomLeftRadius: roundBottom ? 16 : 0
    bottomRightRadius: roundBottom ? 16 : 0
    color: row.invalid ? AppTheme.colors.errorContainer
         : selected ? AppTheme.colors.secondaryContainer : AppTheme.surfaceLevel("card", AppTheme.revision)

    MouseArea {
        anchors.fill: parent
        onClicked: if (item.selecting) item.select(); else item.edit()
    }
    Column {
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: right.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        Text {
            objectName: "ruleName"
            width: parent.width
            text: item.row.name || ""
            elide: Text.ElideRight
            font.family: item.mono
            font.pixelSize: AppTheme.textStyle("bodyLarge").pixelSize
            color: AppTheme.colors.onSurface
        }
        Text {
            objectName: "rulePayload"
            width: parent.width
            text: item.row.payload || ""
            elide: Text.ElideRight
            opacity: 0.6
            font.family: item.mono
            font.pixelSize: AppTheme.textStyle("bodyMedium").pixelSize
            color: AppTheme.colors.onSurface
        }
    }
    Row {
        id: right
        anchors.right: check.left
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        width: Math.min(implicitWidth, item.width / 2)
        ViewIconButton {
            objectName: "ruleTip"
            visible: item.row.invalid === true
            anchors.verticalCenter: parent.verticalCenter
            iconName: "info_outline_rounded"
            iconSize: 18
            tooltip: AppLocalizations.tip
            onClicked: item.showTip(item.row.tip)
        }
        Text {
            objectName: "ruleTarget"
            visible: text.length > 0
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, item.width / 2 - (item.row.invalid ? 40 : 0))
            text: item.row.target || ""
            elide: Text.ElideRight
            font.family: item.mono
            font.pixelSize: AppTheme.textStyle("bodyMedium").pixelSize
            color: item.targetColor
        }
    }
    CommonCheckBox {
        id: check
        objectName: "check"
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        value: item.selected
        onChangedAction: function() { item.select() }
    }
    Rectangle {
        visible: !item.roundBottom && !item.row.invalid
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        height: 1
        color: AppTheme.colors.outlineVariant
    }
}
