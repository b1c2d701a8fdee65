import QtQuick
import QtQuick.Templates as T
import QtTest
import ZelkVarnel.Tools
import "qrc:/views"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 480
    height: 800

    Component { id: resourcesComponent; ResourcesView { anchors.fill: parent } }
    Component { id: backupComponent; BackupAndRestore { anchors.fill: parent } }

    TestCase {
        name: "ToolsScreens"
        when: windowShown

        property var dialog: null
        function init() { testState.reset() }
        // A dialog left open by a failed check would take the next test's clicks.
        function cleanup() {
            if (dialog && dialog.opened) dialog.close();
            dialog = null;
        }
        function make(component) {
            var view = createTemporaryObject(component, root);
            waitForRendering(view);
            return view;
        }
        function helper(field) { return findChild(field, "helper").text }
        function typeInto(field, text) {
            field.input.forceActiveFocus();
            field.input.selectAll();
            field.input.remove(0, field.input.length);
            for (var i = 0; i < text.length; ++i) keyClick(text[i]);
        }
        // Waits for the dialog a holder opened.
        function opened(holder) {
            tryVerify(function() { return holder.openDialog !== null && holder.openDialog.opened }, root.patience);
            dialog = holder.openDialog;
            waitForRendering(dialog.contentItem);
            return dialog;
        }

        // "0" keeps the dialog open with the message and writes nothing; "12" is stored.
        function test_intervalIsRefusedUnderTheField() {
            var view = make(resourcesComponent);
            var item = findChild(view, "geoIntervalItem");
            mouseClick(item);
            var d = opened(item);
            typeInto(d.field, "0");
            mouseClick(findChild(d.footer, "submit"));
            compare(helper(d.field), "The auto-update interval must be greater than 0");
            verify(d.opened);
            testState.flush();
            compare(testState.interval(), 24);
            typeInto(d.field, "12");
            mouseClick(findChild(d.footer, "submit"));
            tryCompare(d, "opened", false, root.patience);
            testState.flush();
            compare(testState.interval(), 12);
            tryCompare(item, "subtitle", "12 hours", root.patience);
        }

        // A refused address stays in the dialog; Reset stores the default only when it differs.
        function test_geoAddressDialog() {
            var view = make(resourcesComponent);
            var row = findChild(view, "geo_GEOSITE");
            var before = testState.url("GEOSITE");
            row.editUrl();
            var d = opened(row);
            compare(d.field.text, before);
            compare(findChild(d.footer, "cancel") !== null, true);
            typeInto(d.field, "ftp:/x");
            mouseClick(findChild(d.footer, "submit"));
            compare(helper(d.field), "must be a URL");
            verify(d.opened);
            typeInto(d.field, "http://127.0.0.1:9/site.dat");
            mouseClick(findChild(d.footer, "submit"));
            tryCompare(d, "opened", false, root.patience);
            testState.flush();
            compare(testState.url("GEOSITE"), "http://127.0.0.1:9/site.dat");
            row.editUrl();
            d = opened(row);
            mouseClick(findChild(d.footer, "reset"));
            tryCompare(d, "opened", false, root.patience);
            testState.flush();
            compare(testState.url("GEOSITE"), before);
            // Without a file a row has no chips; every row with an address has its menu.
            verify(!findChild(row, "sizeChip").visible || row.info.exists);
            verify(findChild(row, "more") !== null);
        }

        // The WebDAV address "ftp:/x" is refused under the field and nothing is written; a valid
        // account gets "backup.zip", shows the account block, and Delete unbinds it.
        function test_webDavDialog() {
            var view = make(backupComponent);
            verify(findChild(view, "bindItem").visible);
            mouseClick(findChild(view, "bind"));
            var d = opened(view);
            verify(!findChild(d.footer, "delete").visible);
            typeInto(d.addressField, "ftp:/x");
            typeInto(d.accountField, "me");
            mouseClick(findChild(d.footer, "save"));
            compare(helper(d.addressField), "Please enter a valid WebDAV address");
            compare(helper(d.passwordField), "Password cannot be empty");
            verify(d.opened);
            compare(testState.dav(), undefined);
            typeInto(d.addressField, "http://127.0.0.1:9/dav/");
            typeInto(d.passwordField, "pw");
            compare(findChild(d, "passwordDots").text, "\u2022\u2022");
            mouseClick(findChild(d, "showPassword"));
            verify(!findChild(d, "passwordDots").visible);
            mouseClick(findChild(d.footer, "save"));
            tryCompare(d, "opened", false, root.patience);
            testState.flush();
            compare(testState.dav().fileName, "backup.zip");
            compare(testState.dav().user, "me");
            tryVerify(function() { return findChild(view, "accountItem").visible }, root.patience);
            verify(!findChild(view, "bindItem").visible);
            compare(findChild(view, "accountUser").text, "me");

            waitForRendering(view);
            mouseClick(findChild(view, "edit"));
            d = opened(view);
            compare(d.addressField.text, "http://127.0.0.1:9/dav/");
            mouseClick(findChild(d.footer, "delete"));
            tryCompare(d, "opened", false, root.patience);
            testState.flush();
            compare(testState.dav(), undefined);
            tryVerify(function() { return findChild(view, "bindItem").visible }, root.patience);
        }

        // Editing an account keeps its file name; the strategy dialog writes the choice.
        function test_fileNameAndStrategy() {
            testState.bindDav();
            var view = make(backupComponent);
            mouseClick(findChild(view, "edit"));
            var d = opened(view);
            typeInto(d.accountField, "bob");
            mouseClick(findChild(d.footer, "save"));
            tryCompare(d, "opened", false, root.patience);
            testState.flush();
            compare(testState.dav().fileName, "mine.zip");
            compare(testState.dav().user, "bob");

            mouseClick(findChild(view, "strategy"));
            d = opened(view);
            compare(d.options, ["compatible", "override"]);
            compare(d.value, "compatible");
            mouseClick(d.rows.itemAt(1));
            tryCompare(d, "opened", false, root.patience);
            testState.flush();
            compare(testState.strategy(), "override");
            tryCompare(findChild(view, "strategy"), "text", "Override", root.patience);
        }

        // Dismissing the restore options starts nothing.
        function test_restoreOptionsDismissed() {
            var view = make(backupComponent);
            mouseClick(findChild(view, "localRestoreItem"));
            var d = opened(view);
            verify(findChild(d, "onlyProfiles") !== null && findChild(d, "all") !== null);
            d.close();
            tryCompare(d, "opened", false, root.patience);
            verify(!view.model.busy);
        }
    }
}
