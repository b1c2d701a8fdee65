import QtQuick
import QtTest
import ZelkVarnel.Sheets
import "qrc:/widgets/sheets"

// The palette and the open container in a real X window, with xdotool input.
Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 600
    height: 460

    property var results: []
    QtObject { id: chosen; property color value: Hct.toColor(0, 0, 63) }

    Palette { id: palette; width: 300; controller: chosen }

    OpenContainer {
        id: tile
        x: 320
        y: 300
        width: 260
        height: 60
        closedBuilder: Rectangle { color: "steelblue" }
        openBuilder: Item { objectName: "detail"; property var closeContainer: null }
        onClosed: function(result) { root.results = root.results.concat([result === undefined ? "none" : result]) }
    }

    TestCase {
        name: "RealPickers"
        when: windowShown

        function test_toneTileByHand() {
            var seventy = findChild(palette, "tone70");
            verify(!findChild(seventy, "ring").visible);
            verify(realInput.click(seventy, 19, 19));
            tryCompare(palette, "tone", 70, root.patience);
            verify(findChild(seventy, "ring").visible);
            compare(Math.round(Hct.fromColor(chosen.value).tone), 70);
        }

        function test_openContainerByHand() {
            verify(realInput.click(tile, 130, 30));
            tryVerify(function() { return tile.route !== null && tile.route.completed }, root.patience);
            verify(realInput.key("Escape"));
            tryCompare(root, "results", ["none"], root.patience);
            verify(realInput.click(tile, 130, 30));
            tryVerify(function() { return tile.route !== null && tile.route.completed }, root.patience);
            findChild(tile.route, "detail").closeContainer("saved");
            tryCompare(root, "results", ["none", "saved"], root.patience);
        }
    }
}
