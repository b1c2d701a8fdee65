import QtQuick
import ZelkVarnel.Theme

// One row of an override form: the title on the left (at most half the row beside a trailing
// control), the trailing control on the right, outlined in the error colour when invalid.
Superellipse {
    id: row
    property string title: ""
    property color titleColor: AppTheme.colors.onSurface
    property Component trailing: null
    property bool invalid: false
    property string position: "middle"
    signal pressed()
    readonly property bool roundTop: position === "start" || position === "startAndEnd"
    readonly property bool roundBottom: position === "end" || position === "startAndEnd"
    // The trailing control takes what the title leaves, its content aligned to the right.
    readonly property real trailingWidth: Math.max(0, width - 32 - titleText.width - 16)
    implicitWidth: 320
    implicitHeight: Math.max(56, titleText.implicitHeight + 24)
    topLeftRadius: roundTop ? 16 : 0
    topRightRadius: roundTop ? 16 : 0
    bottomLeftRadius: roundBottom ? 16 : 0
    bottomRightRadius: roundBottom ? 16 : 0
    color: AppTheme.surfaceLevel("card", AppTheme.revision)
    borderWidth: invalid ? 1 : 0
    borderColor: AppTheme.colors.error
    MouseArea { anchors.fill: parent; onClicked: row.pressed() }
    Text {
        id: titleText
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: row.trailing ? Math.min(implicitWidth, (row.width - 32 - 16) / 2) : row.width - 32
        text: row.title
        maximumLineCount: 2
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        font.pixelSize: 16
        color: row.titleColor
    }
    Loader {
        id: trail
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: row.trailingWidth
        sourceComponent: row.trailing
    }
    Rectangle {
        visible: !row.roundBottom && !row.invalid
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        height: 1
        color: AppTheme.colors.outlineVariant
    }
}
