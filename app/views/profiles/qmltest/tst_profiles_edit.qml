import QtQuick
import QtTest
import "qrc:/views"

// The edit page's document editor over fake state: the file menu's entries, the editor opening
// with the document, an unchanged leave, and a changed one asking first.
Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 720
    height: 700

    Component { id: editComponent; EditProfileView { anchors.fill: parent } }

    TestCase {
        name: "EditDocument"
        when: windowShown

        function init() { testState.clear(); testState.answerDialogs(true) }
        function cleanup() { testState.answerDialogs(false) }

        function test_theDocumentIsEditedInPlace() {
            var id = testState.seed(["Mine"], false)[0];
            testState.writeDocument(id, "rules:\n  - MATCH,DIRECT\n");
            var view = createTemporaryObject(editComponent, root, { profileId: id });
            var closed = 0;
            view.closed.connect(function() { ++closed });
            tryVerify(function() { return findChild(view, "profileFileItem").visible }, root.patience);
            compare(view.fileMenuEntries.map(function(e) { return e.label }), ["Edit", "Upload"]);
            view.fileMenuEntries[0].onPressed();
            verify(view.editorOpen);
            compare(view.editorText, "rules:\n  - MATCH,DIRECT\n");
            verify(!view.model.pending);
            // Unchanged: back closes the editor, not the page, and asks nothing.
            var asked = testState.dialogTexts().length;
            verify(view.back());
            tryCompare(view, "editorOpen", false, root.patience);
            compare(testState.dialogTexts().length, asked);
            compare(closed, 0);
            // Changed: asked under the profile's name; declined, the edit is dropped (the core's
            // check of a confirmed one is the C++ test's).
            testState.answerDialogs(false);
            view.fileMenuEntries[0].onPressed();
            view.model.leaveEdit("rules:\n  - MATCH,REJECT\n");
            tryCompare(view, "editorOpen", false, root.patience);
            verify(testState.dialogTexts().indexOf("Cache the changes?") >= 0);
            verify(!view.model.pending);
            view.fileMenuEntries[0].onPressed();
            compare(view.editorText, "rules:\n  - MATCH,DIRECT\n");
            verify(view.back());
            tryCompare(view, "editorOpen", false, root.patience);
            compare(closed, 0);
        }
    }
}
