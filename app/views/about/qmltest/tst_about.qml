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

    Component { id: aboutComponent; AboutView { anchors.fill: parent } }
    Component { id: developerComponent; DeveloperView { anchors.fill: parent } }

    TestCase {
        name: "AboutAndDeveloper"
        when: windowShown

        property var dialog: null
        function init() { testState.reset() }
        function cleanup() {
            if (dialog && dialog.opened) dialog.close();
            dialog = null;
        }
        function make(component) {
            var view = createTemporaryObject(component, root);
            waitForRendering(view);
            return view;
        }
        function openedDialog(view) {
            tryVerify(function() { return view.openDialog !== null && view.openDialog.opened }, root.patience);
            dialog = view.openDialog;
            waitForRendering(view);
            return dialog;
        }

        function test_fiveTapsOnTheHeaderTurnDeveloperModeOn() {
            var view = make(aboutComponent);
            var header = findChild(view, "aboutHeader");
            for (var i = 0; i < 4; ++i) mouseClick(header);
            verify(!testState.developerMode());
            mouseClick(header);
            verify(testState.developerMode());
            compare(testState.notices(), ["success: Developer mode is enabled."]);
        }

        function test_externalLinksAskFirst() {
            var view = make(aboutComponent);
            mouseClick(findChild(view, "projectItem"));
            var d = openedDialog(view);
            compare(d.title, "External link");
            compare(findChild(d, "dialogMessage").text, view.projectUrl);
            compare(findChild(d, "confirm").text, "Go");
        }

        function test_theUpdateAnswerOpensItsDialog() {
            var view = make(aboutComponent);
            view.showUpdateResult({ found: true, tag: "v9.0.0", notes: "- faster", url: "" });
            var d = openedDialog(view);
            compare(d.title, "New version found");
            compare(findChild(d, "confirm").text, "Download");
            verify(findChild(d, "dialogMessage").text.indexOf("v9.0.0") === 0);
            d.close();
            tryVerify(function() { return view.openDialog === null }, root.patience);
            view.showUpdateResult({ found: false });
            d = openedDialog(view);
            compare(d.title, "Check for updates");
            compare(findChild(d, "dialogMessage").text, "The app is already up to date");
        }

        function test_clearDataAsksAndOnlyThenEnds() {
            var view = make(developerComponent);
            mouseClick(findChild(view, "clearDataItem"));
            var d = openedDialog(view);
            compare(findChild(d, "dialogMessage").text, "Are you sure you want to clear all data?");
            mouseClick(findChild(d, "cancel"));
            tryVerify(function() { return view.openDialog === null }, root.patience);
            compare(testState.ended, 0);
            mouseClick(findChild(view, "clearDataItem"));
            d = openedDialog(view);
            mouseClick(findChild(d, "confirm"));
            tryCompare(testState, "ended", 1, root.patience);
        }

        function test_theSwitchTurnsDeveloperModeOffAgain() {
            var view = make(developerComponent);
            view.settings.setValue("app.developerMode", true);
            var item = findChild(view, "developerModeItem");
            tryCompare(item, "value", true, root.patience);
            mouseClick(item);
            tryCompare(item, "value", false, root.patience);
            verify(!testState.developerMode());
        }
    }
}
