import QtQuick
import ZelkVarnel.Theme

// A small circular progress mark: an arc of the primary colour turning while `running`.
Item {
    id: spinner
    property bool running: true
    property real size: 24
    property real lineWidth: 3
    implicitWidth: size
    implicitHeight: size
    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            var ctx = getContext("2d");
            ctx.reset();
            ctx.lineWidth = spinner.lineWidth;
            ctx.lineCap = "round";
            ctx.strokeStyle = AppTheme.colors.primary;
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, (Math.min(width, height) - spinner.lineWidth) / 2, 0, Math.PI * 1.5);
            ctx.stroke();
        }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 1000; loops: Animation.Infinite
            running: spinner.running && spinner.visible && !AppTheme.animationsDisabled
        }
    }
}
