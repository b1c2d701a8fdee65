import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// A slider of the palette: a fully rounded gradient track 24 high, a tall narrow thumb of 6 × 48.
T.Slider {
    id: slider
    property var stops: []
    property color thumbColor: "white"
    padding: 0
    implicitWidth: 268
    implicitHeight: 48
    onStopsChanged: track.requestPaint()

    background: Canvas {
        id: track
        y: (slider.height - 24) / 2
        width: slider.width
        height: 24
        onWidthChanged: requestPaint()
        onPaint: {
            var ctx = getContext("2d");
            ctx.reset();
            var r = height / 2;
            function pill(x, y, w, h) {
                var rr = Math.min(r, h / 2, w / 2);
                ctx.beginPath();
                ctx.roundedRect(x, y, w, h, rr, rr);
            }
            if (width <= 0 || slider.stops.length === 0) return;
            var g = ctx.createLinearGradient(0, 0, width, 0);
            var n = slider.stops.length;
            for (var i = 0; i < n; i++) g.addColorStop(n === 1 ? 0 : i / (n - 1), slider.stops[i]);
            pill(0, 0, width, height);
            ctx.fillStyle = g;
            ctx.fill();
            pill(1.5, 1.5, width - 3, height - 3);
            ctx.lineWidth = 1;
            ctx.strokeStyle = Qt.rgba(1, 1, 1, 0.35);
            ctx.stroke();
            ctx.beginPath();
            ctx.moveTo(12, height - 2);
            ctx.lineTo(width - 12, height - 2);
            ctx.strokeStyle = Qt.rgba(0, 0, 0, 0.12);
            ctx.stroke();
        }
    }
    handle: Rectangle {
        objectName: "thumb"
        x: slider.visualPosition * (slider.width - width)
        y: (slider.height - height) / 2
        width: 6
        height: 48
        radius: 3
        color: slider.thumbColor
        border.color: AppTheme.withAlpha("black", 0.2)
    }
}
