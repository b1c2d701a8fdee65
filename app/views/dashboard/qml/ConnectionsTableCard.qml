import QtQuick
import QtQuick.Layouts
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Dashboard
import "qrc:/widgets"

// The connections and requests at a glance: in the compact form two counts that open Activity,
// in the full form a switch between the two lists above a table of their newest rows.
DashboardCard {
    id: card
    property bool compact: false
    objectName: compact ? "connectionStatsCard" : "connectionsTableCard"
    semanticLabel: AppLocalizations.connections
    tappable: compact
    onTapped: model.openPage("activity")
    property ConnectionsCardModel table: ConnectionsCardModel { active: card.visible }
    readonly property var list: { table.revision; return card.compact ? [] : table.rows() }
    readonly property var weights: [18, 32, 24, 13, 13]
    function widthOf(i, w) { return w * weights[i] / 100 }
    // The byte counts stand at the right of their columns, so the two headers keep apart.
    function alignOf(i) { return i >= 3 ? Text.AlignRight : Text.AlignLeft }

    Row {
        visible: card.compact
        width: parent.width
        height: !card.compact ? 0 : card.mobile ? 64 : parent.height
        Repeater {
            model: ["connections", "requests"]
            Column {
                width: parent.width / 2
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text { text: AppLocalizations[modelData]; font.pixelSize: 12; color: AppTheme.colors.onSurfaceVariant }
                Text { objectName: "count:" + modelData; text: modelData === "connections" ? card.table.connectionsCount : card.table.requestsCount
                       font.pixelSize: 22; font.weight: Font.DemiBold; font.letterSpacing: -0.44; color: AppTheme.colors.onSurface }
            }
        }
    }
    ColumnLayout {
        visible: !card.compact
        width: parent.width
        height: card.compact ? 0 : parent.height
        spacing: 8
        Row {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: ["connections", "requests"]
                Rectangle {
                    readonly property bool on: card.table.showingRequests === (modelData === "requests")
                    objectName: "listButton:" + modelData
                    width: (parent.width - 8) / 2
                    height: 36
                    radius: 18
                    color: on ? AppTheme.colors.primary : AppTheme.surfaceLevel("block", AppTheme.revision)
                    Text {
                        anchors.centerIn: parent
                        width: parent.width - 24
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        text: (modelData === "connections" ? card.table.connectionsCount : card.table.requestsCount) + " " + AppLocalizations[modelData]
                        font.pixelSize: 13; font.weight: Font.DemiBold
                        color: parent.on ? AppTheme.colors.onPrimary : AppTheme.colors.onSurfaceVariant
                    }
                    MouseArea { anchors.fill: parent; onClicked: card.table.showingRequests = modelData === "requests" }
                }
            }
        }
        Rectangle {
            id: head
            Layout.fillWidth: true
            height: 32
            radius: 12
            color: AppTheme.surfaceLevel("block", AppTheme.revision)
            Row {
                x: 8
                width: parent.width - 16
                height: parent.height
                Repeater {
                    model: ["source", "destination", "currentProxy", "download", "upload"]
                    Text { width: card.widthOf(index, head.width - 16); anchors.verticalCenter: parent.verticalCenter
                           horizontalAlignment: card.alignOf(index); leftPadding: index >= 3 ? 8 : 0; rightPadding: index < 3 ? 8 : 0
                           text: AppLocalizations[modelData]; elide: Text.ElideRight; font.pixelSize: 12; font.weight: Font.DemiBold
                           color: AppTheme.colors.onSurfaceVariant }
                }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Text { visible: card.list.length === 0; anchors.centerIn: parent
                   text: AppLocalizations.nullTip(AppLocalizations[card.table.showingRequests ? "requests" : "connections"])
                   font.pixelSize: 13; color: AppTheme.colors.onSurfaceVariant }
            ListView {
                anchors.fill: parent
                clip: true
                model: card.list
                delegate: Row {
                    x: 8
                    width: head.width - 16
                    height: 38
                    readonly property var cells: [modelData.source, modelData.destination, modelData.proxy, modelData.download, modelData.upload]
                    Repeater {
                        model: parent.cells
                        Text { width: card.widthOf(index, head.width - 16); anchors.verticalCenter: parent.verticalCenter
                               horizontalAlignment: card.alignOf(index); leftPadding: index >= 3 ? 8 : 0; rightPadding: index < 3 ? 8 : 0
                               text: modelData; elide: Text.ElideRight; font.pixelSize: 12
                               color: index >= 3 ? AppTheme.colors.onSurfaceVariant : AppTheme.colors.onSurface }
                    }
                }
            }
        }
    }
}
