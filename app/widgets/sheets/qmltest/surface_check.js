// Checks a RowSurface (80x54 at 10,2 in a 100x60 box on white, red, top radius 16, bottom 4): filled
// inside, cut at the round corners, following its colour and radii. Shared by the offscreen and
// the real-window runs, which draw it in different ways.
function check(test, box, surface) {
    function at(x, y) { return test.grabImage(box).pixel(x, y) }
    function near(px, want) {
        return Math.abs(px.r - want.r) < 0.02 && Math.abs(px.g - want.g) < 0.02 && Math.abs(px.b - want.b) < 0.02
    }
    var red = Qt.rgba(1, 0, 0, 1), blue = Qt.rgba(0, 0, 1, 1);
    test.waitForRendering(box);
    var inside = [[50, 29], [11, 29], [88, 29], [50, 3], [50, 54], [14, 52]];
    for (var i = 0; i < inside.length; ++i)
        test.verify(near(at(inside[i][0], inside[i][1]), red), "inside " + inside[i] + ": " + at(inside[i][0], inside[i][1]));
    // Outside the box and in the round top corners the white window shows.
    var outside = [[5, 29], [95, 29], [50, 0], [50, 57], [11, 3], [88, 3]];
    for (var j = 0; j < outside.length; ++j)
        test.verify(at(outside[j][0], outside[j][1]).g > 0.95, "outside " + outside[j] + ": " + at(outside[j][0], outside[j][1]));
    surface.color = "#0000ff";
    surface.topRadius = 0;
    test.waitForRendering(box);
    test.verify(near(at(50, 29), blue), "recoloured: " + at(50, 29));
    test.verify(near(at(11, 3), blue), "square corner: " + at(11, 3));
    surface.color = "transparent";
    test.waitForRendering(box);
    test.verify(at(50, 29).g > 0.95, "cleared: " + at(50, 29));
}
