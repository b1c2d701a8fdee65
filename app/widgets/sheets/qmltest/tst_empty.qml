import QtQuick
import QtQuick.Templates as T
import QtTest
import ZelkVarnel.Theme
import ZelkVarnel.Sheets
import "qrc:/widgets/sheets"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 600
    height: 600

    Component { id: loadingComponent; CommonCircleLoading {} }
    Component { id: emptyComponent; NullStatus { width: 400; height: 500; label: "No data" } }
    Component { id: buttonComponent; Rectangle { implicitWidth: 80; implicitHeight: 32 } }
    Component { id: illustrationComponent; Illustration { width: 200; height: 200 } }

    T.StackView {
        id: stack
        width: 400
        height: 500
        initialItem: Item {}
        // Long enough that a slow machine still decides while the push runs.
        pushEnter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 3000 } }
        pushExit: Transition { NumberAnimation { property: "opacity"; to: 0; duration: 3000 } }
    }
    Component { id: pageWithEmpty; Item { property alias status: s; NullStatus { id: s; anchors.fill: parent; label: "Empty" } } }

    TestCase {
        name: "EmptyStates"
        when: windowShown

        function cleanup() { AppTheme.animationsDisabled = false }

        function test_loaderSizes() {
            var small = createTemporaryObject(loadingComponent, root, { width: 12, height: 12 });
            compare(small.side, 12);
            compare(findChild(small, "indicator").width, 12);
            var free = createTemporaryObject(loadingComponent, root);
            compare(free.width, 48);
            compare(free.side, 48);
            var wide = createTemporaryObject(loadingComponent, root, { width: 200, height: 30 });
            compare(wide.side, 30);
            // Qt keeps a NaN width out of the item; the side stays a number.
            compare(isNaN(createTemporaryObject(loadingComponent, root, { width: NaN, height: NaN }).side), false);
            for (var bad of [-5, 0]) {
                var odd = createTemporaryObject(loadingComponent, root, { width: bad, height: 20 });
                compare(odd.side, 0);
                verify(!findChild(odd, "indicator").visible);
            }
            compare(free.indicatorColor, AppTheme.colors.primary);
        }

        function test_loaderWaitsOutEachShapeAndCycles() {
            var l = createTemporaryObject(loadingComponent, root);
            compare(l.shapeIndex, 0);
            compare(l.shapes[0], "softBurst");
            compare(l.shapes[6], "oval");
            var times = [Date.now()];
            var seen = [];
            l.shapeIndexChanged.connect(function() { times.push(Date.now()); seen.push(l.shapeIndex) });
            tryVerify(function() { return l.morphs >= 7 }, root.patience);
            compare(seen.slice(0, 7), [1, 2, 3, 4, 5, 6, 0]);
            // A morph settles sooner than 650 ms, and each shape waits the rest out.
            for (var i = 1; i < 8; i++) verify(times[i] - times[i - 1] >= 640, "step " + i + ": " + (times[i] - times[i - 1]));
            compare(l.baseAngle, (90 + 7 * 90) % 360);
        }

        function test_entryStaggersOnASettledPage() {
            var s = createTemporaryObject(emptyComponent, root, { description: "Nothing yet", action: buttonComponent });
            tryVerify(function() { return findChild(s, "enterLabel").decision !== "" }, root.patience);
            var names = ["enterIllustration", "enterLabel", "enterDescription", "enterAction"];
            var delays = [0, 60, 120, 360];
            for (var i = 0; i < names.length; i++) {
                var item = findChild(s, names[i]);
                compare(item.decision, "play", names[i]);
                compare(item.delay, delays[i], names[i]);
            }
            s.description = "";
            compare(findChild(s, "enterAction").delay, 240);
            // The label waits its 60 ms before it shows.
            var label = findChild(s, "enterLabel");
            tryCompare(label, "progress", 1, root.patience);
            // A later change of text does not replay the entry.
            s.label = "Still nothing";
            compare(label.decision, "play");
            compare(label.progress, 1);
        }

        function test_entryAtOnceWhenMovingOrAnimationsOff() {
            stack.push(pageWithEmpty);
            verify(stack.busy);
            var s = stack.currentItem.status;
            tryVerify(function() { return findChild(s, "enterLabel").decision !== "" }, root.patience);
            compare(findChild(s, "enterLabel").decision, "skip");
            compare(findChild(s, "enterLabel").t, 1);
            tryCompare(stack, "busy", false, root.patience);
            stack.pop(null, T.StackView.Immediate);
            AppTheme.animationsDisabled = true;
            var off = createTemporaryObject(emptyComponent, root);
            tryVerify(function() { return findChild(off, "enterIllustration").decision !== "" }, root.patience);
            compare(findChild(off, "enterIllustration").decision, "skip");
            compare(findChild(off, "enterLabel").t, 1);
        }

        function test_pictureFollowsTheScheme() {
            var before = AppTheme.seed;
            AppTheme.seed = "#c9a227";
            var s = createTemporaryObject(emptyComponent, root, { illustration: "logs" });
            var picture = findChild(s, "illustrationPicture");
            tryCompare(findChild(s, "enterIllustration"), "progress", 1, root.patience);
            verify(picture.valid);
            compare(findChild(s, "illustrationShape").shape, "softBurst");
            // The first line of the log picture is drawn in the picture's primary.
            var at = picture.mapToItem(s, 100, 66);
            var px = grabImage(s).pixel(at.x, at.y);
            var want = AppTheme.colors.primary;
            verify(Math.abs(px.r - want.r) < 0.03 && Math.abs(px.g - want.g) < 0.03 && Math.abs(px.b - want.b) < 0.03,
                   "pixel " + px + " primary " + want);
            AppTheme.seed = before;
        }

        function test_missingPictureLeavesTheShape() {
            ignoreWarning(/cannot show the picture :\/assets\/images\/empty\/missing.svg/);
            var pic = createTemporaryObject(illustrationComponent, root, { source: ":/assets/images/empty/missing.svg" });
            verify(!pic.valid);
            // Other colours keep it quiet: the warning is once per picture.
            pic.primary = "red";
            verify(!pic.valid);
            var all = ["data", "log", "proxy", "profile", "script", "rule", "connection", "request", "wifi",
                       "apps", "history", "permission"];
            for (var n of all) {
                var ok = createTemporaryObject(illustrationComponent, root, { source: ":/assets/images/empty/" + n + ".svg" });
                verify(ok.valid, n);
            }
        }
    }
}
