import QtQuick
import QtTest
import "qrc:/views"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 480
    height: 800

    Component { id: viewComponent; DashboardView { anchors.fill: parent } }
    Component {
        id: segmentComponent
        ConnectedButton { width: 100; height: 48; first: true; text: "Rule"; property bool flip: false
                          LayoutMirroring.enabled: flip }
    }

    TestCase {
        name: "Dashboard"
        when: windowShown

        function init() { root.width = 480; root.height = 800 }

        function test_layoutByWidth() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            compare(view.lay.density, "mobile");
            verify(findChild(view, "editToggle").visible);
            verify(findChild(view, "dashboardColumn").visible);
            verify(findChild(view, "slot:currentOutbound") !== null);
            verify(findChild(view, "slot:whitelist") !== null);
            // Beside the sidebar at 1280: four compact columns, no toggle.
            root.width = 1056;
            tryCompare(view.lay, "columns", 4, root.patience);
            compare(view.lay.density, "compact");
            verify(!findChild(view, "editToggle").visible);
            verify(findChild(view, "dashboardGrid").visible);
            tryVerify(function() { return findChild(view, "cell:connectionsTable") !== null }, root.patience);
            verify(findChild(view, "cell:memoryInfo") === null);
            // 1920 x 1080 beside it: standard, with the memory card and the table row.
            root.width = 1696; root.height = 1080;
            tryCompare(view.lay, "density", "standard", root.patience);
            tryVerify(function() { return findChild(view, "cell:memoryInfo") !== null }, root.patience);
            verify(findChild(view, "cell:connectionsTable") !== null);
        }

        function test_editModeDragsACard() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            var toggle = findChild(view, "editToggle");
            mouseClick(toggle);
            verify(view.editing);
            compare(view.title, "Edit dashboard");
            var entry = null;
            tryVerify(function() { entry = findChild(view, "editEntry:currentOutbound"); return entry !== null && entry.height > 0 }, root.patience);
            var third = findChild(view, "editEntry:outboundMode");
            waitForRendering(view);
            var handle = findChild(entry, "dragHandle");
            // Drop the first card just below the third one's centre.
            var dy = third.y + third.height / 2 - (entry.y + entry.height / 2) + 10;
            // Pointer positions in the entry's frame: the handle moves with the card.
            var hx = handle.x + handle.width / 2, hy = handle.y + handle.height / 2;
            mousePress(entry, hx, hy);
            for (var i = 1; i <= 10; ++i) mouseMove(entry, hx, hy + dy * i / 10);
            mouseRelease(entry, hx, hy + dy);
            tryCompare(view.model, "order", [1, 2, 0, 3, 4, 5, 6, 7, 8, 9], root.patience);
            mouseClick(toggle);
            verify(!view.editing);
        }

        function test_modeAndTakeover() {
            root.width = 1056;
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            var global = null;
            tryVerify(function() { global = findChild(view, "mode:Global"); return global !== null && global.width > 0 }, root.patience);
            mouseClick(global);
            testState.flush();
            compare(testState.mode(), "global");
            var tun = findChild(view, "takeoverTile:tun");
            var sw = findChild(tun, "switch");
            if (testState.tun()) mouseClick(sw);
            testState.flush();
            verify(!testState.tun());
            mouseClick(sw);
            testState.flush();
            verify(testState.tun());
            verify(!testState.systemProxy());
        }

        function test_cardsFollowTheState() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            testState.setLocalIp("192.168.1.5");
            var address = null;
            tryVerify(function() { address = findChild(view, "intranetAddress"); return address !== null && address.visible }, root.patience);
            compare(address.text, "192.168.1.5");
            testState.addTraffic(1536, 0);
            var speeds = findChild(findChild(view, "speedTile:upload"), "speed");
            tryCompare(speeds, "text", "1.5 KB/s", root.patience);
            // The address check failed: the hint and the retry badge.
            testState.setDetection(false, "");
            tryVerify(function() { var f = findChild(view, "checkFailed"); return f !== null && f.visible }, root.patience);
            verify(findChild(view, "retryHint").visible);
            // Without profiles the toggle is disabled.
            verify(!findChild(view, "startToggle").enabled);
            // Not running: no run time.
            compare(findChild(view, "runTime").text, "—");
            compare(findChild(view, "stateChip").label, "Not running");
        }

        // The first segment's outer corners are on its start side: the right in a mirrored layout.
        function test_firstSegmentRoundsItsStartSide() {
            for (var mirrored of [false, true]) {
                var b = createTemporaryObject(segmentComponent, root, { flip: mirrored });
                var bg = b.background;
                var start = mirrored ? bg.topRightRadius : bg.topLeftRadius;
                var end = mirrored ? bg.topLeftRadius : bg.topRightRadius;
                compare(start, b.outerRadius, "mirrored " + mirrored);
                compare(end, b.innerRadius, "mirrored " + mirrored);
                compare(mirrored ? bg.bottomRightRadius : bg.bottomLeftRadius, b.outerRadius);
            }
        }

        function test_coreStatusButton() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            var button = findChild(view, "coreStatusButton");
            testState.setCoreStatus("disconnected");
            tryCompare(button, "shown", "disconnected", root.patience);
            testState.setCoreStatus("connecting");
            testState.setCoreStatus("connected");
            compare(button.shown, "connecting");
            tryCompare(button, "shown", "connected", root.patience);
            var before = testState.dialogs();
            mouseClick(button);
            compare(testState.dialogs(), before + 1);
        }
    }
}
