import QtQuick
import QtQuick.Layouts
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Dashboard
import "qrc:/widgets"

// Whether four well-known sites answer through the proxy, and how fast.
DashboardCard {
    id: card
    objectName: "serviceStatusCard"
    semanticLabel: AppLocalizations.serviceStatus
    property ServiceStatusModel services: ServiceStatusModel { active: card.visible }
    readonly property var list: { services.revision; return services.services() }
    ColumnLayout {
        id: col
        width: parent.width
        // Natural height in the one-column layout; the card's height in the grid.
        Binding on height { value: col.parent.height; when: !card.mobile }
        spacing: 8
        DashboardCardHeader {
            icon: "verified_user"
            title: AppLocalizations.serviceStatus
            mobile: card.mobile
            textScale: card.textScale
            actions: [ DashboardIconButton { objectName: "delayTest"; glyph: "bolt"; tooltip: AppLocalizations.delayTest
                                             onClicked: card.services.refresh() } ]
        }
        Item { visible: !card.mobile; Layout.fillHeight: true; width: 1 }
        Grid {
            id: grid
            Layout.fillWidth: true
            columns: 2
            spacing: 8
            Repeater {
                model: card.list
                Item {
                    objectName: "service:" + modelData.label
                    width: (grid.width - 8) / 2
                    height: 40
                    Superellipse { anchors.fill: parent; radius: 14; color: AppTheme.surfaceLevel("block", AppTheme.revision) }
                    Rectangle {
                        id: icon
                        x: 10; anchors.verticalCenter: parent.verticalCenter
                        width: 22; height: 22; radius: 6
                        color: AppTheme.surfaceLevel("inset", AppTheme.revision)
                        Text { anchors.centerIn: parent; text: modelData.label.charAt(0); font.pixelSize: 12
                               font.weight: Font.Bold; color: AppTheme.colors.onSurfaceVariant }
                    }
                    Column {
                        anchors.left: icon.right
                        anchors.leftMargin: 8
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        Text { width: parent.width; text: modelData.label; elide: Text.ElideRight; font.pixelSize: 12
                               font.weight: Font.DemiBold; color: AppTheme.colors.onSurface }
                        Row {
                            spacing: 4
                            Rectangle {
                                width: 6; height: 6; radius: 3; anchors.verticalCenter: parent.verticalCenter
                                color: modelData.refreshing ? AppTheme.colors.primary
                                     : modelData.delay === undefined || modelData.delay === null ? AppTheme.colors.outline
                                     : AppTheme.delayColor(modelData.delay < 1 ? -1 : modelData.delay, AppTheme.revision)
                            }
                            Text { objectName: "serviceText"; text: modelData.text; font.pixelSize: 11; color: AppTheme.colors.onSurfaceVariant }
                        }
                    }
                }
            }
        }
    }
}
