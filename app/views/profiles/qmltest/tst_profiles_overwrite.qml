import QtQuick
import QtTest
import "qrc:/views"

// The override page over fake state: the rule dialog's checks and result in the standard
// override's list, the match-target sheet, and the global rules page.
Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 720
    height: 700

    Component { id: overwriteComponent; OverwriteView { anchors.fill: parent } }

    TestCase {
        name: "Overwrite"
        when: windowShown

        function init() { testState.clear() }

        function test_ruleDialogAddsAndEditsAndTheMatchTargetSheetChooses() {
            var id = testState.seed(["A"], false)[0];
            var view = createTemporaryObject(overwriteComponent, root, { profileId: id });
            waitForRendering(view);
            verify(findChild(view, "kind_standard").isSelected);
            var standard = null;
            tryVerify(function() { standard = findChild(view, "standardContent"); return standard !== null }, root.patience);
            mouseClick(findChild(standard, "addButton"));
            var dialog = standard.shownDialog;
            verify(dialog);
            compare(dialog.title, "Add rule");
            compare(findChild(dialog.contentItem, "typeButton").text, "DOMAIN");
            compare(findChild(dialog.contentItem, "targetText").text, "DIRECT");
            verify(!findChild(dialog.contentItem, "ruleFlags").visible);
            // Confirm with an empty content stays open with the message under the field.
            mouseClick(findChild(dialog.footer, "confirm"));
            compare(findChild(dialog.contentItem, "contentField").errorText, "Content cannot be empty");
            verify(dialog.visible);
            dialog.form.action = "IP-CIDR";
            verify(findChild(dialog.contentItem, "ruleFlags").visible);
            mouseClick(findChild(dialog.contentItem, "srcChip"));
            mouseClick(findChild(dialog.contentItem, "noResolveChip"));
            findChild(dialog.contentItem, "contentField").text = "10.0.0.0/8";
            mouseClick(findChild(dialog.footer, "confirm"));
            tryCompare(dialog, "visible", false, root.patience);
            testState.settle();
            var row = null;
            tryVerify(function() { row = findChild(standard, "rule_0"); return row !== null }, root.patience);
            compare(row.row.name, "IP_CIDR");
            compare(row.row.raw, "IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve");
            compare(row.row.tone, "direct");

            // Editing: the dialog starts from the rule; MATCH reads "MATCH-TARGET".
            mouseClick(row, 20, row.height / 2);
            dialog = standard.shownDialog;
            compare(dialog.title, "Edit rule");
            compare(findChild(dialog.contentItem, "typeButton").text, "IP-CIDR");
            dialog.form.selectTarget("MATCH");
            compare(findChild(dialog.contentItem, "targetText").text, "MATCH-TARGET");
            mouseClick(findChild(dialog.footer, "confirm"));
            tryCompare(dialog, "visible", false, root.patience);
            tryVerify(function() { var r = findChild(standard, "rule_0"); return r && r.row.target === "MATCH-TARGET" }, root.patience);

            // The match target: "Follow profile" until chosen; the sheet marks the current choice.
            var value = findChild(standard, "matchTargetValue");
            compare(value.text, "Follow profile");
            mouseClick(findChild(standard, "matchTargetItem"));
            var sheet = standard.shownDialog;
            compare(sheet.objectName, "matchTargetSheet");
            compare(sheet.title, "MATCH-TARGET");
            tryCompare(sheet, "opened", true, root.patience);
            var direct = findChild(sheet.contentItem, "choice_DIRECT");
            verify(direct);
            mouseClick(direct);
            tryCompare(sheet, "visible", false, root.patience);
            tryCompare(value, "text", "DIRECT", root.patience);
            mouseClick(findChild(standard, "matchTargetItem"));
            sheet = standard.shownDialog;
            tryCompare(sheet, "opened", true, root.patience);
            verify(findChild(sheet.contentItem, "choice_DIRECT").chosen);
            mouseClick(findChild(sheet.contentItem, "choice_Follow profile"));
            tryCompare(value, "text", "Follow profile", root.patience);

            // The global rules page: none yet; back closes it and the page stays.
            mouseClick(findChild(standard, "controlGlobalAddedRules"));
            var page = findChild(standard, "editGlobalRules");
            verify(page.visible);
            verify(findChild(page, "globalRulesEmpty").visible);
            verify(view.back());
            verify(!page.visible);
        }

        function test_selectionModeAndBack() {
            var id = testState.seed(["A"], false)[0];
            var view = createTemporaryObject(overwriteComponent, root, { profileId: id });
            var standard = null;
            tryVerify(function() { standard = findChild(view, "standardContent"); return standard !== null }, root.patience);
            var closed = 0;
            view.closed.connect(function() { ++closed });
            for (var i = 0; i < 2; ++i) {
                mouseClick(findChild(standard, "addButton"));
                var dialog = standard.shownDialog;
                findChild(dialog.contentItem, "contentField").text = "r" + i + ".test";
                mouseClick(findChild(dialog.footer, "confirm"));
                tryCompare(dialog, "visible", false, root.patience);
                testState.settle();
            }
            tryVerify(function() { return findChild(standard, "rule_1") !== null }, root.patience);
            testState.settle();
            waitForRendering(standard);
            // The newest stands first (once the second write's list has come back).
            tryVerify(function() { var r = findChild(standard, "rule_0"); return r !== null && r.row.payload === "r1.test" }, root.patience);
            mouseClick(findChild(findChild(standard, "rule_0"), "check"));
            tryCompare(standard.model, "selecting", true, root.patience);
            verify(findChild(standard, "selectAllButton").visible);
            verify(!findChild(standard, "addButton").visible);
            // A tap on a row now toggles it.
            var second = findChild(standard, "rule_1");
            mouseClick(second, 20, second.height / 2);
            compare(standard.model.selection.length, 2);
            // Select all with everything selected empties the selection; once more selects both.
            mouseClick(findChild(standard, "selectAllButton"));
            compare(standard.model.selection.length, 0);
            mouseClick(findChild(findChild(standard, "rule_0"), "check"));
            mouseClick(findChild(standard, "selectAllButton"));
            compare(standard.model.selection.length, 2);
            // Back empties the selection first.
            verify(view.back());
            compare(closed, 0);
            compare(standard.model.selecting, false);
            verify(view.back());
            compare(closed, 1);
        }
    
        function test_anInvalidTargetIsMarkedAndItsInfoButtonSaysWhy() {
            var id = testState.seed(["A"], false)[0];
            var view = createTemporaryObject(overwriteComponent, root, { profileId: id });
            var standard = null;
            tryVerify(function() { standard = findChild(view, "standardContent"); return standard !== null }, root.patience);
            mouseClick(findChild(standard, "addButton"));
            var dialog = standard.shownDialog;
            findChild(dialog.contentItem, "contentField").text = "a.test";
            dialog.form.selectTarget("Proxy");
            mouseClick(findChild(dialog.footer, "confirm"));
            tryCompare(dialog, "visible", false, root.patience);
            // The rows are made again as the stored list arrives: each look finds the current one.
            var tip = null;
            tryVerify(function() {
                var row = findChild(standard, "rule_0");
                tip = row && row.row.tone === "invalid" ? findChild(row, "ruleTip") : null;
                return tip !== null && tip.visible;
            }, root.patience);
            waitForRendering(standard);
            tryVerify(function() { tip = findChild(findChild(standard, "rule_0"), "ruleTip"); return tip !== null }, root.patience);
            mouseClick(tip);
            tryVerify(function() { return standard.shownDialog && standard.shownDialog.message === "Proxy is an invalid policy" }, root.patience);
            standard.shownDialog.close();
            // The tap opened no rule dialog.
            compare(standard.shownDialog.objectName, "messageDialog");
        }
    }
}
