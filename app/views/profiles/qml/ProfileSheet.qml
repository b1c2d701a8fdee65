import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/views/common"

// The page's own sheet: along the trailing edge on a wide page, over the whole page on a narrow
// one; a tap outside or back closes it.
Item {
    id: sheet
    property string title: ""
    property bool narrow: false
    property list<Item> actions
    default property alias content: body.data
    signal closeRequested()
    anchors.fill: parent
    z: 10

    Rectangle {
        anchors.fill: parent
        color: AppTheme.withAlpha("black", 0.32)
        visible: !sheet.narrow
        MouseArea { objectName: "sheetOutside"; anchors.fill: parent; onClicked: sheet.closeRequested() }
    }
    Rectangle {
        id: panel
        objectName: "sheetPanel"
        width: sheet.narrow ? sheet.width : Math.min(360, sheet.width)
        height: sheet.height
        anchors.right: parent.right
        color: AppTheme.colors.surfaceContainerLow
        MouseArea { anchors.fill: parent }  // taps inside stay inside
        Item {
            id: header
            width: parent.width
            height: 56
            ViewIconButton {
                objectName: "sheetClose"
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                onClicked: sheet.closeRequested()
            }
            Text {
                anchors.left: parent.left
                anchors.leftMargin: 56
                anchors.right: actionRow.left
                anchors.verticalCenter: parent.verticalCenter
                text: sheet.title
                color: AppTheme.colors.onSurface
                font.pixelSize: 20
                elide: Text.ElideRight
            }
            Row {
                id: actionRow
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                children: sheet.actions
            }
        }
        Item {
            id: body
            anchors.top: header.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
        }
    }
}
