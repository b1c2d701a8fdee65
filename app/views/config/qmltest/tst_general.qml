import QtQuick
import QtQuick.Templates as T
import QtTest
import ZelkVarnel.Config
import "qrc:/views/config"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 480
    height: 800

    StateSettings { id: state }
    Component { id: viewComponent; ConfigView { anchors.fill: parent } }

    TestCase {
        name: "GeneralSettings"
        when: windowShown

        property var dialog: null
        function init() { testState.reset() }
        // A dialog left open by a failed check would take the next test's clicks.
        function cleanup() {
            if (dialog && dialog.opened) dialog.close();
            dialog = null;
        }
        function listOf(view) { return findChild(view, "generalList") }
        function makeView() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            return view;
        }
        // The row, scrolled into the view.
        function row(view, name) {
            var r = findChild(view, name);
            verify(r !== null, name);
            var list = listOf(view);
            var y = r.mapToItem(list.contentItem, 0, 0).y;
            if (y < list.contentY || y + r.height > list.contentY + list.height) {
                list.contentY = Math.max(0, Math.min(y, list.contentHeight - list.height));
                waitForRendering(view);
            }
            return r;
        }
        function v(path) { state.revision; return state.value(path) }
        function helper(field) { return findChild(field, "helper").text }
        function typeInto(field, text) {
            field.input.forceActiveFocus();
            field.input.selectAll();
            field.input.remove(0, field.input.length);
            for (var i = 0; i < text.length; ++i) keyClick(text[i]);
        }
        function openPorts(view) {
            mouseClick(row(view, "portItem"));
            var list = listOf(view);
            tryVerify(function() { return list.openDialog !== null && list.openDialog.opened }, root.patience);
            dialog = list.openDialog;
            waitForRendering(view);
            return dialog;
        }

        function test_togglesWriteAtOnce() {
            var view = makeView();
            mouseClick(row(view, "allowLanItem"), 40, 20);
            tryVerify(function() { return v("patch.allow-lan") === true }, root.patience);
            mouseClick(row(view, "externalControllerItem"), 40, 20);
            tryVerify(function() { return v("patch.external-controller") === "127.0.0.1:9090" }, root.patience);
            tryVerify(function() { return row(view, "externalControllerItem").value === true }, root.patience);
            mouseClick(row(view, "findProcessItem"), 40, 20);
            tryVerify(function() { return v("patch.find-process-mode") === "off" }, root.patience);
        }

        function test_authenticationShowsItsSection() {
            var view = makeView();
            verify(!row(view, "accountItem").visible);
            mouseClick(row(view, "authenticationItem"), 40, 20);
            tryVerify(function() { return row(view, "accountItem").visible }, root.patience);
            compare(String(v("network.authentication.username")).length, 8);
            compare(row(view, "passwordItem").subtitle, "\u2022".repeat(16));
        }

        // The case table of refused ports: the message under the field, nothing written.
        function test_portDialogRefusesAndWrites() {
            var view = makeView();
            var d = openPorts(view);
            var mixed = d.fields.itemAt(0);
            var cases = [["1023", "Mixed port must be between 1024 and 49151"],
                         ["49152", "Mixed port must be between 1024 and 49151"],
                         ["", "Mixed port cannot be empty"]];
            for (var i = 0; i < cases.length; ++i) {
                typeInto(mixed, cases[i][0]);
                mouseClick(findChild(d.footer, "submit"));
                compare(helper(mixed), cases[i][1], cases[i][0]);
                verify(d.opened);
                compare(v("patch.mixed-port"), "7890");
            }
            // Letters never arrive: the field takes digits only, five at most.
            typeInto(mixed, "7a8b91234");
            compare(mixed.text, "78912");
            typeInto(mixed, "7891");
            compare(helper(mixed), "");
            mouseClick(findChild(d.footer, "submit"));
            tryVerify(function() { return !d.opened }, root.patience);
            tryVerify(function() { return v("patch.mixed-port") === "7891" }, root.patience);
            tryCompare(row(view, "portItem"), "subtitle", "7891", root.patience);
        }

        function test_aHiddenConflictExpandsTheDialog() {
            var view = makeView();
            var d = openPorts(view);
            verify(!d.fields.itemAt(2).visible);
            d.model.setText(2, "7890");
            mouseClick(findChild(d.footer, "submit"));
            tryVerify(function() { return d.fields.itemAt(2).visible }, root.patience);
            tryCompare(findChild(d.fields.itemAt(2), "helper"), "text", "Please enter a different port", root.patience);
            compare(helper(d.fields.itemAt(0)), "Please enter a different port");
            verify(d.opened);
            compare(v("patch.socks-port"), "0");
            d.close();
        }

        function test_keepAliveRefusesOverflow() {
            var view = makeView();
            mouseClick(row(view, "keepAliveItem"));
            var d = row(view, "keepAliveItem").openDialog;
            dialog = d;
            tryCompare(d, "opened", true, root.patience);
            var field = d.field;
            // Ten characters at most, so no typed number leaves the 64-bit range; letters are refused.
            typeInto(field, "99999999999999999999");
            compare(field.text, "9999999999");
            typeInto(field, "12ab");
            mouseClick(findChild(d.footer, "submit"));
            compare(helper(field), "Interval must be a number");
            verify(d.opened);
            typeInto(field, "45");
            mouseClick(findChild(d.footer, "submit"));
            tryVerify(function() { return v("patch.keep-alive-interval") === "45" }, root.patience);
            compare(row(view, "keepAliveItem").subtitle, "45 seconds");
        }

        function test_userAgentDialog() {
            var view = makeView();
            mouseClick(row(view, "uaItem"));
            var list = listOf(view);
            tryVerify(function() { return list.openDialog !== null && list.openDialog.opened }, root.patience);
            var d = list.openDialog;
            dialog = d;
            waitForRendering(view);
            mouseClick(d.customRow, 20, 20);
            compare(d.groupValue, d.marker);
            d.customField.input.insert(0, "   ");
            mouseClick(findChild(d.footer, "submit"));
            verify(d.opened);
            compare(helper(d.customField), "User-Agent cannot be empty");
            d.customField.input.insert(3, "mine/1.0");
            mouseClick(findChild(d.footer, "submit"));
            tryVerify(function() { return v("patch.global-ua") === "mine/1.0" }, root.patience);
            compare(v("app.customUserAgent"), "mine/1.0");
            tryCompare(row(view, "uaItem"), "subtitle", "mine/1.0", root.patience);
        }

        function test_presetClosesAtOnceAndTestUrlIsChecked() {
            var view = makeView();
            mouseClick(row(view, "uaItem"));
            var list = listOf(view);
            tryVerify(function() { return list.openDialog !== null && list.openDialog.opened }, root.patience);
            var d = list.openDialog;
            dialog = d;
            waitForRendering(view);
            d.choose(d.settings.uaPresets()[0]);
            tryVerify(function() { return !d.opened }, root.patience);
            tryVerify(function() { return v("patch.global-ua") === d.settings.uaPresets()[0] }, root.patience);
            compare(v("app.customUserAgent"), "");

            var url = row(view, "testUrlItem");
            mouseClick(url);
            var u = url.openDialog;
            dialog = u;
            tryCompare(u, "opened", true, root.patience);
            u.field.input.remove(0, u.field.input.length);
            u.field.input.insert(0, "word");
            mouseClick(findChild(u.footer, "submit"));
            compare(helper(u.field), "Test URL must be a URL");
            u.field.input.remove(0, u.field.input.length);
            u.field.input.insert(0, "ftp://files.test/x");
            mouseClick(findChild(u.footer, "submit"));
            tryVerify(function() { return v("app.testUrl") === "ftp://files.test/x" }, root.patience);
        }

        function test_hostsRoundTripInOrder() {
            state.setValue("patch.hosts", [["b.test", "10.0.0.2"], ["a.test", "10.0.0.1"]]);
            var view = makeView();
            mouseClick(row(view, "hostsItem"));
            verify(view.hasOpenPage);
            var page = view.topPage.children[0];
            compare(page.current.length, 2);
            // Maps are equal whatever their order, so an edit is what gets the new order stored.
            page.move(1, 0);
            page.setCurrent([{ key: "a.test", value: "10.0.0.9" }, { key: "b.test", value: "10.0.0.2" }]);
            verify(view.back());
            tryVerify(function() { return JSON.stringify(v("patch.hosts")) === JSON.stringify([["a.test", "10.0.0.9"], ["b.test", "10.0.0.2"]]) }, root.patience);
            verify(!view.hasOpenPage);
        }
    }
}
