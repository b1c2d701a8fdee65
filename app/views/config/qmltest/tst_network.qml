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
    Component { id: advancedComponent; AdvancedConfigView { anchors.fill: parent } }

    TestCase {
        name: "NetworkDnsOnDemand"
        when: windowShown

        property var dialog: null
        function init() { testState.reset() }
        function cleanup() {
            if (dialog && dialog.opened) dialog.close();
            dialog = null;
        }
        function v(path) { state.revision; return state.value(path) }
        function row(item, name) {
            var r = null;
            tryVerify(function() { r = findChild(item, name); return r !== null && r.visible }, root.patience, name);
            return r;
        }
        function make() {
            var view = createTemporaryObject(advancedComponent, root);
            waitForRendering(view);
            return view;
        }
        function open(view, name) {
            waitForRendering(view);
            mouseClick(row(view, name));
            verify(view.hasOpenPage);
            waitForRendering(view);
            return view.topPage.children[view.topPage.children.length - 1];
        }
        function typeText(input, text) {
            for (var i = 0; i < text.length; ++i) {
                if (text.charCodeAt(i) < 128) keyClick(text[i]);
                else input.insert(input.cursorPosition, text[i]);
            }
        }

        // "a.test, b.test，a.test": two new entries; back hands the list to the settings.
        function test_bypassListAddsTwoEntries() {
            var view = make();
            var network = open(view, "networkItem");
            var before = v("network.bypassDomain").length;
            var page = open(network, "bypassDomainItem");
            mouseClick(findChild(page, "addAction"));
            var d = page.openDialog;
            dialog = d;
            tryCompare(d, "opened", true, root.patience);
            typeText(d.valueInput.input, "a.test, b.test\uFF0Ca.test");
            keyClick(Qt.Key_Return);
            tryCompare(page, "openDialog", null, root.patience);
            compare(page.current.length, before + 2);
            verify(view.back());
            tryVerify(function() { return v("network.bypassDomain").length === before + 2 }, root.patience);
            var list = v("network.bypassDomain");
            compare(list.slice(before), ["a.test", "b.test"]);
            // The network page is still open; back closes it, then nothing is left.
            verify(view.back());
            verify(!view.hasOpenPage);
            verify(!view.back());
        }

        function test_customInterfaceModeShowsTheNameRow() {
            var view = make();
            var network = open(view, "networkItem");
            compare(findChild(network, "interfaceNameItem"), null);
            state.setValue("patch.interface-name-mode", "custom");
            var name = row(network, "interfaceNameItem");
            mouseClick(name);
            var d = name.openDialog;
            dialog = d;
            tryCompare(d, "opened", true, root.patience);
            d.field.input.insert(0, "  eth9 ");
            mouseClick(findChild(d.footer, "submit"));
            tryVerify(function() { return v("patch.interface-name") === "eth9" }, root.patience);
            state.setValue("patch.interface-name-mode", "follow");
            tryVerify(function() { return findChild(network, "interfaceNameItem") === null }, root.patience);
            compare(v("patch.interface-name"), "eth9");
        }

        function test_dnsEditsAndResets() {
            var view = make();
            var dns = open(view, "dnsItem");
            mouseClick(row(dns, "overrideDnsItem"), 40, 20);
            tryVerify(function() { return v("overrideDns") === true }, root.patience);
            mouseClick(row(dns, "ipv6Item"), 40, 20);
            tryVerify(function() { return v("patch.dns.ipv6") === true }, root.patience);

            // An empty listen address is refused with its title.
            var listen = row(dns, "listenItem");
            mouseClick(listen);
            var d = listen.openDialog;
            dialog = d;
            tryCompare(d, "opened", true, root.patience);
            d.field.input.remove(0, d.field.input.length);
            mouseClick(findChild(d.footer, "submit"));
            compare(findChild(d.field, "helper").text, "Listen cannot be empty");
            d.field.input.insert(0, "127.0.0.1:5353");
            mouseClick(findChild(d.footer, "submit"));
            tryVerify(function() { return v("patch.dns.listen") === "127.0.0.1:5353" }, root.patience);

            // Declined, the reset leaves everything; confirmed, the defaults are back.
            mouseClick(findChild(dns, "dnsReset"));
            tryVerify(function() { return view.confirm !== null && view.confirm.opened }, root.patience);
            mouseClick(findChild(view.confirm.footer, "cancel"));
            tryVerify(function() { return view.confirm === null }, root.patience);
            compare(v("patch.dns.listen"), "127.0.0.1:5353");
            mouseClick(findChild(dns, "dnsReset"));
            tryVerify(function() { return view.confirm !== null && view.confirm.opened }, root.patience);
            mouseClick(findChild(view.confirm.footer, "confirm"));
            tryVerify(function() { return v("patch.dns.listen") === "0.0.0.0:1053" }, root.patience);
            compare(v("patch.dns.ipv6"), false);
            compare(v("overrideDns"), true);
            tryCompare(row(dns, "listenItem"), "subtitle", "0.0.0.0:1053", root.patience);
        }

        function test_onDemandAddsSelectsAndDeletes() {
            var view = make();
            var page = open(view, "onDemandItem");
            verify(row(page, "ssidsEmpty").visible);
            var names = ["home", "lab", "home"];
            for (var i = 0; i < names.length; ++i) {
                waitForRendering(page);
                mouseClick(row(page, "add"));
                var d = page.openDialog;
                dialog = d;
            tryCompare(d, "opened", true, root.patience);
                d.field.input.insert(0, names[i]);
                mouseClick(findChild(d.footer, "submit"));
                if (i < 2) {
                    tryCompare(page, "openDialog", null, root.patience);
                } else {
                    compare(findChild(d.field, "helper").text, "SSID already exists");
                    d.close();
                    tryCompare(page, "openDialog", null, root.patience);
                }
            }
            tryVerify(function() { return v("excludeSSIDs").length === 2 }, root.patience);
            verify(!findChild(page, "ssidsEmpty").visible);
            waitForRendering(page);
            mouseClick(findChild(row(page, "ssid_lab"), "check"));
            row(page, "delete");
            waitForRendering(page);
            mouseClick(row(page, "selectAll"));
            compare(page.settings.selection.length, 2);
            waitForRendering(page);
            mouseClick(row(page, "delete"));
            tryVerify(function() { return v("excludeSSIDs").length === 0 }, root.patience);
            verify(row(page, "ssidsEmpty").visible);
            verify(row(page, "add").visible);
        }
    }
}
