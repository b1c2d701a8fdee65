import QtQuick
import QtTest
import ZelkVarnel.Sheets
import "qrc:/widgets/sheets"

Item {
    id: root
    width: 400
    height: 700

    QtObject { id: chosen; property color value: Hct.toColor(0, 0, 63) }
    Component { id: paletteComponent; Palette { width: 300; controller: chosen } }

    TestCase {
        name: "Palette"
        when: windowShown

        function test_layoutAndToneSelection() {
            var p = createTemporaryObject(paletteComponent, root);
            // 268 wide inside the 16 insets.
            compare(p.innerWidth, 268);
            compare(p.toneColumns, 6);
            compare(p.toneSide, 38);
            compare(findChild(p, "tone0").width, 38);
            compare(findChild(p, "tone60").y, 38 + 8);
            compare(p.previewColumns, 3);
            compare(p.previewWidth, 84);
            // A start tone of 63 selects no tile.
            fuzzyCompare(p.tone, 63, 0.6);
            for (var t = 0; t <= 100; t += 10) verify(!findChild(findChild(p, "tone" + t), "ring").visible, "tone " + t);
            var seventy = findChild(p, "tone70");
            mouseClick(seventy);
            compare(p.tone, 70);
            verify(findChild(seventy, "ring").visible);
            compare(Hct.fromColor(chosen.value).tone.toFixed(0), "70");
            // The preview follows the chosen colour.
            var preview = findChild(p, "schemePreview");
            var before = String(preview.tiles[0].fill);
            findChild(p, "hueSlider").value = 120;
            findChild(p, "hueSlider").moved();
            verify(String(preview.tiles[0].fill) !== before);
            // Labels: white up to 50, black above.
            compare(String(findChild(findChild(p, "tone0"), "toneLabel").color), "#ffffff");
            compare(String(findChild(findChild(p, "tone50"), "toneLabel").color), "#ffffff");
            compare(String(findChild(findChild(p, "tone100"), "toneLabel").color), "#000000");
        }

        function test_hueWrapsAndInputIsClamped() {
            compare(String(Hct.toColor(360, 40, 50)), String(Hct.toColor(0, 40, 50)));
            var stops = Hct.hueStops();
            compare(stops.length, 37);
            compare(String(stops[0]), String(stops[36]));
            compare(Hct.chromaStops(120).length, 50);
            compare(String(Hct.toColor(-30, 40, 50)), String(Hct.toColor(330, 40, 50)));
            compare(String(Hct.toColor(NaN, NaN, NaN)), "#000000");
            compare(String(Hct.toColor(10, -5, 200)), "#ffffff");
            compare(String(Hct.toColor(10, 1e9, 0)), "#000000");
        }

        function test_strongStartChromaPinsTheSlider() {
            chosen.value = "#ff0000";
            var p = createTemporaryObject(paletteComponent, root);
            verify(p.chroma > 10);
            var slider = findChild(p, "chromaSlider");
            compare(slider.value, 10);
            compare(slider.position, 1);
            // Tiles keep the real chroma.
            verify(Hct.fromColor(Hct.toColor(p.hue, p.chroma, 50)).chroma > 10);
            chosen.value = Hct.toColor(0, 0, 63);
        }
    }
}
