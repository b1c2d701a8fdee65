import QtQuick
import QtTest

// The shell's page view and back over a fake zvShell: a screen opened from a page closes first,
// then back goes to the shell's own handling; a page that is not kept is released when another
// one is shown, the others keep what they hold.
Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 1280
    height: 800

    QtObject {
        id: zvShell
        property bool ready: true
        property string layout: "sidebar"
        property real railWidth: 224
        property bool toggleEnabled: true
        property bool mobile: false
        property var items: [
            { label: "dashboard", textKey: "dashboard", keep: false },
            { label: "profiles", textKey: "profiles", keep: true },
            { label: "tools", textKey: "tools", keep: true }
        ]
        property int currentIndex: 0
        property string currentLabel: "dashboard"
        property string shownLabel: "dashboard"
        property bool collapsed: false
        property bool animate: false
        property var toolSections: []
        property string locale: "en"
        property var backCalls: []
        signal changed()
        function back(open) {
            backCalls = backCalls.concat([open]);
            return open ? "pop" : "hide";
        }
        function select(label) {
            currentLabel = label;
            shownLabel = label;
            for (var i = 0; i < items.length; ++i) if (items[i].label === label) currentIndex = i;
            changed();
        }
        function setWorkspaceWidth(w) {}
        function setViewSize(w, h) {}
        function pageViewUrl(label) { return "qrc:/pages/EmptyPage.qml" }
        function screenUrl(name) { return "" }
        function localeChoices() { return [] }
    }

    Component {
        id: screen
        Rectangle { objectName: "settingsScreen"; color: "teal" }
    }
    // A screen with a page of its own open over it: its back closes that page first.
    Component {
        id: stackingScreen
        Rectangle {
            objectName: "stackingScreen"
            color: "olive"
            property int openPages: 1
            function back() {
                if (openPages === 0) return false;
                --openPages;
                return true;
            }
        }
    }

    TestCase {
        name: "Shell"
        when: windowShown

        function makeHome() {
            var c = Qt.createComponent("qrc:/pages/HomePage.qml");
            verify(c.status === Component.Ready, c.errorString());
            var home = createTemporaryObject(c, root, { width: root.width, height: root.height });
            verify(home !== null);
            return home;
        }

        function test_backClosesTheOpenScreenThenLeavesItToTheShell() {
            zvShell.backCalls = [];
            var home = makeHome();
            zvShell.select("tools");
            tryCompare(home, "displayed", "tools", root.patience);
            var page = home.pageOf("tools");
            verify(page.shown);
            verify(home.push(screen));
            compare(page.navigator.depth, 2);
            // A back layer of the screen (a search) goes before the screen.
            var removed = 0;
            page.navigator.currentItem.addLocalHistoryEntry({ onRemove: function() { ++removed } });
            compare(home.back(), "layer");
            compare(removed, 1);
            compare(page.navigator.depth, 2);
            compare(zvShell.backCalls, []);
            compare(home.back(), "pop");
            tryCompare(page.navigator, "depth", 1, root.patience);
            compare(zvShell.backCalls, [true]);
            // Nothing open: the shell hides the window (or ends the app).
            compare(home.back(), "hide");
            compare(zvShell.backCalls, [true, false]);
            compare(page.navigator.depth, 1);
        }

        // With animations, the page view fades out 105 ms before it jumps; of quick switches
        // only the last one jumps.
        function test_quickSwitchesJumpOnlyToTheLast() {
            var home = makeHome();
            zvShell.select("dashboard");
            tryCompare(home, "displayed", "dashboard", root.patience);
            zvShell.animate = true;
            var shown = [];
            home.displayedChanged.connect(function() { shown.push(home.displayed) });
            zvShell.select("profiles");
            harness.advance(50);
            zvShell.select("tools");
            harness.advance(50);
            compare(home.displayed, "dashboard");
            harness.advance(200);
            tryCompare(home, "displayed", "tools", root.patience);
            compare(shown, ["tools"]);
            compare(home.pageOf("profiles").built, false);
            zvShell.animate = false;
        }

        // On a wide window a screen opened from a page comes in a side sheet at most 360 wide,
        // which Escape and the screen's own back close.
        function test_aScreenOpensInASideSheetOnAWideWindow() {
            var home = makeHome();
            var sheet = home.showExtend(screen);
            verify(sheet);
            harness.advance(400);
            tryCompare(sheet, "opened", true, root.patience);
            compare(sheet.width, 360);
            compare(sheet.x, root.width - 360);
            var shown = findChild(sheet.contentItem, "sideSheetScreen");
            verify(shown && shown.item && shown.item.objectName === "settingsScreen");
            keyClick(Qt.Key_Escape);
            harness.advance(400);
            tryCompare(sheet, "visible", false, root.patience);
            var again = home.showExtend(screen);
            harness.advance(400);
            tryCompare(again, "opened", true, root.patience);
            // The screen's back arrow asks its route to pop.
            again.contentItem.route.maybePop();
            harness.advance(400);
            tryCompare(again, "visible", false, root.patience);
        }

        // Back closes one level: the page a screen stacked over itself, then the screen, in the
        // page's navigator, over the whole shell and in a side sheet.
        function test_backClosesAPageOfTheScreenBeforeTheScreen() {
            zvShell.backCalls = [];
            var home = makeHome();
            zvShell.select("tools");
            tryCompare(home, "displayed", "tools", root.patience);
            var page = home.pageOf("tools");
            verify(home.push(stackingScreen));
            var shown = findChild(page.navigator.currentItem, "stackingScreen");
            verify(shown);
            compare(home.back(), "layer");
            compare(shown.openPages, 0);
            compare(page.navigator.depth, 2);
            compare(zvShell.backCalls, []);
            compare(home.back(), "pop");
            tryCompare(page.navigator, "depth", 1, root.patience);

            var sheet = home.showExtend(stackingScreen);
            harness.advance(400);
            tryCompare(sheet, "opened", true, root.patience);
            var inSheet = findChild(sheet.contentItem, "sideSheetScreen").item;
            compare(inSheet.openPages, 1);
            keyClick(Qt.Key_Escape);
            harness.advance(400);
            compare(inSheet.openPages, 0);
            verify(sheet.visible);
            keyClick(Qt.Key_Escape);
            harness.advance(400);
            tryCompare(sheet, "visible", false, root.patience);
        }

        function test_onlyKeptPagesOutliveASwitch() {
            var home = makeHome();
            zvShell.select("dashboard");
            tryCompare(home, "displayed", "dashboard", root.patience);
            var dashboard = home.pageOf("dashboard");
            verify(dashboard.built);
            zvShell.select("profiles");
            tryCompare(home, "displayed", "profiles", root.patience);
            verify(!dashboard.built);
            var profiles = home.pageOf("profiles");
            verify(profiles.built);
            zvShell.select("tools");
            tryCompare(home, "displayed", "tools", root.patience);
            verify(profiles.built);
            verify(!profiles.visible);
            // A label without an item shows the first page's place: nothing else changes.
            compare(home.pageOf("activity").built, false);
        }
    }
}
