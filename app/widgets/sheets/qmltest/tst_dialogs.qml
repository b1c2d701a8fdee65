import QtQuick
import QtTest
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 1000
    height: 1000

    Item { id: small; width: 300; height: 400 }
    Item { id: large; width: 1000; height: 1000 }

    Component {
        id: tall
        CommonDialog {
            title: "Tall"
            Rectangle { width: 10; height: 2000 }
        }
    }
    Component { id: input; InputDialog { title: "Name" } }
    Component { id: add; AddDialog { title: "Add" } }
    Component { id: message; MessageDialog { title: "Tip" } }
    TextMetrics { id: metrics }

    TestCase {
        name: "Dialogs"
        when: windowShown

        function open(component, props) {
            var out = { done: false, result: undefined };
            out.dialog = Dialogs.showCommonDialog(component, props.parent || large, props, function(r) {
                out.done = true;
                out.result = r;
            });
            tryCompare(out.dialog, "opened", true, root.patience);
            return out;
        }
        function press(dialog, name) {
            var b = findChild(dialog.footer, name);
            verify(b !== null, name);
            mouseClick(b);
        }
        function helper(field) { return findChild(field, "helper").text; }
        // The item below `item` that shows `text`.
        function showing(item, text) {
            if (item.text === text) return item;
            var children = item.children || [];
            for (var i = 0; i < children.length; ++i) {
                var found = showing(children[i], text);
                if (found) return found;
            }
            if (item.contentItem && item.contentItem !== item) return showing(item.contentItem, text);
            return null;
        }

        function test_frameFollowsTheWindow() {
            var cases = [[small, 260, 360], [large, 300, 500]];
            for (var i = 0; i < cases.length; ++i) {
                var d = open(tall, { parent: cases[i][0] });
                compare(d.dialog.bodyWidth, cases[i][1]);
                tryCompare(findChild(d.dialog, "dialogBody"), "width", cases[i][1], root.patience);
                tryCompare(d.dialog, "bodyHeight", cases[i][2], root.patience);
                d.dialog.close();
                tryCompare(d, "done", true, root.patience);
                compare(d.result, undefined);
            }
            var squeezed = open(tall, { parent: small });
            small.width = 20;
            compare(squeezed.dialog.bodyWidth, 0);
            small.width = 300;
            squeezed.dialog.close();
        }

        // A message with markup, as a link's URL may hold, reads as the characters it has; a
        // message of 100 KB opens too.
        function test_messageIsPlainText() {
            var d = open(message, { message: "from http://a/<b>x</b><img src=y>" });
            var text = showing(d.dialog, d.dialog.message);
            verify(text !== null);
            metrics.font = text.font;
            metrics.text = text.text;
            compare(text.lineCount, 1);
            fuzzyCompare(text.contentWidth, metrics.advanceWidth, 2);
            d.dialog.close();
            var big = open(message, { message: "http://a/" + "x".repeat(100 * 1024) });
            verify(showing(big.dialog, big.dialog.message).lineCount > 1);
            press(big.dialog, "confirm");
            tryCompare(big, "done", true, root.patience);
            compare(big.result, true);
        }

        function test_inputDialogCancelOrReset() {
            var d = open(input, { value: "7890", resetValue: "7890" });
            compare(findChild(d.dialog.footer, "reset"), null);
            press(d.dialog, "cancel");
            tryCompare(d, "done", true, root.patience);
            compare(d.result, undefined);

            d = open(input, { value: "1234", resetValue: "7890" });
            compare(findChild(d.dialog.footer, "cancel"), null);
            press(d.dialog, "reset");
            tryCompare(d, "done", true, root.patience);
            compare(d.result, "7890");
        }

        function test_inputDialogSubmitValidates() {
            var d = open(input, { value: "", validator: function(t) { return t.length ? null : "Required" } });
            press(d.dialog, "submit");
            compare(helper(d.dialog.field), "Required");
            verify(d.dialog.opened);
            d.dialog.field.input.forceActiveFocus();
            keyClick(Qt.Key_A);
            keyClick(Qt.Key_Space);
            keyClick(Qt.Key_Return);
            tryCompare(d, "done", true, root.patience);
            compare(d.result, "a ");
        }

        function test_addDialogRefusesEmpty() {
            var d = open(add, {});
            press(d.dialog, "confirm");
            compare(helper(d.dialog.valueInput), "Value cannot be empty");
            verify(d.dialog.opened);
            d.dialog.close();

            d = open(add, { keyField: { label: "Key", value: "" }, valueField: { label: "Value", value: "v" } });
            press(d.dialog, "confirm");
            compare(helper(d.dialog.keyInput), "Key cannot be empty");
            compare(helper(d.dialog.valueInput), "");
            verify(d.dialog.opened);
            d.dialog.keyInput.text = " k ";
            press(d.dialog, "confirm");
            tryCompare(d, "done", true, root.patience);
            compare(d.result, [" k ", "v"]);
        }

        // Each floating label lies inside its field, so the dialog's body, which clips, shows it whole.
        function test_floatingLabelsAreWhole() {
            var cases = [
                { component: add, props: { keyField: { label: "Key", value: "" }, valueField: { label: "Value", value: "" } },
                  fields: ["keyInput", "valueInput"] },
                { component: add, props: {}, fields: ["valueInput"] },
                { component: input, props: { labelText: "URL" }, fields: ["field"] }
            ];
            for (var i = 0; i < cases.length; ++i) {
                var d = open(cases[i].component, cases[i].props);
                for (var j = 0; j < cases[i].fields.length; ++j) {
                    var name = cases[i].fields[j];
                    var field = name === "field" ? d.dialog.field : d.dialog[name];
                    var label = findChild(field, "fieldLabel");
                    var outline = findChild(field, "fieldOutline");
                    verify(label && outline, name);
                    verify(label.text.length > 0, name);
                    var top = label.mapToItem(field, 0, 0).y;
                    verify(top >= 0, name + " label starts at " + top);
                    // On the outline's top edge.
                    var edge = outline.mapToItem(field, 0, 0).y;
                    fuzzyCompare(top + label.height / 2, edge, 1, name);
                }
                d.dialog.close();
            }
        }

        function test_lengthLimitCountsCharacters() {
            var d = open(add, { valueMaxLength: 3 });
            d.dialog.valueInput.text = "ab\uD83D\uDE00cd";
            compare(d.dialog.valueInput.text, "ab\uD83D\uDE00");
            d.dialog.valueInput.input.forceActiveFocus();
            keyClick(Qt.Key_X);
            compare(d.dialog.valueInput.text, "ab\uD83D\uDE00");
            d.dialog.close();
        }
    }
}
