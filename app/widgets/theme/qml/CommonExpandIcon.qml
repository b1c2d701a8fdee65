import QtQuick
import ZelkVarnel.Theme
import "motion.js" as Motion

// The expand-more chevron, half a turn when expanded; created expanded it starts turned.
Canvas {
    id: root
    property bool expanded: false
    property color color: AppTheme.colors.onSurfaceVariant
    property real size: 24
    property real controller: expanded ? 1 : 0
    readonly property real turns: 0.5 * Motion.standard(controller)
    implicitWidth: size
    implicitHeight: size
    rotation: turns * 360
    property bool _ready: false
    Component.onCompleted: _ready = true
    onExpandedChanged: {
        if (!_ready) return;
        anim.stop();
        anim.to = expanded ? 1 : 0;
        anim.duration = 200 * Math.abs(anim.to - controller);
        anim.start();
    }
    NumberAnimation { id: anim; target: root; property: "controller" }
    onColorChanged: requestPaint()
    onPaint: {
        var ctx = getContext("2d");
        ctx.reset();
        var k = width / 24;
        ctx.fillStyle = root.color;
        ctx.beginPath();
        ctx.moveTo(7.41 * k, 8.59 * k);
        ctx.lineTo(12 * k, 13.17 * k);
        ctx.lineTo(16.59 * k, 8.59 * k);
        ctx.lineTo(18 * k, 10 * k);
        ctx.lineTo(12 * k, 16 * k);
        ctx.lineTo(6 * k, 10 * k);
        ctx.closePath();
        ctx.fill();
    }
}
