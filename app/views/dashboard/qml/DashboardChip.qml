import QtQuick
import ZelkVarnel.Theme

// A pill of the card kit: idle in the block colour, ok and warn in the success and warning
// containers; an optional dot before the label.
Rectangle {
    id: chip
    property string label: ""
    property string tone: "idle"
    property bool dot: false
    property bool large: false
    readonly property color ink: tone === "ok" ? AppTheme.toneColor("success", AppTheme.revision)
                               : tone === "warn" ? AppTheme.toneColor("warning", AppTheme.revision) : AppTheme.colors.onSurfaceVariant
    objectName: "chip:" + label
    implicitHeight: large ? 28 : 24
    implicitWidth: row.implicitWidth + 2 * (large ? 12 : 10)
    radius: height / 2
    color: tone === "ok" ? AppTheme.withAlpha(AppTheme.toneColor("success", AppTheme.revision), AppTheme.glassDark ? 0.24 : 0.16)
         : tone === "warn" ? AppTheme.withAlpha(AppTheme.toneColor("warning", AppTheme.revision), AppTheme.glassDark ? 0.24 : 0.18)
         : AppTheme.surfaceLevel("block", AppTheme.revision)
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle { visible: chip.dot; width: 6; height: 6; radius: 3; color: chip.ink; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "chipText"
            text: chip.label
            color: chip.ink
            font.pixelSize: 12
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
