import QtQuick
import ZelkVarnel.Theme

// The theme's line glyphs on a 24-unit grid: the back arrow (a chevron on macOS-like platforms is
// not this desktop's), the close cross and the search lens.
Canvas {
    id: root
    property string glyph: "back"
    property color color: AppTheme.colors.onSurfaceVariant
    property real size: 24
    implicitWidth: size
    implicitHeight: size
    onGlyphChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()

    readonly property var lines: glyph === "back"
        ? [[[5, 12], [19, 12]], [[11.5, 5.5], [5, 12], [11.5, 18.5]]]
        : glyph === "close" ? [[[6, 6], [18, 18]], [[18, 6], [6, 18]]]
        : [[[15.5, 15.5], [20, 20]]]

    onPaint: {
        var ctx = getContext("2d");
        ctx.reset();
        var k = width / 24;
        ctx.strokeStyle = root.color;
        ctx.lineWidth = 2 * k;
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        for (var i = 0; i < lines.length; ++i) {
            ctx.beginPath();
            ctx.moveTo(lines[i][0][0] * k, lines[i][0][1] * k);
            for (var j = 1; j < lines[i].length; ++j) ctx.lineTo(lines[i][j][0] * k, lines[i][j][1] * k);
            ctx.stroke();
        }
        if (glyph === "search") {
            ctx.beginPath();
            ctx.arc(10.5 * k, 10.5 * k, 6 * k, 0, 2 * Math.PI);
            ctx.stroke();
        }
    }
}
