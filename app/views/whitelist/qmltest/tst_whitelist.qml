import QtQuick
import QtTest
import "qrc:/views"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 720
    height: 800

    Component { id: viewComponent; WhitelistView { anchors.fill: parent } }

    TestCase {
        name: "WhitelistPage"
        when: windowShown

        property var dialog: null
        function init() { testState.reset() }
        function cleanup() {
            if (dialog && dialog.opened) dialog.close();
            dialog = null;
        }
        function make() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            return view;
        }
        function openedDialog(view) {
            tryVerify(function() { return view.openDialog !== null && view.openDialog.opened }, root.patience);
            dialog = view.openDialog;
            waitForRendering(view);
            return dialog;
        }
        function helper(field) { return findChild(field, "helper").text }
        function typeInto(field, text) {
            field.input.forceActiveFocus();
            field.input.selectAll();
            field.input.remove(0, field.input.length);
            for (var i = 0; i < text.length; ++i) keyClick(text[i]);
        }

        function test_overviewBeforeAnyRun() {
            var view = make();
            compare(findChild(view, "overviewText").text, "Waiting for the first run");
            verify(findChild(view, "whitelistNowButton").enabled);
            verify(findChild(view, "pollIntervalTile").visible);
            verify(findChild(view, "moskIntervalTile").visible);
        }

        function test_anIntervalOutOfRangeIsRefusedUnderTheField() {
            var view = make();
            var before = testState.settings();
            mouseClick(findChild(view, "pollIntervalTile"));
            var d = openedDialog(view);
            typeInto(d.field, "3601");
            mouseClick(findChild(d, "submit"));
            compare(helper(d.field), "Enter 1–3600 seconds");
            verify(d.opened);
            compare(testState.settings(), before);
            typeInto(d.field, "120");
            mouseClick(findChild(d, "submit"));
            tryVerify(function() { return view.openDialog === null }, root.patience);
            verify(testState.settings().indexOf('"pollSeconds":120') >= 0);
        }

        function test_aMoskUrlWithoutTokenIsRefusedUnderTheField() {
            var view = make();
            var before = testState.settings();
            mouseClick(findChild(view, "addTokenButton"));
            var d = openedDialog(view);
            d.kind = "mosk";
            var field = findChild(d, "tokenField");
            typeInto(field, "https://mosk.test/open?id=7");
            mouseClick(findChild(d, "submit"));
            compare(helper(field), "Paste the full whitelist link from mosk (token_xxx)");
            verify(d.opened);
            compare(testState.settings(), before);
            // The same text against the other kind's rule.
            d.kind = "zelk";
            field.validate();
            compare(helper(field), "A token starts with zelkf_ and has no spaces or separators");
        }

        function test_addEditAndDeleteAnEntry() {
            var view = make();
            mouseClick(findChild(view, "addTokenButton"));
            var d = openedDialog(view);
            typeInto(findChild(d, "tokenField"), "zelkf_second");
            mouseClick(findChild(d, "submit"));
            tryVerify(function() { return findChild(view, "entry_zelk_1") !== null }, root.patience);
            mouseClick(findChild(view, "entry_zelk_1"));
            d = openedDialog(view);
            verify(!findChild(d, "kindSelector").visible);
            typeInto(findChild(d, "nameField"), "Work");
            mouseClick(findChild(d, "submit"));
            tryVerify(function() { return testState.settings().indexOf('"name":"Work"') >= 0 }, root.patience);
            mouseClick(findChild(findChild(view, "entry_mosk_0"), "deleteButton"));
            d = openedDialog(view);
            compare(d.message, "Are you sure you want to delete this mosk link?");
            mouseClick(findChild(d, "confirm"));
            tryVerify(function() { return testState.settings().indexOf("token_office") < 0 }, root.patience);
        }
    }
}
