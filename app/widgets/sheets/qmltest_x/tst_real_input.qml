import QtQuick
import QtQuick.Templates as T
import QtTest
import ZelkVarnel.Sheets
import "qrc:/widgets/theme"
import "qrc:/widgets/theme/scopes.js" as Scopes
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/sheets.js" as Sheets

// The kit in a real X window, with pointer and keys from xdotool.
Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 600
    height: 460

    property var results: []
    property var liftTrace: []
    property int taps: 0
    function record(r) { results = results.concat([r === undefined ? "none" : r]) }

    SheetHost {
        id: host
        anchors.fill: parent
        mobile: false
        navigator: stack
        T.StackView { id: stack; anchors.fill: parent; initialItem: Item {} }

        ElasticPress {
            id: press
            x: 40
            y: 40
            width: 200
            height: 32
            onLiftChanged: root.liftTrace.push(lift)
            Rectangle { anchors.fill: parent; color: "steelblue" }
            MouseArea { anchors.fill: parent; acceptedButtons: Qt.LeftButton | Qt.RightButton; onClicked: root.taps++ }
        }
        Item { id: opener; x: 300; y: 40; width: 10; height: 10 }
    }

    Component {
        id: probe
        Item {
            objectName: "probe"
            readonly property Item provider: Scopes.find(this, "SheetProvider")
            readonly property string sheetType: provider ? provider.type : ""
            implicitHeight: 150
        }
    }
    Component { id: pageOne; AdaptiveSheetScaffold { objectName: "pageOne"; title: "One"; Item { width: 300; height: 120 } } }
    Component { id: pageTwo; AdaptiveSheetScaffold { objectName: "pageTwo"; title: "Two"; Item { width: 300; height: 200 } } }
    Component { id: pagedContent; PagedSheet { firstPage: pageOne } }
    Component {
        id: listRoute
        PageRoute {
            anchors.fill: parent
            property alias page: page
            onPopRequested: function(result) { root.record("popped") }
            ListInputPage { id: page; title: "Servers"; maxLength: 10 }
        }
    }

    TestCase {
        name: "RealInput"
        when: windowShown

        function init() {
            root.results = [];
            host.mobile = false;
            tryCompare(press, "moving", false, root.patience);
            root.liftTrace = [];
        }
        function maxOf(a) { var m = -1e9; for (var i = 0; i < a.length; i++) m = Math.max(m, a[i]); return m; }

        function test_elasticPress() {
            verify(realInput.press(press, 100, 16));
            tryCompare(press, "lift", 1, root.patience);
            verify(maxOf(root.liftTrace) > 1.03, "peak " + maxOf(root.liftTrace));
            // A far drag pulls at most 7 px for 32 high.
            verify(realInput.move(press, 590 - press.x, 450 - press.y));
            tryVerify(function() { return press.pull.x > 6.5 && press.pull.y > 6.5 }, root.patience);
            verify(press.pull.x < 7 && press.pull.y < 7);
            verify(realInput.release());
            // Still before the release arrives, once the pull has settled: wait for the release's own
            // spring back.
            tryCompare(press, "lift", 0, root.patience);
            tryCompare(press, "moving", false, root.patience);
            compare(press.lift, 0);
            compare(press.pull, Qt.point(0, 0));
            // A quick tap still rises to 0.975.
            root.liftTrace = [];
            var before = root.taps;
            verify(realInput.click(press, 100, 16));
            tryCompare(root, "taps", before + 1, root.patience);
            tryVerify(function() { return root.liftTrace.length > 0 }, root.patience);
            tryCompare(press, "moving", false, root.patience);
            verify(maxOf(root.liftTrace) >= 0.975);
            // The right button reaches the child and leaves the press still.
            root.liftTrace = [];
            verify(realInput.click(press, 100, 16, 3));
            tryCompare(root, "taps", before + 2, root.patience);
            verify(!press.moving);
            compare(root.liftTrace.length, 0);
        }

        function test_sheetsCloseOnTheBarrier() {
            var side = Sheets.showSheet(opener, probe, {}, root.record);
            tryCompare(side, "opened", true, root.patience);
            compare(side.contentItemOfSheet.sheetType, "sideSheet");
            compare(side.width, 360);
            compare(side.height, root.height);
            verify(realInput.click(root, 100, 200));
            tryCompare(root, "results", ["none"], root.patience);
            host.mobile = true;
            var bottom = Sheets.showSheet(opener, probe, {}, root.record);
            tryCompare(bottom, "opened", true, root.patience);
            compare(bottom.contentItemOfSheet.sheetType, "bottomSheet");
            verify(realInput.click(root, 300, 30));
            tryCompare(root, "results", ["none", "none"], root.patience);
        }

        function test_pagedSheetByHand() {
            var sheet = Sheets.showSheet(opener, pagedContent, {}, root.record);
            tryCompare(sheet, "opened", true, root.patience);
            var paged = sheet.contentItemOfSheet;
            paged.push(pageTwo);
            tryCompare(paged.navigator, "busy", false, root.patience);
            var back = findChild(paged.currentPage.item, "sheetBackButton");
            verify(realInput.click(back, back.width / 2, back.height / 2));
            tryCompare(paged, "depth", 1, root.patience);
            tryCompare(paged.navigator, "busy", false, root.patience);
            compare(root.results, []);
            var close = findChild(paged.currentPage.item, "sheetCloseButton");
            verify(realInput.click(close, close.width / 2, close.height / 2));
            tryCompare(root, "results", ["none"], root.patience);
        }

        function test_listPageTypedByHand() {
            var route = createTemporaryObject(listRoute, root);
            var page = route.page;
            page.start([]);
            waitForRendering(page);
            var add = findChild(page, "addAction");
            verify(realInput.click(add, add.width / 2, add.height / 2));
            tryVerify(function() { return page.openDialog && page.openDialog.opened }, root.patience);
            var input = page.openDialog.valueInput.input;
            tryCompare(input, "activeFocus", true, root.patience);
            // Xvfb's keymap has no full-width comma: it arrives as an input method commits it.
            verify(realInput.type("a, b"));
            tryCompare(input, "text", "a, b", root.patience);
            input.insert(input.cursorPosition, "\uFF0C");
            verify(realInput.type("a, ,c"));
            tryCompare(input, "text", "a, b\uFF0Ca, ,c", root.patience);
            verify(realInput.key("Return"));
            tryCompare(page, "openDialog", null, root.patience);
            compare(page.current, ["a", "b", "c"]);
            verify(realInput.click(add, add.width / 2, add.height / 2));
            tryVerify(function() { return page.openDialog && page.openDialog.opened }, root.patience);
            input = page.openDialog.valueInput.input;
            tryCompare(input, "activeFocus", true, root.patience);
            verify(realInput.type("b"));
            tryCompare(input, "text", "b", root.patience);
            verify(realInput.key("Return"));
            tryCompare(findChild(page.openDialog.valueInput, "helper"), "text", "Value already exists", root.patience);
            verify(realInput.key("Escape"));
            tryCompare(page, "openDialog", null, root.patience);
            compare(page.current, ["a", "b", "c"]);
        }
    }
}
