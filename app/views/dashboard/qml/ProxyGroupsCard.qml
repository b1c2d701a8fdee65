import QtQuick
import QtQuick.Layouts
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The proxy groups with the proxy selected in each and its delay; a tap opens Proxies on that
// group. `summary` is the grid's count-only form.
DashboardCard {
    id: card
    property bool summary: false
    objectName: summary ? "proxyGroupsSummaryCard" : "proxyGroupsCard"
    semanticLabel: AppLocalizations.proxyGroup
    tappable: summary
    onTapped: model.openPage("proxies")
    readonly property var list: { model.revision; return model.groups() }
    ColumnLayout {
        id: col
        width: parent.width
        // Natural height in the one-column layout; the card's height in the grid.
        Binding on height { value: col.parent.height; when: !card.mobile }
        spacing: 10
        DashboardCardHeader {
            icon: "layers"
            title: AppLocalizations.proxyGroup
            mobile: card.mobile
            textScale: card.textScale
            chevron: true
            badges: [ DashboardChip { visible: !card.summary; label: String(card.list.length) } ]
        }
        Text { visible: card.summary; objectName: "groupCount"; text: String(card.list.length)
               font.pixelSize: 28; font.weight: Font.Bold; color: AppTheme.colors.onSurface }
        ListView {
            id: groups
            visible: !card.summary
            Layout.fillWidth: true
            Layout.fillHeight: !card.mobile
            Layout.preferredHeight: card.mobile ? contentHeight : 0
            interactive: !card.mobile
            clip: !card.mobile
            spacing: 8
            model: card.summary ? [] : card.list
            delegate: Item {
                objectName: "group:" + modelData.name
                width: groups.width
                height: 60
                Superellipse { anchors.fill: parent; radius: 18; color: AppTheme.surfaceLevel("block", AppTheme.revision) }
                MouseArea { anchors.fill: parent; onClicked: card.model.openGroup(modelData.name) }
                Rectangle {
                    id: square
                    x: 10; anchors.verticalCenter: parent.verticalCenter
                    width: 40; height: 40; radius: 12
                    color: AppTheme.surfaceLevel("inset", AppTheme.revision)
                    Text { anchors.centerIn: parent; text: modelData.initial; font.pixelSize: 16; font.weight: Font.DemiBold
                           color: AppTheme.colors.onSurface }
                }
                Column {
                    anchors.left: square.right
                    anchors.leftMargin: 12
                    anchors.right: delay.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    Text { width: parent.width; text: modelData.name; elide: Text.ElideRight; font.pixelSize: 12
                           color: AppTheme.colors.onSurfaceVariant }
                    Text { width: parent.width; text: modelData.selected; elide: Text.ElideRight; font.pixelSize: 15
                           font.weight: Font.DemiBold; color: AppTheme.colors.onSurface }
                }
                Text {
                    id: delay
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.delayText
                    visible: text.length > 0
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: modelData.delay !== undefined && modelData.delay !== null ? AppTheme.delayColor(modelData.delay, AppTheme.revision) : "transparent"
                }
            }
        }
    }
}
