import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"

// One segment of a connected group: the outer radius on the group's outer corners, the inner one
// between segments; a selected segment rounds every corner fully and fills with the primary
// colour. Mirrored layouts swap start and end.
T.AbstractButton {
    id: control
    property bool selected: false
    property bool first: false
    property bool last: false
    property real outerRadius: 26
    property real innerRadius: 12
    property color idleColor: AppTheme.surfaceLevel("block", AppTheme.revision)
    property string glyph: ""
    property bool horizontal: false
    property real t: selected ? 1 : 0
    Behavior on t { NumberAnimation { duration: AppTheme.motionDuration(240); easing.type: Easing.OutCubic } }
    readonly property bool rtl: LayoutMirroring.enabled
    readonly property real r0: (first ? outerRadius : innerRadius) * (1 - t) + outerRadius * t
    readonly property real r1: (last ? outerRadius : innerRadius) * (1 - t) + outerRadius * t
    readonly property color ink: selected ? AppTheme.colors.onPrimary : AppTheme.colors.onSurfaceVariant
    objectName: "mode:" + text
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: selected
    background: Superellipse {
        topLeftRadius: control.rtl ? control.r1 : control.r0
        bottomLeftRadius: control.rtl ? control.r1 : control.r0
        topRightRadius: control.rtl ? control.r0 : control.r1
        bottomRightRadius: control.rtl ? control.r0 : control.r1
        color: Qt.tint(control.idleColor, AppTheme.withAlpha(AppTheme.colors.primary, control.t))
    }
    contentItem: Item {
        Column {
            visible: !control.horizontal
            anchors.centerIn: parent
            spacing: 2
            AppIcon { icon: control.glyph; size: 18; color: control.ink; anchors.horizontalCenter: parent.horizontalCenter }
            Text { text: control.text; font.pixelSize: 13; font.weight: Font.DemiBold; color: control.ink
                   anchors.horizontalCenter: parent.horizontalCenter }
        }
        Row {
            visible: control.horizontal
            anchors.centerIn: parent
            spacing: 6
            AppIcon { icon: control.glyph; size: 18; color: control.ink; anchors.verticalCenter: parent.verticalCenter }
            Text { text: control.text; font.pixelSize: 15; font.weight: Font.DemiBold; color: control.ink
                   anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
