import QtQuick
import QtTest
import ZelkVarnel.Sheets as S

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 400

    S.Grid {
        id: swatch
        width: 100
        crossAxisCount: 2
        S.GridItem { crossAxisCellCount: 1; mainAxisCellCount: 2; Rectangle { color: "red" } }
        S.GridItem { crossAxisCellCount: 1; mainAxisCellCount: 1; Rectangle { color: "green" } }
        S.GridItem { crossAxisCellCount: 1; mainAxisCellCount: 1; Rectangle { color: "blue" } }
    }
    S.Grid {
        id: natural
        x: 200
        width: 100
        crossAxisCount: 2
        S.GridItem { crossAxisCellCount: 9; Item { implicitHeight: 30 } }
        Item { implicitHeight: 12 }
    }
    S.Grid {
        id: clipped
        y: 300
        width: 60
        height: 10
        crossAxisCount: 3
        S.GridItem { mainAxisCellCount: 1; Item {} }
    }
    S.Grid { id: empty; y: 350; width: 80 }

    TestCase {
        name: "Grid"
        when: windowShown

        function geometry(item) { return [item.x, item.y, item.width, item.height]; }

        function test_swatch() {
            swatch.forceLayout();
            var kids = swatch.children;
            compare(geometry(kids[0]), [0, 0, 50, 100]);
            compare(geometry(kids[1]), [50, 0, 50, 50]);
            compare(geometry(kids[2]), [50, 50, 50, 50]);
            compare(kids[0].children[0].height, 100);
            compare(swatch.height, 100);
            verify(!swatch.hasOverflow);
            compare(swatch.parentDataText(0), "crossAxisCellCount=1; mainAxisCellCount=2;");
        }

        function test_resizeAndOwnHeight() {
            var kids = natural.children;
            natural.forceLayout();
            compare(geometry(kids[0]), [0, 0, 100, 30]);
            compare(geometry(kids[1]), [0, 30, 50, 12]);
            compare(natural.height, 42);
            kids[0].children[0].implicitHeight = 40;
            tryCompare(natural, "height", 52, root.patience);
            natural.width = 60;
            tryCompare(kids[1], "width", 30, root.patience);
            natural.width = -10;
            natural.forceLayout();
            compare(kids[0].width, 0);
        }

        function test_overflowClips() {
            clipped.forceLayout();
            compare(clipped.children[0].height, 20);
            compare(clipped.implicitHeight, 20);
            compare(clipped.height, 10);
            verify(clipped.hasOverflow);
            verify(clipped.clip);
            clipped.height = 20;
            clipped.forceLayout();
            verify(!clipped.hasOverflow);
        }

        function test_empty() {
            empty.forceLayout();
            compare(empty.width, 80);
            compare(empty.height, 0);
        }
    }
}
