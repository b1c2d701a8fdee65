import QtQuick
import QtTest
import ZelkVarnel.Editor
import "qrc:/widgets/theme"
import "qrc:/views/editor"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 800
    height: 600
    property var saved: []
    property int pops: 0
    property bool leaveAnswer: true
    property int leaveAsks: 0

    Component {
        id: routeComponent
        PageRoute {
            id: route
            width: root.width
            height: root.height
            property alias page: page
            property var pageProps: ({})
            onPopRequested: root.pops++
            EditorPage {
                id: page
                anchors.fill: parent
                languages: ["yaml"]
            }
        }
    }

    TestCase {
        name: "EditorPage"
        when: windowShown
        property var route: null

        function init() {
            root.saved = [];
            root.pops = 0;
            root.leaveAsks = 0;
            root.leaveAnswer = true;
        }
        function open(props) {
            route = createTemporaryObject(routeComponent, root);
            verify(route);
            for (var k in props) route.page[k] = props[k];
            waitForRendering(route);
            return route.page;
        }
        function editable(props) {
            var p = props || {};
            if (p.onSave === undefined) p.onSave = function(page, title, text) { root.saved = root.saved.concat([[title, text]]) };
            return open(p);
        }
        function type(text) {
            for (var i = 0; i < text.length; ++i) keyClick(text[i]);
        }

        function test_findShowsPositionAndCount() {
            var page = editable({ content: "port: 1\nmixed-port: 2\nPort: 3\n" });
            page.handleSearch();
            var panel = findChild(page, "findPanel");
            tryCompare(panel, "visible", true, root.patience);
            var counter = findChild(page, "matchCounter");
            compare(counter.text, "None");
            var input = findChild(page, "findInput");
            tryCompare(input, "activeFocus", true, root.patience);
            type("port");
            compare(counter.text, "1/3");
            keyClick(Qt.Key_Return);
            compare(counter.text, "2/3");
            compare(page.textEdit.selectedText, "port");
            verify(input.activeFocus);
            // Case sensitive leaves two.
            mouseClick(findChild(page, "caseToggle"));
            compare(page.controller.matchCount, 2);
            // A regular expression that never ends in time reports instead of hanging.
            mouseClick(findChild(page, "regexToggle"));
            page.controller.findQuery = "^(a|aa)*$";
            page.controller.replaceAll("x: 1\n" + "a".repeat(5000) + "!");
            compare(counter.text, "The pattern is too complex to search with");
            mouseClick(findChild(page, "closeFind"));
            compare(panel.visible, false);
        }

        function test_saveFollowsTextAndTitle() {
            var page = editable({ title: "S1", content: "a: 1", titleEditable: true });
            var save = findChild(page, "saveButton");
            verify(save.visible);
            compare(save.enabled, false);
            page.textEdit.forceActiveFocus();
            page.textEdit.cursorPosition = page.textEdit.length;
            keyClick("x");
            compare(save.enabled, true);
            keyClick(Qt.Key_Backspace);
            compare(save.enabled, false);
            var title = findChild(page, "titleField");
            title.forceActiveFocus();
            title.cursorPosition = title.length;
            keyClick("2");
            compare(save.enabled, true);
            mouseClick(save);
            compare(root.saved, [["S12", "a: 1"]]);
            title.forceActiveFocus();
            keyClick(Qt.Key_Backspace);
            compare(save.enabled, false);
            // At most 20 characters.
            type("abcdefghijklmnopqrstuvwxyz");
            compare(title.text.length, 20);
        }

        function test_readOnlyPage() {
            var page = open({ content: "a: 1\nb: 2", supportImport: true, title: "T", titleEditable: true });
            verify(page.readOnly);
            compare(findChild(page, "saveButton").visible, false);
            verify(findChild(page, "titleField").enabled);
            var labels = page.menuBox.items.map(function(e) { return e.label });
            compare(labels, ["Search", "Undo", "Redo"]);
            page.textEdit.select(0, 4);
            compare(page.controller.contextEntries(0, 4, true), ["copy", "selectAll"]);
            var menu = page.openContextMenu(5, 5);
            verify(menu);
            tryCompare(menu, "opened", true, root.patience);
            verify(findChild(menu.contentItem, "menu_copy"));
            verify(!findChild(menu.contentItem, "menu_paste"));
            menu.close();
            page.textEdit.select(0, 0);
            compare(page.openContextMenu(5, 5), null);
        }

        function test_menuOffersImportOnEditablePages() {
            var page = editable({ content: "a: 1", supportImport: true });
            var labels = page.menuBox.items.map(function(e) { return e.label });
            compare(labels, ["Search", "Undo", "Redo", "External fetch"]);
            compare(page.menuBox.items[3].children.map(function(e) { return e.label }),
                    ["Import from URL", "Import from file"]);
            // Undo is offered once there is something to undo.
            compare(page.menuBox.items[1].onPressed, undefined);
            page.controller.replaceAll("b: 2");
            verify(page.menuBox.items[1].onPressed !== undefined);
            page.menuBox.items[1].onPressed();
            compare(page.controller.text(), "a: 1");
        }

        function test_urlDialogValidatesAsTheUserTypes() {
            var page = editable({ content: "a: 1", supportImport: true });
            var dialog = page.handleImportFromUrl();
            tryCompare(dialog, "opened", true, root.patience);
            compare(dialog.title, "Import");
            compare(dialog.validator(""), "Value cannot be empty");
            compare(dialog.validator("not a url"), "Value must be a URL");
            compare(dialog.validator("http://127.0.0.1:1/x.yaml"), null);
            dialog.close();
            tryCompare(dialog, "visible", false, root.patience);
            compare(page.controller.text(), "a: 1");
            compare(page.controller.importing, false);
        }

        function test_lateContentCoversThenCannotBeUndone() {
            var page = editable({});
            var cover = findChild(page, "loadingCover");
            verify(cover.visible);
            compare(page.controller.hasContent, false);
            page.content = "loaded: true";
            tryCompare(cover, "visible", false, root.patience);
            compare(page.textEdit.text, "loaded: true");
            compare(page.textEdit.canUndo, false);
        }

        function test_leaveCallbackDecides() {
            var page = editable({ content: "a: 1", onLeave: function(p, title, text) { root.leaveAsks++; return root.leaveAnswer } });
            root.leaveAnswer = false;
            route.maybePop();
            compare(root.leaveAsks, 1);
            compare(root.pops, 0);
            root.leaveAnswer = true;
            route.maybePop();
            compare(root.pops, 1);
        }

        function test_withoutLeaveCallbackItClosesEvenWhenChanged() {
            var page = editable({ content: "a: 1" });
            page.controller.replaceAll("changed");
            route.maybePop();
            compare(root.pops, 1);
        }

        function test_gutterShowsLinesAndFoldMarkers() {
            var page = editable({ content: "a:\n  b: 1\n  c: 2\nd: 3" });
            var gutter = findChild(page, "gutter");
            verify(gutter.width > 20);
            verify(page.controller.isFoldStart(0));
            verify(!page.controller.isFoldStart(3));
            var lineHeight = page.textEdit.positionToRectangle(0).height;
            var y = page.textEdit.topPadding + lineHeight / 2;
            compare(gutter.lineAt(y), 0);
            compare(gutter.lineAt(y + 3 * lineHeight), 3);
            // Scrolled, the numbers follow the text.
            gutter.contentY = lineHeight;
            compare(gutter.lineAt(y), 1);
            // A redraw after a relayout (a narrower page, a longer text) keeps working.
            route.width = 500;
            page.textEdit.text = page.textEdit.text + "\n";
            waitForRendering(page);
            compare(page.controller.lineCount, 5);
        }
    }
}
