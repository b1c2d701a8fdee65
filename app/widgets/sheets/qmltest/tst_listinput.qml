import QtQuick
import QtTest
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 700

    property var popped: null
    property int pops: 0

    Component {
        id: mapComponent
        PageRoute {
            anchors.fill: parent
            property alias page: page
            onPopRequested: function(result) { root.popped = result; root.pops++ }
            MapInputPage { id: page; title: "Hosts"; map: [["2", "b"], ["1", "a"]] }
        }
    }
    Component {
        id: pageComponent
        PageRoute {
            anchors.fill: parent
            property alias page: page
            onPopRequested: function(result) { root.popped = result; root.pops++ }
            ListInputPage { id: page; title: "Servers"; maxLength: 10 }
        }
    }

    TestCase {
        name: "ListInputPage"
        when: windowShown

        function init() {
            root.pops = 0;
            root.popped = null;
        }
        function makePage(items) {
            var route = createTemporaryObject(pageComponent, root);
            route.page.start(items);
            return route;
        }
        function action(page, name) {
            waitForRendering(page);
            var b = findChild(page, name);
            verify(b !== null, name);
            return b;
        }
        // Keys for ASCII; other characters arrive as an input method commits them.
        function type(text, input) {
            for (var i = 0; i < text.length; ++i) {
                if (text[i] === " ") keyClick(Qt.Key_Space);
                else if (text.charCodeAt(i) < 128) keyClick(text[i]);
                else input.insert(input.cursorPosition, text[i]);
            }
        }
        function addTyped(page, text) {
            mouseClick(action(page, "addAction"));
            var d = page.openDialog;
            tryCompare(d, "opened", true, root.patience);
            type(text, d.valueInput.input);
            keyClick(Qt.Key_Return);
            return d;
        }
        function helper(field) { return findChild(field, "helper").text; }

        function test_addSplitsAndRefuses() {
            var route = makePage([]);
            var page = route.page;
            verify(findChild(page, "noData").visible);
            addTyped(page, "a, b\uFF0Ca, ,c");
            tryCompare(page, "openDialog", null, root.patience);
            compare(page.current, ["a", "b", "c"]);
            compare(page.listView.count, 3);

            var cases = [["b", "Value already exists"], [", \uFF0C", "Value cannot be empty"],
                         ["d, b", "Value already exists"],
                         ["abcdefghijk", "Value must be at most 10 characters"]];
            for (var i = 0; i < cases.length; ++i) {
                var d = addTyped(page, cases[i][0]);
                compare(helper(d.valueInput), cases[i][1], cases[i][0]);
                verify(d.opened);
                d.close();
                tryCompare(page, "openDialog", null, root.patience);
            }
            compare(page.current, ["a", "b", "c"]);
        }

        function test_editStopsAtTheLimit() {
            var route = makePage(["abc", "xyz"]);
            var page = route.page;
            waitForRendering(page);
            var row = findChild(page.listView.itemAtIndex(0), "row");
            mouseClick(row);
            var d = page.openDialog;
            tryCompare(d, "opened", true, root.patience);
            d.valueInput.input.cursorPosition = 3;
            type("defghijklm", d.valueInput.input);
            compare(d.valueInput.text, "abcdefghij");
            d.valueInput.text = "xyz";
            d.valueInput.validate();
            compare(helper(d.valueInput), "Value already exists");
            d.valueInput.text = "a, b ";
            keyClick(Qt.Key_Return);
            tryCompare(page, "openDialog", null, root.patience);
            compare(page.current, ["a, b ", "xyz"]);
        }

        function test_selectionAndBack() {
            var route = makePage(["a", "b", "c"]);
            var page = route.page;
            waitForRendering(page);
            mouseClick(findChild(page.listView.itemAtIndex(1), "check"));
            verify(page.isSelecting);
            verify(!action(page, "addAction").visible);
            // While selecting, a tap on a row toggles it.
            mouseClick(findChild(page.listView.itemAtIndex(0), "row"));
            compare(page.selectionCount, 2);
            mouseClick(action(page, "selectAllAction"));
            compare(page.selectionCount, 3);
            mouseClick(action(page, "selectAllAction"));
            compare(page.selectionCount, 0);

            page.select("a");
            route.maybePop();
            compare(page.selectionCount, 0);
            compare(root.pops, 0);
            route.maybePop();
            compare(root.pops, 1);
            compare(root.popped, ["a", "b", "c"]);

            page.select("b");
            waitForRendering(page);
            mouseClick(action(page, "deleteAction"));
            compare(page.current, ["a", "c"]);
            verify(!page.isSelecting);
        }

        function test_resetFollowsTheDifference() {
            var route = makePage(["a", "b"]);
            var page = route.page;
            verify(!action(page, "resetAction").visible);
            page.move(0, 1);
            verify(action(page, "resetAction").visible);
            page.move(1, 0);
            verify(!action(page, "resetAction").visible);

            page.setCurrent(["z"]);
            mouseClick(action(page, "resetAction"));
            var d = page.openDialog;
            tryCompare(d, "opened", true, root.patience);
            mouseClick(findChild(d.footer, "confirm"));
            tryCompare(page, "openDialog", null, root.patience);
            compare(page.current, ["a", "b"]);
            verify(!action(page, "resetAction").visible);
        }

        function test_dragReorders() {
            var route = makePage(["a", "b", "c"]);
            var page = route.page;
            waitForRendering(page);
            var list = page.listView;
            var first = findChild(list.itemAtIndex(0), "row");
            // Rows move under the pointer as the list reorders: positions are the list's.
            mousePress(list, 20, 16 + 28);
            tryVerify(function() { return first.held }, root.patience);
            for (var y = 16 + 28; y <= 16 + 28 + 56 * 2; y += 8) mouseMove(list, 20, y, -1, Qt.LeftButton);
            mouseRelease(list, 20, 16 + 28 + 56 * 2);
            verify(!first.held);
            compare(page.current, ["b", "c", "a"]);
        }

        function test_largeList() {
            var items = [];
            for (var i = 0; i < 5000; ++i) items.push("host-" + i);
            var route = makePage(items);
            var page = route.page;
            page.listView.positionViewAtEnd();
            waitForRendering(page);
            verify(page.listView.itemAtIndex(4999) !== null);
            compare(page.listView.itemAtIndex(4999).key, "host-4999");

            // A pasted text of 5,000 values with control characters and direction marks.
            var pasted = [];
            for (var j = 0; j < 5000; ++j) pasted.push("\u200Fnew\u0001" + j);
            mouseClick(action(page, "addAction"));
            var d = page.openDialog;
            tryCompare(d, "opened", true, root.patience);
            d.valueInput.text = pasted.join(", ");
            d.submit();
            tryCompare(page, "openDialog", null, root.patience);
            compare(page.current.length, 10000);
            compare(page.current[5000], "\u200Fnew\u00010");
        }

        function test_mapPage() {
            var route = createTemporaryObject(mapComponent, root);
            var page = route.page;
            compare(page.current.length, 2);
            verify(!action(page, "resetAction").visible);

            mouseClick(action(page, "addAction"));
            var d = page.openDialog;
            tryCompare(d, "opened", true, root.patience);
            type("2", d.keyInput.input);
            keyClick(Qt.Key_Return);
            type(" x, y ", d.valueInput.input);
            keyClick(Qt.Key_Return);
            compare(helper(d.keyInput), "Key already exists");
            verify(d.opened);
            d.keyInput.text = " k ";
            d.submit();
            tryCompare(page, "openDialog", null, root.patience);

            // An entry edited to the same text still counts as a change.
            page.editRequested(page.current[1]);
            d = page.openDialog;
            tryCompare(d, "opened", true, root.patience);
            d.submit();
            tryCompare(page, "openDialog", null, root.patience);
            verify(action(page, "resetAction").visible);

            route.maybePop();
            compare(root.popped, [["2", "b"], ["1", "a"], [" k ", " x, y "]]);
        }
    }
}
