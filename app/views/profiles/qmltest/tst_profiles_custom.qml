import QtQuick
import QtTest
import "qrc:/views"

// The custom override over fake state: quick fill from a document of three groups and ten rules,
// a group added through the nested sheet (its checks, the exit question), its members, and the
// rules list's selection.
Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 720
    height: 760

    Component { id: overwriteComponent; OverwriteView { anchors.fill: parent } }

    function documentJson() {
        var rules = [];
        for (var i = 0; i < 9; ++i) rules.push("DOMAIN-SUFFIX,d" + i + ".test,Proxy");
        rules.push("MATCH,DIRECT");
        return JSON.stringify({
            "proxies": [{ "name": "ss1", "type": "Shadowsocks" }],
            "proxy-groups": [{ "name": "Proxy", "type": "select", "proxies": ["ss1", "DIRECT"] },
                             { "name": "Auto", "type": "url-test", "proxies": ["ss1"] },
                             { "name": "Last", "type": "fallback", "proxies": ["Auto"] }],
            "rules": rules
        });
    }

    TestCase {
        name: "Custom"
        when: windowShown

        function init() {
            testState.clear();
            testState.fakeCore(root.documentJson());
            testState.answerDialogs(true);
        }
        function cleanup() { testState.answerDialogs(false) }

        function openCustom() {
            var id = testState.seed(["A"], false)[0];
            var view = createTemporaryObject(overwriteComponent, root, { profileId: id });
            waitForRendering(view);
            mouseClick(findChild(view, "kind_custom"));
            var custom = null;
            until(function() { custom = findChild(view, "customContent"); return custom !== null }, "line 45");
            return { view: view, custom: custom };
        }
        // The test database delivers when asked: each poll lets it.
        function until(f, what) { tryVerify(function() { testState.settle(); return f() }, root.patience, what || "") }
        function badge(entry) { return findChild(entry, "countText").text }

        function test_quickFillThenAGroupThroughTheNestedSheet() {
            var o = openCustom();
            var custom = o.custom, view = o.view;
            compare(findChild(view, "modeDesc").text, "Custom mode: fully customize proxy groups and rules");
            until(function() { return findChild(custom, "quickFillBanner").visible }, "line 56");
            compare(badge(findChild(custom, "proxyGroupEntry")), "0");
            mouseClick(findChild(custom, "quickFillButton"));
            until(function() { return badge(findChild(custom, "proxyGroupEntry")) === "3" }, "line 59");
            until(function() { return badge(findChild(custom, "ruleEntry")) === "10" }, "line 60");
            until(function() { return !findChild(custom, "quickFillBanner").visible }, "line 61");
            verify(testState.dialogTexts().indexOf("Confirming will overwrite existing data") >= 0);

            // The groups list, then a new group in the nested sheet.
            mouseClick(findChild(custom, "proxyGroupEntry"));
            var groups = null;
            until(function() { groups = findChild(view, "customProxyGroupsView"); return groups !== null }, "line 67");
            until(function() { return groups.model.groups.length === 3 }, "line 68");
            mouseClick(findChild(groups, "addButton"));
            var page = null;
            until(function() { page = findChild(groups, "editProxyGroupView"); return page !== null }, "line 71");
            compare(page.title, "Add proxy group");
            verify(!findChild(page, "deleteGroup").visible);
            var editor = page.editor;
            compare(editor.typeName, "Selector");
            // A duplicate name is refused and the sheet stays.
            editor.setField("name", "Auto");
            mouseClick(findChild(groups, "saveGroup"));
            compare(testState.dialogTexts()[testState.dialogTexts().length - 1], "Duplicate proxy group name");
            verify(groups.sheetLoader.item !== null);
            editor.setField("name", "Fast");
            editor.setField("type", "URLTest");
            // The icon page hands back what was typed when left.
            waitForRendering(page);
            mouseClick(findChild(page, "iconRow"));
            var icon = null;
            until(function() { icon = findChild(groups, "iconEditView"); return icon !== null }, "icon page");
            findChild(icon, "iconField").text = "https://x.test/i.png";
            verify(groups.back());
            compare(editor.group.icon, "https://x.test/i.png");
            // Members: the editor page, a name added from the picker's offer.
            waitForRendering(page);
            mouseClick(findChild(page, "members_proxies"));
            var names = null;
            until(function() { names = findChild(groups, "nameListEditor"); return names !== null }, "line 86");
            compare(names.title, "Edit proxy");
            mouseClick(findChild(names, "addNameButton"));
            var picker = null;
            until(function() { picker = findChild(groups, "nameAddPicker"); return picker !== null }, "line 90");
            waitForRendering(picker);
            var direct = null;
            until(function() { direct = findChild(picker, "offer_DIRECT"); return direct !== null }, "line 92");
            // The group itself is not offered.
            verify(findChild(picker, "offer_Fast") === null);
            mouseClick(direct);
            until(function() { return editor.group.proxies !== undefined && editor.group.proxies.length === 1 }, "line 96");
            // Back twice to the group page; back there with changes asks and saves.
            verify(groups.back());
            verify(groups.back());
            compare(groups.sheetLoader.item.depth, 1);
            verify(groups.back());
            until(function() { return groups.sheetLoader.item === null }, "line 102");
            verify(testState.dialogTexts().indexOf("Data changes detected. Save them?") >= 0);
            until(function() { return groups.model.groups.length === 4 }, "line 104");
            var stored = groups.model.groups[3];
            compare(stored.name, "Fast");
            compare(stored.type, "URLTest");
            verify(!stored.invalid);
            verify(groups.back());
            until(function() { return view.customPage === "" }, "line 110");
        }

        function test_rulesListSelectionAndARuleSheet() {
            var o = openCustom();
            var custom = o.custom, view = o.view;
            until(function() { return findChild(custom, "quickFillBanner").visible }, "line 116");
            mouseClick(findChild(custom, "quickFillButton"));
            until(function() { return badge(findChild(custom, "ruleEntry")) === "10" }, "line 118");
            mouseClick(findChild(custom, "ruleEntry"));
            var rules = null;
            until(function() { rules = findChild(view, "customRulesView"); return rules !== null }, "line 121");
            until(function() { return rules.model.rules.length === 10 }, "line 122");
            // Their target "Proxy" is no custom group of this profile now it has them all: valid.
            until(function() { return rules.model.rules[0].invalid === false }, "line 124");
            compare(rules.model.rules[9].tone, "direct");
            // Selecting one shows Delete and Select all instead of Add.
            var first = null;
            until(function() { first = findChild(rules, "customRule_0"); return first !== null }, "line 128");
            mouseClick(findChild(first, "check"));
            until(function() { return rules.model.selecting === true }, "line 130");
            verify(findChild(rules, "deleteButton").visible);
            verify(!findChild(rules, "addButton").visible);
            verify(rules.back());
            compare(rules.model.selecting, false);
            // A new rule: saved without content it is refused; MATCH needs only a target.
            mouseClick(findChild(rules, "addButton"));
            var page = null;
            until(function() { page = findChild(rules, "addOrEditCustomRuleView"); return page !== null }, "line 138");
            compare(page.title, "Add rule");
            verify(!findChild(page, "deleteRule").visible);
            mouseClick(findChild(rules, "saveRule"));
            compare(testState.dialogTexts()[testState.dialogTexts().length - 1], "Content cannot be empty");
            page.editor.setField("action", "MATCH");
            verify(!findChild(page, "contentRow").visible);
            mouseClick(findChild(rules, "saveRule"));
            until(function() { return rules.sheetLoader.item === null }, "line 146");
            until(function() { return rules.model.rules.length === 11 }, "line 147");
            compare(rules.model.rules[0].name, "MATCH");
        }
    }
}
