import QtQuick
import QtTest
import ZelkVarnel.Rules
import "qrc:/widgets/theme"
import "qrc:/views/rules"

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
            MemoryRuleStore { id: store }
            PageRoute {
                anchors.fill: parent
                onPopRequested: root.pops++
                AddedRulesView { id: view; anchors.fill: parent; store: store }
            }
        }
    }

    TestCase {
        name: "AddedRulesView"
        when: windowShown
        property var view: null
        property var store: null

        function init() {
            root.pops = 0;
            var screen = createTemporaryObject(screenComponent, root);
            view = screen.view;
            store = screen.store;
        }
        function answer(dialog, value) {
            tryCompare(dialog, "opened", true, root.patience);
            dialog.pop(value);
            tryCompare(dialog, "visible", false, root.patience);
        }
        function texts() { return view.viewModel.rules.map(function(r) { return r.text }) }

        function test_addEditAndTheMatchTarget() {
            compare(findChild(view, "nullTip").text, "No Rule yet");
            store.add("DOMAIN,a.test,DIRECT");
            mouseClick(findChild(view, "addButton"));
            var dialog = view.shownDialog;
            tryCompare(dialog, "opened", true, root.patience);
            compare(dialog.title, "Add rule");
            // The rule dialog of the override editors: its checks keep it open.
            mouseClick(findChild(dialog.footer, "confirm"));
            compare(findChild(dialog.contentItem, "contentField").errorText, "Content cannot be empty");
            verify(dialog.visible);
            dialog.form.action = "DOMAIN-SUFFIX";
            findChild(dialog.contentItem, "contentField").text = "blocked.test";
            dialog.form.selectTarget("REJECT");
            mouseClick(findChild(dialog.footer, "confirm"));
            tryCompare(dialog, "visible", false, root.patience);
            compare(texts(), ["DOMAIN-SUFFIX,blocked.test,REJECT", "DOMAIN,a.test,DIRECT"]);
            waitForRendering(view);
            compare(findChild(view, "rule_0").row.tone, "reject");
            // A tap edits in place; the dialog starts from the rule.
            mouseClick(findChild(view, "rule_1"), 40, 20);
            dialog = view.shownDialog;
            tryCompare(dialog, "opened", true, root.patience);
            compare(dialog.title, "Edit rule");
            compare(findChild(dialog.contentItem, "contentField").text, "a.test");
            dialog.form.selectTarget("MATCH");
            mouseClick(findChild(dialog.footer, "confirm"));
            tryCompare(dialog, "visible", false, root.patience);
            compare(texts(), ["DOMAIN-SUFFIX,blocked.test,REJECT", "DOMAIN,a.test,MATCH"]);
            tryCompare(findChild(findChild(view, "rule_1"), "ruleTarget"), "text", "MATCH-TARGET", root.patience);
            // A dismissed dialog changes nothing.
            mouseClick(findChild(view, "addButton"));
            answer(view.shownDialog, undefined);
            compare(texts().length, 2);
        }

        function test_selectionDeleteAndBack() {
            store.add("DOMAIN,a.test,DIRECT");
            store.add("DOMAIN,b.test,DIRECT");
            waitForRendering(view);
            mouseClick(findChild(findChild(view, "rule_0"), "check"));
            verify(view.viewModel.selecting);
            // With a selection a tap selects.
            mouseClick(findChild(view, "rule_1"), 40, 20);
            compare(view.viewModel.selection.length, 2);
            compare(view.shownDialog, null);
            view.viewModel.selectAll();
            compare(view.viewModel.selection.length, 0);
            mouseClick(findChild(findChild(view, "rule_1"), "check"));
            view.parent.maybePop();
            compare(root.pops, 0);
            compare(view.viewModel.selecting, false);
            mouseClick(findChild(findChild(view, "rule_1"), "check"));
            waitForRendering(view);
            mouseClick(findChild(view, "deleteButton"));
            var dialog = view.shownDialog;
            tryCompare(dialog, "opened", true, root.patience);
            compare(dialog.message, "Are you sure you want to delete the selected Rule?");
            answer(dialog, true);
            compare(texts(), ["DOMAIN,a.test,DIRECT"]);
            view.parent.maybePop();
            compare(root.pops, 1);
        }

        function test_pressHoldAndDragReorders() {
            store.add("DOMAIN,a.test,DIRECT");
            store.add("DOMAIN,b.test,DIRECT");
            store.add("DOMAIN,c.test,DIRECT");
            waitForRendering(view);
            var last = findChild(view, "rule_2");
            mousePress(last, 40, 20);
            tryCompare(view.list, "dragged", 2, root.patience);
            var step = view.list.rowHeight + view.list.spacing;
            mouseMove(last, 40, 20 - step);
            mouseMove(last, 40, 20 - 2 * step);
            mouseRelease(last, 40, 20 - 2 * step);
            compare(view.list.dragged, -1);
            compare(texts(), ["DOMAIN,c.test,DIRECT", "DOMAIN,a.test,DIRECT", "DOMAIN,b.test,DIRECT"]);
        }
    }
}
