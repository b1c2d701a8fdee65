import QtQuick
import QtTest
import ZelkVarnel.Scripts
import "qrc:/widgets/theme"
import "qrc:/views/scripts"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 720
    height: 800
    property int pops: 0

    Component {
        id: screenComponent
        Item {
            anchors.fill: parent
            property alias store: store
            property alias view: view
            MemoryScriptStore { id: store; folder: testFolder }
            PageRoute {
                anchors.fill: parent
                onPopRequested: root.pops++
                ScriptsView { id: view; anchors.fill: parent; store: store }
            }
        }
    }

    TestCase {
        name: "ScriptsView"
        when: windowShown
        property var screen: null
        property var view: null
        property var store: null

        function init() {
            root.pops = 0;
            screen = createTemporaryObject(screenComponent, root);
            view = screen.view;
            store = screen.store;
        }
        function answer(dialog, value) {
            tryCompare(dialog, "opened", true, root.patience);
            dialog.pop(value);
            tryCompare(dialog, "visible", false, root.patience);
        }
        function editorBack() {
            var route = view.editor.parent;
            route.maybePop();
        }

        function test_emptyListAndANewScriptAskedForAName() {
            compare(findChild(view, "nullTip").text, "No Script yet");
            mouseClick(findChild(view, "addButton"));
            verify(view.editor);
            compare(view.editor.title, "");
            compare(view.editor.controller.text(), "const main = (config) => {\n  return config;\n}");
            view.editor.save();
            var dialog = view.shownDialog;
            tryCompare(dialog, "opened", true, root.patience);
            compare(dialog.objectName, "nameDialog");
            compare(dialog.hintText, "Please enter a script name");
            compare(dialog.validator(""), "Name cannot be empty");
            // Cancelled: the list stays empty, the editor open.
            answer(dialog, undefined);
            compare(view.viewModel.scripts.length, 0);
            verify(view.editor);
            view.editor.save();
            answer(view.shownDialog, "S1");
            tryCompare(view, "editor", null, root.patience);
            compare(view.viewModel.scripts.length, 1);
            compare(view.viewModel.scripts[0].label, "S1");
            verify(store.fileExists(view.viewModel.scripts[0].id));
        }

        function test_aTakenNameIsRefused() {
            store.add("S1", "one");
            var two = store.add("S2", "two");
            mouseClick(findChild(view, "script_S2"));
            verify(view.editor);
            compare(view.editor.controller.text(), "two");
            view.editor.editedTitle = "S1";
            view.editor.controller.replaceAll("changed");
            view.editor.save();
            var dialog = view.shownDialog;
            tryCompare(dialog, "opened", true, root.patience);
            compare(dialog.message, "Name already exists");
            answer(dialog, true);
            compare(view.viewModel.scripts.map(function(s) { return s.label }), ["S1", "S2"]);
            compare(store.textOf(two), "changed");
            verify(view.editor);
        }

        function test_leavingAfterATitleChangeDoesNotAsk() {
            store.add("S1", "one");
            mouseClick(findChild(view, "script_S1"));
            view.editor.editedTitle = "Other";
            editorBack();
            tryCompare(view, "editor", null, root.patience);
            compare(view.viewModel.scripts[0].label, "S1");
        }

        function test_leavingAChangedTextAsks() {
            var id = store.add("S1", "one");
            mouseClick(findChild(view, "script_S1"));
            view.editor.controller.replaceAll("two");
            editorBack();
            var dialog = view.shownDialog;
            tryCompare(dialog, "opened", true, root.patience);
            compare(dialog.message, "Save the changes?");
            // Refused: closes without saving.
            answer(dialog, undefined);
            tryCompare(view, "editor", null, root.patience);
            compare(store.textOf(id), "one");
            // Confirmed: saves and closes.
            mouseClick(findChild(view, "script_S1"));
            view.editor.controller.replaceAll("three");
            editorBack();
            answer(view.shownDialog, true);
            tryCompare(view, "editor", null, root.patience);
            compare(store.textOf(id), "three");
        }

        function test_selectionSelectAllDeleteAndBack() {
            var a = store.add("a", "1");
            var b = store.add("b", "2");
            mouseClick(findChild(findChild(view, "script_a"), "check"));
            verify(view.viewModel.selecting);
            verify(findChild(view, "deleteButton").visible);
            verify(!findChild(view, "addButton").visible);
            // A tap on a row now selects instead of opening.
            mouseClick(findChild(view, "script_b"));
            compare(view.editor, null);
            compare(view.viewModel.selection.length, 2);
            mouseClick(findChild(view, "selectAllButton"));
            compare(view.viewModel.selection.length, 0);
            mouseClick(findChild(findChild(view, "script_b"), "check"));
            // Back clears the selection first, then leaves.
            view.parent.maybePop();
            compare(view.viewModel.selecting, false);
            compare(root.pops, 0);
            view.parent.maybePop();
            compare(root.pops, 1);
            // Delete after confirming.
            mouseClick(findChild(findChild(view, "script_a"), "check"));
            compare(view.viewModel.selection.length, 1);
            waitForRendering(view);
            mouseClick(findChild(view, "deleteButton"));
            var dialog = view.shownDialog;
            tryCompare(dialog, "opened", true, root.patience);
            compare(dialog.message, "Are you sure you want to delete the selected Script?");
            answer(dialog, true);
            compare(view.viewModel.scripts.map(function(s) { return s.label }), ["b"]);
            verify(!store.fileExists(a));
            verify(store.fileExists(b));
        }
    }
}
