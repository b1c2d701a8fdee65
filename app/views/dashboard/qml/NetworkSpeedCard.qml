import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Widgets
import "qrc:/widgets"

// Both traffic directions in the one-column layout: two tiles, upload first.
DashboardCard {
    id: card
    objectName: "networkSpeedCard"
    semanticLabel: AppLocalizations.networkSpeed
    readonly property var t: { model.trafficRevision; return model.traffic() }
    Column {
        width: parent.width
        spacing: 12
        DashboardCardHeader { icon: "speed"; title: AppLocalizations.networkSpeed; mobile: card.mobile; textScale: card.textScale }
        Row {
            id: tiles
            width: parent.width
            spacing: 12
            Repeater {
                model: ["upload", "download"]
                Item {
                    id: tile
                    objectName: "speedTile:" + modelData
                    readonly property var d: card.t[modelData]
                    readonly property real chartHeight: Math.max(36, width / 1.06 - (68 * card.textScale + 18) - 12 + 2)
                    width: (tiles.width - 12) / 2
                    height: info.implicitHeight + chartHeight + 10 + 24
                    clip: true
                    Superellipse { anchors.fill: parent; radius: 22; color: AppTheme.surfaceLevel("block", AppTheme.revision) }
                    // Inset from the rounded corners, which a rectangular clip would not follow.
                    TrafficChart {
                        x: 14
                        width: parent.width - 28
                        height: tile.chartHeight
                        anchors.bottom: parent.bottom
                        anchors.bottomMargin: 12
                        values: tile.d.values
                        version: tile.d.version
                        capacity: tile.d.capacity
                        color: modelData === "upload"
                            ? Qt.tint(AppTheme.surfaceLevel("card", AppTheme.revision), AppTheme.withAlpha(AppTheme.colors.primary, 0.45)) : AppTheme.colors.primary
                    }
                    Column {
                        id: info
                        x: 14; y: 12
                        width: parent.width - 28
                        spacing: 4
                        Row {
                            spacing: 6
                            AppIcon { icon: modelData === "upload" ? "arrow_upward" : "arrow_downward"; size: 16
                                      color: modelData === "upload" ? AppTheme.colors.onSurfaceVariant : AppTheme.colors.primary }
                            Text { text: AppLocalizations[modelData]; font.pixelSize: 13; font.weight: Font.DemiBold; color: AppTheme.colors.onSurfaceVariant }
                        }
                        DashboardFigure { objectName: "speed"; width: parent.width; value: tile.d.value; unit: tile.d.unit; valueSize: 26; unitSize: 13 }
                        Text { objectName: "total"; text: tile.d.totalText; width: parent.width; elide: Text.ElideRight
                               font.pixelSize: 12; color: AppTheme.colors.onSurfaceVariant }
                    }
                }
            }
        }
    }
}
