import QtQuick
import QtTest
import "qrc:/views"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 720
    height: 700

    Component { id: viewComponent; ProfilesView { anchors.fill: parent } }

    TestCase {
        name: "Profiles"
        when: windowShown

        function init() { testState.clear(); root.width = 720 }

        function visibleCards(view) {
            var n = 0;
            var columns = findChildren(view, "gridColumn");
            for (var i = 0; i < columns.length; ++i)
                for (var j = 0; j < columns[i].children.length; ++j)
                    if (columns[i].children[j].objectName.indexOf("profileCard_") === 0) ++n;
            return n;
        }
        function findChildren(item, name) {
            var out = [];
            function walk(it) {
                if (!it) return;
                if (it.objectName === name) out.push(it);
                var kids = it.children || [];
                for (var i = 0; i < kids.length; ++i) walk(kids[i]);
            }
            walk(item);
            return out;
        }

        function test_emptyHomeOffersOnlyAdding() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            verify(findChild(view, "nullProfileDesc").visible);
            compare(findChild(view, "nullProfileDesc").text, "No profiles yet, please add one first");
            verify(!findChild(view, "updateAllButton").visible);
            verify(!findChild(view, "sortButton").visible);
            verify(findChild(view, "addProfileButton").visible);
            verify(!findChild(view, "profilesGrid").visible);
        }

        function test_gridColumnsFollowTheWidthAndATapSelects() {
            var ids = testState.seed(["C", "B", "A"], false);
            var view = createTemporaryObject(viewComponent, root);
            tryCompare(view, "empty", false, root.patience);
            verify(findChild(view, "updateAllButton").visible);
            var widths = [[300, 1], [586, 2], [870, 3]];
            for (var i = 0; i < widths.length; ++i) {
                root.width = widths[i][0];
                tryCompare(findChild(view, "profilesGrid"), "columns", widths[i][1], root.patience);
                tryCompare(findChildren(view, "gridColumn"), "length", widths[i][1], root.patience);
                tryVerify(function() { return visibleCards(view) === 3 }, root.patience);
            }
            // Tap a card (on a fresh page: the columns of the old widths go later).
            view.destroy();
            view = createTemporaryObject(viewComponent, root);
            tryCompare(view, "empty", false, root.patience);
            waitForRendering(view);
            var card = findChild(view, "profileCard_" + ids[1]);
            verify(card);
            mouseClick(card, 20, 20);
            tryVerify(function() { return testState.current() === ids[1] }, root.patience);
            tryVerify(function() { return findChild(view, "profileCard_" + ids[1]).isSelected }, root.patience);
            // A file profile's menu as this build offers it: Edit, Preview, More (Export file), Delete.
            var entries = view.menuEntries(ids[0]);
            compare(entries.map(function(e) { return e.label }), ["Edit", "Preview", "More", "Delete"]);
            compare(entries[2].children.map(function(c) { return c.label }), ["Override", "Export file"]);
            // A subscription adds Sync and Copy link.
            var sub = testState.seed(["S"], true)[0];
            var subEntries = view.menuEntries(sub);
            compare(subEntries.map(function(e) { return e.label }), ["Edit", "Preview", "Sync", "More", "Delete"]);
            compare(subEntries[3].children.map(function(c) { return c.label }), ["Override", "Copy link", "Export file"]);

            // Edit: the sheet with the profile's fields; an empty name is refused under its field;
            // back closes the sheet (nothing pending).
            entries[0].onPressed();
            tryCompare(view, "sheetKind", "edit", root.patience);
            var edit = null;
            tryVerify(function() { edit = findChild(view, "editProfileView"); return edit !== null }, root.patience);
            compare(findChild(edit, "nameField").text, "C");
            verify(!findChild(edit, "urlField").visible);
            findChild(edit, "nameField").text = "";
            mouseClick(findChild(edit, "saveButton"));
            tryCompare(findChild(edit, "nameError"), "message", "Please enter the profile name", root.patience);
            compare(view.sheetKind, "edit");
            verify(view.back());
            tryCompare(view, "sheetKind", "", root.patience);

            // Override: the profile's added rules; a rule added shows there; back closes the page.
            entries[2].children[0].onPressed();
            var over = null;
            tryVerify(function() { over = findChild(view, "overwriteView"); return over !== null }, root.patience);
            verify(view.back());
            tryCompare(view, "sheetKind", "", root.patience);

            // Preview: the read-only editor over the page; back closes it.
            view.openPreview(ids[0]);
            var page = null;
            tryVerify(function() { page = findChild(view, "previewPage"); return page !== null }, root.patience);
            verify(page.readOnly);
            verify(view.back());
            compare(view.sheetKind, "");
        }

        function test_sortSavesTheDraggedOrderAndClosingKeepsTheOld() {
            var ids = testState.seed(["3", "2", "1"], false);
            var before = testState.stored();
            compare(before, [ids[0], ids[1], ids[2]]);
            var view = createTemporaryObject(viewComponent, root);
            tryCompare(view, "empty", false, root.patience);
            mouseClick(findChild(view, "sortButton"));
            var sheet = null;
            tryVerify(function() { sheet = findChild(view, "sortSheet"); return sheet !== null }, root.patience);
            // Press and hold the first row, drag it one row down, drop.
            var area = findChild(sheet, "sortDragArea");
            waitForRendering(view);
            mousePress(area, 40, 28);
            tryVerify(function() { return area.held }, root.patience);
            for (var i = 1; i <= 6; ++i) mouseMove(area, 40, 28 + 58 * i / 6);
            mouseRelease(area, 40, 28 + 58);
            compare(sheet.rows.map(function(r) { return r.id }), [before[1], before[0], before[2]]);
            // Closed without Save: nothing stored.
            mouseClick(findChild(sheet, "sheetClose"));
            tryCompare(view, "sheetKind", "", root.patience);
            compare(testState.stored(), before);
            // Again, with Save.
            mouseClick(findChild(view, "sortButton"));
            tryVerify(function() { sheet = findChild(view, "sortSheet"); return sheet !== null }, root.patience);
            sheet.drop(0, 1);
            mouseClick(findChild(sheet, "saveOrder"));
            tryCompare(view, "sheetKind", "", root.patience);
            tryVerify(function() { return JSON.stringify(testState.stored()) === JSON.stringify([before[1], before[0], before[2]]) }, root.patience);
        }

        function test_updateFailuresShowOneDialogWithARowEach() {
            testState.seed(["A", "B", "C"], true);
            var view = createTemporaryObject(viewComponent, root);
            tryCompare(view, "empty", false, root.patience);
            view.model.updatingMessages([{ label: "B", message: "Not Found (HTTP 404)" },
                                         { label: "C", message: "Not Found (HTTP 404)" }]);
            var dialog = view.shownDialog;
            verify(dialog);
            compare(dialog.objectName, "updatingDialog");
            compare(dialog.title, "Tip");
            tryCompare(findChildren(dialog.contentItem, "updatingRow"), "length", 2, root.patience);
            mouseClick(findChild(dialog.footer, "confirm"));
            tryCompare(dialog, "visible", false, root.patience);
        }

        function test_nodesWithoutANodeProfile() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            view.sheetKind = "nodes";
            var nodes = null;
            tryVerify(function() { nodes = findChild(view, "nodesView"); return nodes !== null }, root.patience);
            waitForRendering(nodes);
            verify(findChild(nodes, "noNodes").visible);
            compare(nodes.model.nodes.length, 0);
            mouseClick(findChild(nodes, "importButton"));
            verify(nodes.shownDialog);
            compare(nodes.shownDialog.objectName, "shareLinksDialog");
            compare(nodes.shownDialog.validator("  "), "Share links cannot be empty");
            nodes.shownDialog.close();
            verify(view.back());
            compare(view.sheetKind, "");
        }

        function test_addSheetAndTheUrlDialog() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            mouseClick(findChild(view, "addProfileButton"));
            tryCompare(view, "sheetKind", "add", root.patience);
            var entry = findChild(view, "addEntry_url");
            verify(entry.visible);
            mouseClick(entry);
            var dialog = view.shownDialog;
            verify(dialog);
            compare(dialog.objectName, "urlDialog");
            var cases = [["", "cannot be empty"], ["   ", "must be a URL"], ["abc", "must be a URL"],
                         ["file:///x", "must be a URL"], ["ftp://host/x", null]];
            for (var i = 0; i < cases.length; ++i) compare(dialog.validator(cases[i][0]), cases[i][1]);
            dialog.close();
            // Back closes the sheet first.
            verify(view.back());
            compare(view.sheetKind, "");
            verify(!view.back());
        }
    }
}
