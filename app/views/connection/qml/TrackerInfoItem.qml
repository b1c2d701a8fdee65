import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// One connection: its address, when it started and its traffic, its chain as chips that add a
// keyword, and the block button on the connections page.
Item {
    id: row
    property var info: ({})
    property bool blockable: false
    signal keyword(string k)
    signal block()
    signal opened()
    objectName: "trackerItem:" + (info.id || "")
    implicitHeight: column.implicitHeight + 20
    MouseArea { anchors.fill: parent; onClicked: row.opened() }
    Column {
        id: column
        x: 16
        y: 10
        width: row.width - 32 - (row.blockable ? 40 : 0)
        spacing: 4
        Text { width: parent.width; text: row.info.title || ""; elide: Text.ElideRight; font.pixelSize: 15
               color: AppTheme.colors.onSurface }
        Text { width: parent.width; text: row.info.subtitle || ""; elide: Text.ElideRight; font.pixelSize: 12
               color: AppTheme.colors.onSurfaceVariant }
        Flow {
            width: parent.width
            visible: (row.info.chains || []).length > 0
            spacing: 6
            Repeater {
                model: row.info.chains || []
                Rectangle {
                    objectName: "chain:" + modelData
                    height: 24
                    width: chip.implicitWidth + 16
                    radius: 8
                    color: AppTheme.surfaceLevel("block", AppTheme.revision)
                    Text { id: chip; anchors.centerIn: parent; text: modelData; font.pixelSize: 12; color: AppTheme.colors.onSurfaceVariant }
                    MouseArea { anchors.fill: parent; onClicked: row.keyword(modelData) }
                }
            }
        }
    }
    TrackerIconButton {
        objectName: "blockConnection"
        visible: row.blockable
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        glyph: "block"
        iconSize: 20
        tooltip: AppLocalizations.blockConnection
        onClicked: row.block()
    }
    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 0.5; color: AppTheme.colors.outlineVariant }
}
