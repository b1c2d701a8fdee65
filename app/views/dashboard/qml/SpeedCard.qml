import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Widgets
import "qrc:/widgets"

// One traffic direction in the grid: the current speed, the peak of the ring and the total, over
// the ring's chart.
DashboardCard {
    id: card
    property string direction: "upload"
    objectName: "speedCard:" + direction
    semanticLabel: AppLocalizations[direction]
    readonly property var t: { model.trafficRevision; return model.traffic()[direction] }
    readonly property color chartColor: direction === "upload"
        ? Qt.tint(AppTheme.surfaceLevel("card", AppTheme.revision), AppTheme.withAlpha(AppTheme.colors.primary, 0.45)) : AppTheme.colors.primary
    // Inside the padding: the chart's base line then stays clear of the rounded corners.
    TrafficChart {
        width: parent.width
        height: card.density === "compact" ? 62 : 88
        y: card.height - 2 * card.paddingV - height
        values: card.t.values
        version: card.t.version
        capacity: card.t.capacity
        color: card.chartColor
    }
    Column {
        width: parent.width
        spacing: 4
        Item {
            width: parent.width
            height: 24 * card.textScale
            AppIcon { id: arrow; icon: card.direction === "upload" ? "arrow_upward" : "arrow_downward"; size: 18
                      color: card.direction === "upload" ? AppTheme.colors.onSurfaceVariant : AppTheme.colors.primary
                      anchors.verticalCenter: parent.verticalCenter }
            Text { id: label; anchors.left: arrow.right; anchors.leftMargin: 8; anchors.verticalCenter: parent.verticalCenter
                   text: AppLocalizations[card.direction]; font.pixelSize: 13; font.weight: Font.DemiBold; color: AppTheme.colors.onSurfaceVariant }
            Text { objectName: "peak"; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                   width: Math.min(implicitWidth, parent.width - label.x - label.width - 8); elide: Text.ElideRight
                   text: card.t.peakText; font.pixelSize: 12; color: AppTheme.colors.onSurfaceVariant }
        }
        DashboardFigure {
            objectName: "speed"
            width: parent.width
            value: card.t.value
            unit: card.t.unit
            valueSize: card.density === "compact" ? 34 : 44
            unitSize: 15
        }
        Text { objectName: "total"; text: card.t.totalText; font.pixelSize: 12; color: AppTheme.colors.onSurfaceVariant
               width: parent.width; elide: Text.ElideRight }
    }
}
