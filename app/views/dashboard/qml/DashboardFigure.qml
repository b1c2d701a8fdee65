import QtQuick
import ZelkVarnel.Theme

// A figure: the value, emphasised, then a blank and its unit in the muted colour; clipped.
Row {
    id: fig
    property string value: ""
    property string unit: ""
    property real valueSize: 28
    property real unitSize: 13
    readonly property string text: value + " " + unit
    spacing: 4
    clip: true
    Text {
        text: fig.value
        font.pixelSize: fig.valueSize
        font.weight: Font.Bold
        font.letterSpacing: -0.02 * fig.valueSize
        color: AppTheme.colors.onSurface
        anchors.baseline: unitText.baseline
    }
    Text {
        id: unitText
        text: fig.unit
        font.pixelSize: fig.unitSize
        font.weight: Font.DemiBold
        color: AppTheme.colors.onSurfaceVariant
        anchors.bottom: parent.bottom
        anchors.bottomMargin: fig.valueSize * 0.18
    }
    height: valueSize * 1.2
}
