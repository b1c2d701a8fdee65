import QtQuick
import QtTest
import ZelkVarnel.Theme
import ZelkVarnel.Sheets
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "surface_check.js" as Surface

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 600

    property var changes: []
    property bool toggled: false

    ListItem {
        id: toggleRow
        width: 400
        kind: "toggle"
        title: "Allow LAN"
        value: root.toggled
        onChangedAction: function(v) { root.changes = root.changes.concat([v]) }
    }
    ListItem {
        id: inputRow
        y: 60
        width: 400
        kind: "input"
        title: "Port"
        dialogTitle: "Port"
        value: "7890"
        onChangedAction: function(v) { root.changes = root.changes.concat([v === undefined ? "nothing" : v]) }
    }
    ListItem {
        id: optionsRow
        y: 120
        width: 400
        kind: "options"
        title: "Level"
        dialogTitle: "Level"
        options: { var o = []; for (var i = 0; i < 60; ++i) o.push(i); return o; }
        value: 47
        textBuilder: function(v) { return "Level " + v }
        onChangedAction: function(v) { root.changes = root.changes.concat([v === undefined ? "nothing" : v]) }
    }
    Column {
        y: 200
        width: 300
        ItemPositionProvider { position: "start"; DecorationListItem { id: first; width: 300; title: "a" } }
        ItemPositionProvider { position: "middle"; DecorationListItem { id: middle; width: 300; title: "b" } }
        ItemPositionProvider { position: "end"; DecorationListItem { id: last; width: 300; title: "c" } }
        ItemPositionProvider { position: "startAndEnd"; DecorationListItem { id: only; width: 300; title: "d" } }
        DecorationListItem { id: loose; width: 300; title: "e" }
        ProxyDecoratorProvider {
            ItemPositionProvider { position: "end"; DecorationListItem { id: dragged; width: 300; title: "f"; onPressedAction: function() { root.changes = ["pressed"] } } }
        }
    }

    Item {
        id: surfaceBox
        x: 300
        y: 200
        width: 100
        height: 60
        RowSurface { id: surface; x: 10; y: 2; width: 80; height: 54; color: "#ff0000"; topRadius: 16; bottomRadius: 4 }
    }

    TestCase {
        name: "Rows"
        when: windowShown

        function init() { root.changes = []; }
        function cleanup() {
            var rows = [inputRow, optionsRow];
            for (var i = 0; i < rows.length; ++i) if (rows[i].openDialog) rows[i].openDialog.close();
        }
        function corners(row) {
            var r = findChild(row, "card").effectiveRadii();
            return [r[0], r[1], r[2], r[3]];
        }

        function test_toggleReportsAndWaits() {
            mouseClick(toggleRow, 40, toggleRow.height / 2);
            compare(root.changes, [true]);
            verify(!findChild(toggleRow, "switch").checked);
            var sw = findChild(toggleRow, "switch");
            mouseClick(sw);
            compare(root.changes, [true, true]);
            verify(!sw.checked);
            root.toggled = true;
            verify(sw.checked);
            mouseClick(toggleRow, 40, toggleRow.height / 2);
            compare(root.changes, [true, true, false]);
            root.toggled = false;
        }

        function test_inputCancelledStillReports() {
            mouseClick(inputRow);
            var d = inputRow.openDialog;
            tryCompare(d, "opened", true, root.patience);
            mouseClick(findChild(d.footer, "cancel"));
            tryCompare(root, "changes", ["nothing"], root.patience);
        }

        function test_optionsOpenAtTheCurrentChoice() {
            mouseClick(optionsRow);
            var d = optionsRow.openDialog;
            tryCompare(d, "opened", true, root.patience);
            var current = d.rows.itemAt(47);
            var flick = d.contentItem;
            tryVerify(function() { return current.y >= flick.contentY && current.y + current.height <= flick.contentY + flick.height + 0.5 }, root.patience);
            verify(flick.contentY > 0);
            // The radio of the current choice ends with nothing; a row ends with its option.
            mouseClick(findChild(current, "radio"));
            tryCompare(root, "changes", ["nothing"], root.patience);
            mouseClick(optionsRow);
            d = optionsRow.openDialog;
            tryCompare(d, "opened", true, root.patience);
            waitForRendering(d.contentItem);
            var row = d.rows.itemAt(47);
            mouseClick(row, row.width - 20, row.height / 2);
            tryCompare(root, "changes", ["nothing", 47], root.patience);
        }

        function test_groupCornersAndDividers() {
            var cases = [[first, [16, 16, 0, 0], true], [middle, [0, 0, 0, 0], true], [last, [0, 0, 16, 16], false],
                         [only, [16, 16, 16, 16], false], [loose, [0, 0, 0, 0], true], [dragged, [0, 0, 0, 0], false]];
            for (var i = 0; i < cases.length; ++i) {
                compare(corners(cases[i][0]), cases[i][1], cases[i][0].title);
                compare(findChild(cases[i][0], "divider").visible, cases[i][2], cases[i][0].title);
            }
            mouseClick(dragged);
            compare(root.changes, []);
        }

        // The list page's row shape: filled inside, cut at rounded corners, following its colour and radii.
        function test_rowSurfaceFillsItsShape() { Surface.check(this, surfaceBox, surface) }
    }
}
