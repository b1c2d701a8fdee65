import QtQuick
import QtTest
import ZelkVarnel.Sheets
import "qrc:/widgets/sheets"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 600

    readonly property string file: testDir + "/shared_preferences.json"
    SettingsSource { id: store }
    SettingsSource { id: reread }

    ConfigToggleItem { id: toggle; width: 400; source: store; key: "allowLan"; titleOf: function() { return "Allow LAN" } }
    ConfigTextItem {
        id: text
        y: 60
        width: 400
        source: store
        key: "interfaceName"
        titleOf: function() { return "Interface" }
        normalize: function(t) { return t.replace(/^[\s:]+|[\s:]+$/g, "") }
    }
    ConfigOptionsItem {
        id: options
        y: 120
        width: 400
        source: store
        key: "logLevel"
        defaultValue: "info"
        options: ["debug", "info", "warning"]
        textBuilder: function(v) { return v.toUpperCase() }
        titleOf: function() { return "Log level" }
    }

    TestCase {
        name: "ConfigItems"
        when: windowShown

        function initTestCase() { verify(store.open(root.file), store.lastError()); }
        function dialogOf(row) {
            mouseClick(row);
            tryCompare(row.openDialog, "opened", true, root.patience);
            return row.openDialog;
        }

        function test_toggleWritesThePreferencesFile() {
            compare(toggle.value, false);
            mouseClick(toggle, 40, toggle.height / 2);
            compare(toggle.value, true);
            verify(reread.open(root.file));
            compare(reread.value("allowLan"), true);
        }

        function test_textNormalisesAndRefusesBlanks() {
            var d = dialogOf(text);
            d.field.text = " :  ";
            d.submit();
            compare(findChild(d.field, "helper").text, "Interface cannot be empty");
            verify(d.opened);
            d.field.text = ": eth0 :";
            d.submit();
            tryCompare(text, "openDialog", null, root.patience);
            compare(store.value("interfaceName"), "eth0");
            compare(text.subtitle, "eth0");

            d = dialogOf(text);
            d.close();
            tryCompare(text, "openDialog", null, root.patience);
            compare(store.value("interfaceName"), "eth0");
        }

        function test_optionsFollowChangesElsewhere() {
            compare(options.subtitle, "INFO");
            store.setValue("logLevel", "debug");
            compare(options.subtitle, "DEBUG");
            var d = dialogOf(options);
            waitForRendering(d.contentItem);
            // The radio of the current choice closes without a value: nothing changes.
            mouseClick(findChild(d.rows.itemAt(0), "radio"));
            tryCompare(options, "openDialog", null, root.patience);
            compare(store.value("logLevel"), "debug");
            d = dialogOf(options);
            waitForRendering(d.contentItem);
            mouseClick(d.rows.itemAt(2), d.rows.itemAt(2).width - 20, 20);
            tryCompare(options, "openDialog", null, root.patience);
            compare(store.value("logLevel"), "warning");
            compare(options.subtitle, "WARNING");
        }
    }
}
