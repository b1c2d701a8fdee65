import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "motion.js" as Motion

// A single choice in one rounded track. Holds no state: the caller sets `value` from `changed`.
Item {
    id: root
    property var items: []
    property var value
    property var labelOf: function(item) { return String(item) }
    signal changed(var item)

    readonly property int count: items ? items.length : 0
    readonly property int selectedIndex: {
        for (var i = 0; i < count; ++i)
            if (items[i] === value) return i;
        return -1;
    }
    // -1 the start edge, +1 the end edge.
    readonly property real thumbAlignment: count <= 1 ? 0 : 2 * selectedIndex / (count - 1) - 1
    readonly property bool rightToLeft: LayoutMirroring.enabled
    property alias thumb: thumbItem

    visible: count > 0
    implicitHeight: count > 0 ? 40 : 0
    implicitWidth: count > 0 ? Math.max(segments.implicitWidth + 8, 80) : 0

    Superellipse {
        anchors.fill: parent
        radius: 1000
        color: AppTheme.dark ? AppTheme.colors.surfaceContainerHigh : AppTheme.colors.surfaceContainer
    }
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: 4
        clip: true
        Superellipse {
            id: thumbItem
            visible: root.selectedIndex >= 0
            width: root.count > 0 ? inner.width / root.count : 0
            height: inner.height
            radius: 1000
            color: AppTheme.colors.primary
            readonly property real position: (root.rightToLeft ? -root.thumbAlignment : root.thumbAlignment)
            x: (inner.width - width) * (position + 1) / 2
            Behavior on x {
                NumberAnimation {
                    duration: AppTheme.motionDuration(250)
                    easing.type: Easing.BezierSpline
                    easing.bezierCurve: [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]
                }
            }
        }
        Row {
            id: segments
            anchors.fill: parent
            Repeater {
                model: root.count
                T.Button {
                    id: segment
                    required property int index
                    readonly property bool selected: index === root.selectedIndex
                    width: inner.width / root.count
                    height: inner.height
                    implicitWidth: label.implicitWidth + 12
                    implicitHeight: 32
                    leftPadding: 6
                    rightPadding: 6
                    checkable: false
                    checked: selected
                    Accessible.checked: selected
                    contentItem: Text {
                        id: label
                        text: root.labelOf(root.items[segment.index])
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 15
                        font.weight: 600
                        color: segment.selected ? AppTheme.colors.onPrimary : AppTheme.colors.onSurfaceVariant
                    }
                    background: Item {}
                    onClicked: if (!selected) root.changed(root.items[index])
                }
            }
        }
    }
}
