import QtQuick
import ZelkVarnel.Widgets

// The scrollbar of the logs and requests views, with a hint pill beside the thumb that shows the
// position's label while the user drags, gone 500 ms after the drag's scroll ends.
Item {
    id: root
    required property Flickable controller
    // From a scroll fraction (0 to 1) to a text; null for no pill.
    property var labelBuilder: null
    property real bottomInset: 0
    property bool _visible: false
    clip: true

    CommonScrollBar {
        id: bar
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        flickable: root.controller
    }
    Connections {
        target: root.controller
        function onDraggingChanged() {
            if (root.controller.dragging) {
                hide.stop();
                root._visible = true;
            }
        }
        function onMovementEnded() { root._scheduleHide(); }
    }
    function _scheduleHide() {
        hide.stop();
        if (_visible) hide.start();
    }
    KitTimer {
        id: hide
        interval: 500
        onTriggered: root._visible = false
    }

    readonly property real _range: controller.contentHeight - controller.height
    readonly property real _fraction: _range > 0 ? Math.max(0, Math.min(1, (controller.contentY - controller.originY) / _range)) : 0
    readonly property string _label: labelBuilder && _range > 0 ? labelBuilder(_fraction) : ""

    // The thumb's centre, never shorter than 48; for a reversed list the pill sits at the bottom
    // at scroll offset 0.
    function _thumbCenter(H) {
        const f = controller.verticalLayoutDirection === ListView.BottomToTop ? 1 - _fraction : _fraction;
        const content = controller.contentHeight;
        const thumbFraction = content > 0 ? Math.max(0, Math.min(1, controller.height / content)) : 1;
        const thumb = Math.max(0, Math.min(H, Math.max(thumbFraction * H, 48)));
        return (1 - f) * (H - thumb) + thumb / 2;
    }

    Rectangle {
        id: pill
        objectName: "scrollbarHintPill"
        visible: root._visible && root._label !== ""
        readonly property real available: Math.max(0, root.height - root.bottomInset - 8)
        readonly property real half: height / 2
        x: root.width - 12 - width
        y: Math.min(Math.max(root._thumbCenter(root.height), half), Math.max(half, available - half)) - half
        radius: 8
        color: (Widgets.dark ? Widgets.darkScheme : Widgets.lightScheme).surfaceContainerHighest
        border.width: 1
        border.color: (Widgets.dark ? Widgets.darkScheme : Widgets.lightScheme).outlineVariant
        implicitWidth: text.implicitWidth + 16
        implicitHeight: text.implicitHeight + 8
        Text {
            id: text
            anchors.centerIn: parent
            text: root._label
            font.pixelSize: 12 * Widgets.textScale
            font.weight: Font.Medium
            color: (Widgets.dark ? Widgets.darkScheme : Widgets.lightScheme).onSurfaceVariant
        }
    }
}
