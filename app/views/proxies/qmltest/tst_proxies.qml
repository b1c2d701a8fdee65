import QtQuick
import QtTest
import "qrc:/views"

Item {
    id: root
    width: 720
    height: 800
    readonly property int patience: 60000

    Component { id: viewComponent; ProxiesView { anchors.fill: parent } }

    readonly property var threeGroups: [
        { name: "G", type: "Selector", proxies: ["A", "B"], now: "A" },
        { name: "Auto", type: "URLTest", proxies: ["A", "B"], now: "A" },
        { name: "Balance", type: "LoadBalance", proxies: ["A", "B"], now: "A" }
    ]

    TestCase {
        name: "Proxies"
        when: windowShown

        function initTestCase() { testState.addProfile("gone") }
        function init() {
            root.width = 720;
            testState.setGroups(root.threeGroups);
        }
        // A wait for what the view does next: on a loaded machine that can take many seconds, and
        // only a wait that never ends is a failure.
        function until(f) { tryVerify(f, root.patience) }
        function card(view, group, proxy) {
            var page = findChild(view, "groupPage:" + group);
            return page ? findChild(page, "proxyCard:" + group + "/" + proxy) : null;
        }

        // A stored current group that is not among the groups gives way to the first, which is
        // then stored; tabs and pages follow the stored group.
        function test_aTabFollowsTheCurrentGroup() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            until(function() { return testState.currentGroupName() === "G" });
            until(function() { return findChild(view, "groupTab:Auto") !== null });
            mouseClick(findChild(view, "groupTab:Auto"));
            until(function() { return testState.currentGroupName() === "Auto" });
            tryCompare(view.model, "currentIndex", 1, root.patience);
            tryCompare(findChild(view, "groupPages"), "currentIndex", 1, root.patience);
            // The tabs fit at 720: no menu; each label fits its tab.
            verify(!findChild(view, "groupMenu").visible);
            var tab = findChild(view, "groupTab:Balance");
            verify(tab.width >= 64);
            verify(findChild(tab, "tabLabel").implicitWidth <= tab.width - 32);
            verify(findChild(tab, "tabLabel").implicitWidth > 20);
            mouseClick(findChild(view, "groupTab:G"));
            until(function() { return testState.currentGroupName() === "G" });
        }

        // Selector: a tap chooses at once (check badge); URLTest: pins, then unpins; LoadBalance:
        // the warning and nothing stored.
        function test_tapsByGroupType() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            until(function() { return card(view, "G", "B") !== null });
            mouseClick(card(view, "G", "B"));
            until(function() { return testState.stored("G") === "B" });
            until(function() { var b = findChild(card(view, "G", "B"), "badge:check"); return b !== null && b.visible });
            verify(!findChild(card(view, "G", "A"), "badge:check"));

            view.model.showGroup(1);
            // The pages slide to the group: a tap before they arrive lands on the page they leave.
            until(function() {
                var pages = findChild(view, "groupPages");
                return card(view, "Auto", "B") !== null && pages.currentIndex === 1 && pages.currentItem
                    && Math.abs(pages.contentX - pages.currentItem.x) < 0.5;
            });
            waitForRendering(view);
            mouseClick(card(view, "Auto", "B"));
            until(function() { return testState.stored("Auto") === "B" });
            // Pinned while the core's automatic choice is still A: the muted pin.
            until(function() { return findChild(card(view, "Auto", "B"), "badge:mutedPin") !== null });
            mouseClick(card(view, "Auto", "B"));
            until(function() { return testState.stored("Auto") === "" });

            var before = testState.notices();
            view.model.select("Balance", "B");
            compare(testState.notices(), before + 1);
            compare(testState.lastNotice(), "The current proxy group cannot be selected");
            compare(testState.stored("Balance"), "<none>");
        }

        function test_delaysShowTheirTextAndColour() {
            testState.setDelay("A", 120);
            testState.setDelay("B", -1);
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            until(function() { return card(view, "G", "A") !== null });
            var a = findChild(card(view, "G", "A"), "delay:G/A");
            var b = findChild(card(view, "G", "B"), "delay:G/B");
            tryCompare(a, "text", "120 ms", root.patience);
            compare(b.text, "Timeout");
            verify(Qt.colorEqual(a.color, "#4CAF50"));
            verify(Qt.colorEqual(b.color, "#F44336"));
            // 720 wide: 3 columns, so both cards share the first row, 16 from the left.
            var pa = card(view, "G", "A").mapToItem(view, 0, 0), pb = card(view, "G", "B").mapToItem(view, 0, 0);
            compare(pa.y, pb.y);
            compare(pa.x, 16);
            verify(pb.x > pa.x);
            // At 480 two columns still share a row.
            root.width = 480;
            until(function() { return card(view, "G", "B").mapToItem(view, 0, 0).y === card(view, "G", "A").mapToItem(view, 0, 0).y });
        }

        // Twenty groups overflow the strip: the menu shows and lists every group.
        function test_manyGroupsShowTheMenu() {
            var groups = [];
            for (var i = 0; i < 20; ++i) groups.push({ name: "Group " + i, type: "Selector", proxies: ["A"], now: "A" });
            testState.setGroups(groups);
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            var menu = findChild(view, "groupMenu");
            until(function() { return menu.visible });
            compare(menu.items.length, 20);
            // More tabs lie beyond the end: it fades.
            compare(findChild(view, "groupTabs").fade, 1);
            menu.items[17].onPressed();
            until(function() { return testState.currentGroupName() === "Group 17" });
        }

        function test_noGroupsShowTheEmptyState() {
            testState.setGroups([]);
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            var tip = findChild(view, "nullTip");
            until(function() { return tip.visible });
            compare(tip.text, "No Proxies yet");
        }

        // List style: groups folded at first; a fold lands in the profile's unfold set; icon
        // style only in the list style's settings.
        function test_listStyleFoldsIntoTheProfile() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            view.model.setStyle("type", "list");
            until(function() { return testState.style("type") === "list" });
            until(function() { return findChild(view, "proxiesListView") !== null });
            verify(findChild(view, "delayTestButton").visible === false);
            var header = null;
            until(function() { header = findChild(view, "listHeader:Auto"); return header !== null });
            mouseClick(header);
            until(function() { return testState.unfoldSet().indexOf("Auto") >= 0 });
            until(function() { var h = findChild(view, "listHeader:Auto"); return h && findChild(h, "groupDelayTest").visible });
            mouseClick(findChild(findChild(view, "listHeader:Auto"), "foldButton"));
            until(function() { return testState.unfoldSet().indexOf("Auto") < 0 });
            view.model.setStyle("type", "tab");
            until(function() { return findChild(view, "proxiesTabView") !== null });
        }

        Component { id: settingComponent; ProxiesSetting { width: 360; height: 600 } }
        Component { id: providersComponent; ProvidersView { width: 360; height: 600 } }

        // Sections only where providers are; Sync only for HTTP ones; the menu item of the page
        // comes and goes with the list.
        function test_providersBySection() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            verify(!view.model.hasProviders);
            compare(findChild(view, "moreMenu").items.length, 1);
            testState.setProviders([{ name: "R", type: "Rule", count: 1, vehicleType: "File" }]);
            until(function() { return findChild(view, "moreMenu").items.length === 2 });
            var sheet = createTemporaryObject(providersComponent, root, { model: view.model });
            waitForRendering(sheet);
            verify(!findChild(sheet, "providerSection:Proxy").visible);
            verify(findChild(sheet, "providerSection:Rule").visible);
            var item = findChild(sheet, "provider:R");
            compare(item.subtitle, "1 rule");
            testState.setProviders([{ name: "R", type: "Rule", count: 0, vehicleType: "File" },
                                    { name: "P", type: "Proxy", count: 3, vehicleType: "HTTP" }]);
            until(function() { return findChild(sheet, "providerSection:Proxy").visible });
            tryCompare(findChild(sheet, "provider:R"), "subtitle", "", root.patience);
            compare(findChild(sheet, "provider:P").subtitle, "3 proxies");
            var entries = view.model.providers();
            compare(entries[0].sync, false);
            compare(entries[1].sync, true);
            // An open menu stays open while other state moves.
            var more = findChild(view, "moreMenu");
            more.toggleMenu();
            until(function() { return more.menu.opened });
            testState.setDelay("A", 50);
            testState.setDelay("B", 70);
            wait(50);
            verify(more.menu.opened);
            more.toggleMenu();
            testState.setProviders([]);
            until(function() { return findChild(view, "moreMenu").items.length === 1 });
        }

        // One selected card per section; "Icon style" only with "List"; a tap writes one field.
        function test_settingsWriteOneFieldEach() {
            var view = createTemporaryObject(viewComponent, root);
            var sheet = createTemporaryObject(settingComponent, root, { model: view.model });
            waitForRendering(sheet);
            verify(!findChild(sheet, "section:iconStyle").visible);
            mouseClick(findChild(sheet, "option:type:list"));
            until(function() { return testState.style("type") === "list" });
            until(function() { return findChild(sheet, "section:iconStyle").visible });
            verify(findChild(sheet, "option:type:list").isSelected);
            verify(!findChild(sheet, "option:type:tab").isSelected);
            mouseClick(findChild(sheet, "option:iconStyle:icon"));
            until(function() { return testState.style("iconStyle") === "icon" });
            // "Standard" of Size is the expand card type.
            compare(findChild(sheet, "option:cardType:expand").isSelected, true);
            mouseClick(findChild(sheet, "option:cardType:min"));
            until(function() { return testState.style("cardType") === "min" });
            compare(testState.style("layout"), "standard");
            view.model.setStyle("cardType", "expand");
            view.model.setStyle("iconStyle", "standard");
            mouseClick(findChild(sheet, "option:type:tab"));
            until(function() { return !findChild(sheet, "section:iconStyle").visible });
        }
    }

}
