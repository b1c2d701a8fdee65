import QtQuick
import QtTest
import ZelkVarnel.Sheets
import "qrc:/widgets/sheets"

Item {
    id: root
    width: 400
    height: 300

    property int taps: 0
    property var liftTrace: []

    ElasticPress {
        id: press
        x: 100
        y: 100
        width: 200
        height: 32
        onLiftChanged: root.liftTrace.push(lift)
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            onClicked: root.taps++
        }
    }

    TestCase {
        name: "ElasticPress"
        when: windowShown

        // Time moves only through the stepped clock, a frame at a time, so every frame's value is seen.
        function settle(done, what) {
            for (var i = 0; i < 400 && !done(); i++) harness.advance(16);
            verify(done(), what);
        }

        function init() {
            settle(function() { return !press.moving; }, "the press settles");
            compare(press.lift, 0);
            root.liftTrace = [];
        }

        function maxOf(a) { var m = -1e9; for (var i = 0; i < a.length; i++) m = Math.max(m, a[i]); return m; }
        function minOf(a) { var m = 1e9; for (var i = 0; i < a.length; i++) m = Math.min(m, a[i]); return m; }

        function test_heldPressOvershootsAndSettles() {
            mousePress(press, 100, 16);
            settle(function() { return press.lift === 1; }, "full lift");
            // Every frame's value is in the trace: it swelled past 1 (about 1.1) on the way.
            verify(maxOf(root.liftTrace) > 1.03, "peak " + maxOf(root.liftTrace));
            // Still held: it stays swollen.
            harness.advance(50);
            compare(press.lift, 1);
            mouseRelease(press, 100, 16);
            compare(root.taps, 1);
            settle(function() { return press.lift === 0; }, "back at rest");
            verify(maxOf(root.liftTrace) < 1.15);
            verify(minOf(root.liftTrace) < 0);
        }

        function test_quickTapRisesBeforeFalling() {
            var before = root.taps;
            mouseClick(press, 100, 16);
            compare(root.taps, before + 1);
            verify(press.moving);
            settle(function() { return !press.moving; }, "the tap settles");
            // Released at once, the swell still rose to 0.975 before it relaxed.
            var peak = maxOf(root.liftTrace);
            verify(peak >= 0.975, "peak " + peak);
        }

        function test_farDragPullsAtMostTheLimit() {
            mousePress(press, 100, 16);
            mouseMove(press, 2000, 900);
            settle(function() { return press.pull.x > 6.9 && press.pull.y > 6.9; }, "pulled to the limit");
            verify(press.pull.x < 7 && press.pull.y < 7);
            mouseMove(press, -2000, -900);
            settle(function() { return press.pull.x < -6.9; }, "pulled the other way");
            verify(press.pull.x > -7 && press.pull.y > -7);
            mouseRelease(press, -2000, -900);
            settle(function() { return press.pull.x === 0 && press.pull.y === 0 && press.lift === 0; }, "released");
        }

        function test_secondaryButtonAndDisabled() {
            var before = root.taps;
            mouseClick(press, 100, 16, Qt.RightButton);
            // The child still sees the click; the press does not move.
            compare(root.taps, before + 1);
            verify(!press.moving);
            compare(root.liftTrace.length, 0);
            press.pressEnabled = false;
            mouseClick(press, 100, 16);
            compare(root.taps, before + 2);
            verify(!press.moving);
            compare(root.liftTrace.length, 0);
            press.pressEnabled = true;
        }

        function test_liftScale() {
            var m = Elastic.pressMatrix(40, 40, 16, 1, 0, 0);
            fuzzyCompare(m.m11, 1.25, 1e-6);
            m = Elastic.pressMatrix(200, 48, 16, 1, 0, 0);
            fuzzyCompare(m.m11, 1.08, 1e-6);
            fuzzyCompare(m.m22, 1.08, 1e-6);
        }
    }
}
