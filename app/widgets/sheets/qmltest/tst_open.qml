import QtQuick
import QtTest
import "qrc:/widgets/theme/scopes.js" as Scopes
import "qrc:/widgets/sheets"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 600

    property var results: []

    Flickable {
        id: list
        anchors.fill: parent
        contentHeight: 2000
        OpenContainer {
            id: tile
            y: 300
            width: 400
            height: 60
            closedBuilder: Rectangle { color: "steelblue" }
            openBuilder: Item {
                objectName: "detail"
                property var closeContainer: null
                function back() { Scopes.find(this, "PageRoute").maybePop(undefined) }
            }
            onClosed: function(result) { root.results = root.results.concat([result === undefined ? "none" : result]) }
        }
    }

    Component {
        id: passingTile
        OpenContainer {
            width: 200
            height: 40
            closedBuilder: Rectangle { color: "tan" }
            openBuilder: Item { property var closeContainer: null }
        }
    }

    TestCase {
        name: "OpenContainer"
        when: windowShown

        function init() { root.results = []; list.contentY = 0 }

        function test_opensAndHandsTheValueBack() {
            mouseClick(tile, 200, 30);
            var r = tile.route;
            verify(r !== null);
            compare(tile.transitionDuration, 400);
            // The page is half faded in at 30 % of the run, hidden before 20 %.
            r.animation = 0.3;
            fuzzyCompare(r.openOpacity, 0.5, 1e-9);
            r.animation = 0.1;
            compare(r.openOpacity, 0);
            tryCompare(r, "completed", true, root.patience);
            var box = findChild(r, "openContainerBox");
            compare(box.width, 400);
            compare(box.height, 600);
            compare(findChild(r, "openContainerPage").opacity, 1);
            findChild(r, "detail").closeContainer("saved");
            // Closing runs the flipped fade: fully shown until 0.8.
            verify(r.closing);
            compare(r.flipped(0.9), 1);
            compare(r.flipped(0.7), 0.5);
            tryCompare(root, "results", ["saved"], root.patience);
            compare(tile.route, null);
        }

        function test_backGivesNoneAndClosesOntoTheNewPlace() {
            mouseClick(tile, 200, 30);
            var r = tile.route;
            tryCompare(r, "completed", true, root.patience);
            list.contentY = 200;
            findChild(r, "detail").back();
            // The container shrinks to where the tile is now.
            compare(r.sourceRect.y, 100);
            var box = findChild(r, "openContainerBox");
            tryVerify(function() { return tile.route === null || (r.animation < 0.05 && Math.abs(box.y - 100) < 10) }, root.patience);
            tryCompare(root, "results", ["none"], root.patience);
        }

        function test_reversedMidwayShrinksBackOnTheForwardFade() {
            mouseClick(tile, 200, 30);
            var r = tile.route;
            tryVerify(function() { return r.animation > 0.3 }, root.patience);
            verify(!r.completed);
            var box = findChild(r, "openContainerBox");
            var heightThen = box.height;
            r.closeContainer(undefined);
            verify(r.interrupted);
            // From where it was, with the forward fade and the same curve run backwards.
            verify(box.height <= heightThen + 1);
            compare(r.openOpacity, r.forward(r.animation));
            fuzzyCompare(r.curved, r.emphasized(r.animation), 1e-9);
            tryCompare(root, "results", ["none"], root.patience);
        }

        function test_tileGoneWhileOpen() {
            var t = passingTile.createObject(root, { y: 100 });
            mouseClick(t, 100, 20);
            var r = t.route;
            tryCompare(r, "completed", true, root.patience);
            var place = r.sourceRect;
            t.destroy();
            tryCompare(r, "source", null, root.patience);
            // Closing keeps the last place it knew and the route ends itself.
            r.closeContainer(undefined);
            compare(r.sourceRect, place);
            var gone = false;
            r.Component.destruction.connect(function() { gone = true });
            tryVerify(function() { return gone }, root.patience);
        }

        function test_escapeCloses() {
            mouseClick(tile, 200, 30);
            var r = tile.route;
            tryCompare(r, "completed", true, root.patience);
            keyClick(Qt.Key_Escape);
            tryCompare(root, "results", ["none"], root.patience);
        }
    }
}
