import QtQuick
import ZelkVarnel.Theme

// A circular loading indicator: a quarter arc turning once a second (still while animations are
// off).
Item {
    id: root
    property color color: AppTheme.colors.primary
    property real lineWidth: 4
    implicitWidth: 48
    implicitHeight: 48
    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            var ctx = getContext("2d");
            ctx.reset();
            ctx.strokeStyle = root.color;
            ctx.lineWidth = root.lineWidth;
            ctx.lineCap = "round";
            var r = Math.min(width, height) / 2 - root.lineWidth;
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5);
            ctx.stroke();
        }
        RotationAnimation on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: root.visible && AppTheme.motionDuration(1000) > 0
        }
    }
}
