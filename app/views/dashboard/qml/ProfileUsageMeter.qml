import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.Dashboard
import ZelkVarnel.L10n

// The subscription usage: the percentage (with "used" while it fits) and used / total above a
// wavy bar in the warning colour from 90 %.
Column {
    id: meter
    property real fraction: 0
    property string percent: ""
    property string usageText: ""
    objectName: "usageMeter"
    spacing: 6
    Item {
        width: parent.width
        height: pct.implicitHeight
        TextMetrics { id: used; text: " " + AppLocalizations.usedShort; font.pixelSize: 13 }
        readonly property bool wordFits: pct.implicitWidth + used.advanceWidth + 8 + figures.implicitWidth <= width
        Text { id: pct; objectName: "percent"; text: meter.percent; font.pixelSize: 16; font.weight: Font.Bold; color: AppTheme.colors.onSurface }
        Text { visible: parent.wordFits; anchors.left: pct.right; anchors.baseline: pct.baseline; text: used.text
               font.pixelSize: 13; font.weight: Font.DemiBold; color: AppTheme.colors.onSurfaceVariant }
        Text { id: figures; anchors.right: parent.right; anchors.baseline: pct.baseline; text: meter.usageText
               width: Math.min(implicitWidth, parent.width - pct.implicitWidth - 8); elide: Text.ElideRight
               horizontalAlignment: Text.AlignRight; font.pixelSize: 13; color: AppTheme.colors.onSurfaceVariant }
    }
    WavyProgress {
        width: parent.width
        height: 12
        fraction: meter.fraction
        activeColor: meter.fraction >= 0.9 ? AppTheme.toneColor("warning", AppTheme.revision) : AppTheme.colors.primary
        trackColor: AppTheme.surfaceLevel("inset", AppTheme.revision)
    }
}
