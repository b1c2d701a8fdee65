import QtQuick
import QtTest
import ZelkVarnel.Theme

// The status-message cards over the queue on the stepped clock: four at once on a wide window,
// the fifth when the first one's 3 s are up, an error pushing out the oldest info card, a held
// card freezing all of them, and a swipe sending a card away.
Item {
    id: root
    width: 1280
    height: 800

    TestCase {
        name: "StatusCards"
        when: windowShown

        function makeManager() {
            var c = Qt.createComponent("qrc:/pages/StatusManager.qml");
            verify(c.status === Component.Ready, c.errorString());
            var m = createTemporaryObject(c, root, { width: root.width, height: root.height });
            verify(m !== null);
            return m;
        }
        function cards(m) {
            var column = m.cardColumn;
            var out = [];
            for (var i = 0; i < column.children.length; ++i) {
                var card = column.children[i];
                if (card.objectName === "statusCard") out.push(card);
            }
            return out;
        }
        // The texts of the cards on screen (not leaving), top first.
        function shown(m) {
            return cards(m).filter(function(c) { return c.shown })
                .map(function(c) { return findChild(c, "statusCardText").text });
        }

        function test_fourCardsThenTheFifthWhenTheFirstLeaves() {
            var m = makeManager();
            for (var i = 1; i <= 4; ++i) {
                m.show("note " + i);
                harness.advance(300);
            }
            m.show("note 5");
            harness.advance(600);
            compare(shown(m), ["note 4", "note 3", "note 2", "note 1"]);
            compare(m.model.pending(), 1);
            // The newest card sits at the top right, 4 + 8 in from the edge.
            var top = findChild(cards(m)[0], "statusCardBody");
            var at = top.mapToItem(root, 0, 0);
            compare(Math.round(at.x + top.width), root.width - 12);
            verify(at.y >= 8 && at.y < 20, "top " + at.y);
            verify(top.height >= 54);
            harness.advance(1100);
            compare(shown(m), ["note 4", "note 3", "note 2", "note 1"]);
            harness.advance(200);
            compare(shown(m), ["note 5", "note 4", "note 3", "note 2"]);
            // The first card's exit ends and it is gone from the column.
            harness.advance(500);
            compare(cards(m).length, 4);
        }

        function test_anErrorPushesOutTheOldestInfoCard() {
            var m = makeManager();
            for (var i = 1; i <= 4; ++i) m.show("note " + i);
            harness.advance(600);
            m.show("it broke", null, "error");
            compare(shown(m), ["it broke", "note 4", "note 3", "note 2"]);
            compare(m.model.pending(), 0);
            harness.advance(500);
            compare(cards(m).length, 4);
            compare(findChild(cards(m)[0], "statusCardBody").color, AppTheme.colors.errorContainer);
        }

        function test_holdingACardFreezesAllAndASwipeSendsItAway() {
            var m = makeManager();
            m.show("first");
            m.show("second");
            harness.advance(600);
            var card = cards(m)[0];
            var body = findChild(card, "statusCardBody");
            waitForRendering(m);
            var y = body.height / 2;
            mousePress(body, 20, y);
            // Slow moves (50 ms apart by the events' time), so that letting go is no fling.
            for (var dx = 5; dx <= 30; dx += 5) mouseMove(body, 20 + dx, y, 50);
            // Held: neither card's time runs.
            harness.advance(10000);
            compare(shown(m), ["second", "first"]);
            // Let go short of the threshold: it settles back and both get their full 3 s again.
            mouseRelease(body, 50, y, Qt.LeftButton, Qt.NoModifier, 50);
            harness.advance(300);
            compare(shown(m), ["second", "first"]);
            harness.advance(2000);
            compare(shown(m), ["second", "first"]);
            // A swipe past the threshold: the card leaves in 200 ms, the other stays.
            card = cards(m)[0];
            body = findChild(card, "statusCardBody");
            mousePress(body, 20, y);
            for (dx = 20; dx <= 300; dx += 20) mouseMove(body, 20 + dx, y);
            mouseRelease(body, 320, y);
            compare(shown(m), ["first"]);
            harness.advance(250);
            compare(cards(m).length, 1);
        }

        function test_theActionButtonCallsBackAndTheCardLeaves() {
            var m = makeManager();
            var called = 0;
            m.show("undo?", { label: "Undo", callback: function() { ++called } }, "info");
            harness.advance(600);
            var button = findChild(cards(m)[0], "statusCardAction");
            verify(button.visible);
            // With an action, an info message stays 6 s.
            harness.advance(5000);
            compare(shown(m), ["undo?"]);
            mouseClick(button);
            compare(called, 1);
            compare(shown(m), []);
        }
    }

}
