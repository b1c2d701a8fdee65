import QtQuick
import QtTest
import ZelkVarnel.Theme
import "qrc:/widgets/theme"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 600
    height: 400
    property var searches: []
    property int popRequests: 0
    property int popAsks: 0
    property bool allowPop: true
    function record(text) { searches = searches.concat([text]) }

    Component {
        id: page
        PageRoute {
            anchors.fill: parent
            property alias scaffold: sc
            property alias activity: act
            onPopRequested: root.popRequests++
            PageActivityScope {
                id: act
                anchors.fill: parent
                CommonPopScope {
                    anchors.fill: parent
                    popCallback: function(context) { root.popAsks++; return root.allowPop }
                    CommonScaffold {
                        id: sc
                        anchors.fill: parent
                        title: "Page"
                        searchState: ({ onSearch: root.record, autoAddSearch: true })
                        actions: [Rectangle { implicitWidth: 40; implicitHeight: 40 }]
                    }
                }
            }
        }
    }
    Component {
        id: fabPage
        BottomInsetScope {
            anchors.fill: parent
            inset: 20
            property alias scaffold: sc
            CommonScaffold {
                id: sc
                anchors.fill: parent
                title: "Fab"
                floatingActionButton: Rectangle { implicitWidth: 56; implicitHeight: 56 }
            }
        }
    }
    Component { id: bare; CommonScaffold { anchors.fill: parent; title: "Bare" } }
    Component {
        id: slotted
        ScaffoldTitleSlot {
            anchors.fill: parent
            property alias scaffold: sc
            title: Component { Text { objectName: "slotTitle"; text: "Slot" } }
            CommonScaffold {
                id: sc
                anchors.fill: parent
                title: "Plain"
                searchState: ({ onSearch: root.record, autoAddSearch: true })
            }
        }
    }

    TestCase {
        name: "Scaffold"
        when: windowShown

        function init() {
            root.searches = [];
            root.popRequests = 0;
            root.popAsks = 0;
            root.allowPop = true;
        }

        function openSearch(p) {
            var sc = p.scaffold;
            waitForRendering(sc);
            var button = findChild(sc, "searchButton");
            mouseClick(button);
            verify(sc.searching);
            tryVerify(function() { return sc.searchField.activeFocus }, root.patience);
            // The back layer registers one frame later.
            tryVerify(function() { return p.localHistory.length === 1 }, root.patience);
            return sc;
        }

        function test_typingCallsOnSearchAndCloseClearsThenLeaves() {
            var p = createTemporaryObject(page, root);
            var sc = openSearch(p);
            keyClick(Qt.Key_A);
            keyClick(Qt.Key_B);
            compare(root.searches, ["a", "ab"]);
            mouseClick(findChild(sc, "closeButton"));
            compare(sc.searchField.text, "");
            compare(root.searches, ["a", "ab", ""]);
            verify(sc.searching);
            mouseClick(findChild(sc, "closeButton"));
            verify(!sc.searching);
            compare(root.searches, ["a", "ab", "", ""]);
            compare(p.localHistory.length, 0);
            compare(root.popRequests, 0);
            compare(root.popAsks, 0);
        }

        function test_backArrowAndSystemBackLeaveSearchOnly() {
            var p = createTemporaryObject(page, root);
            var sc = openSearch(p);
            keyClick(Qt.Key_X);
            mouseClick(findChild(sc, "backButton"));
            verify(!sc.searching);
            compare(root.searches, ["x", ""]);
            openSearch(p);
            p.maybePop();  // the system back
            verify(!sc.searching);
            compare(root.popRequests, 0);
            compare(root.popAsks, 0);
            // With no layer left, the page's own scope decides.
            root.allowPop = false;
            p.maybePop();
            compare(root.popAsks, 1);
            compare(root.popRequests, 0);
            root.allowPop = true;
            p.maybePop();
            compare(root.popAsks, 2);
            compare(root.popRequests, 1);
        }

        function test_pageSwitchLeavesSearch() {
            var p = createTemporaryObject(page, root);
            var sc = openSearch(p);
            keyClick(Qt.Key_Q);
            p.activity.active = false;
            tryVerify(function() { return !sc.searching }, root.patience);
            compare(root.searches, ["q", ""]);
            compare(root.popRequests, 0);
        }

        function test_unequalSearchStateLeavesWithoutOnSearch() {
            var p = createTemporaryObject(page, root);
            var sc = openSearch(p);
            keyClick(Qt.Key_A);
            sc.searchState = { onSearch: function(t) { root.record("other:" + t) }, autoAddSearch: true };
            verify(!sc.searching);
            compare(root.searches, ["a"]);
        }

        function test_keywords() {
            var p = createTemporaryObject(page, root);
            var sc = p.scaffold;
            var spy = createTemporaryObject(spyComponent, root, { target: sc, signalName: "keywordsUpdated" });
            waitForRendering(sc);
            var before = spy.count;
            sc.addKeyword("k");
            tryCompare(spy, "count", before + 1, root.patience);
            compare(spy.signalArguments[spy.count - 1][0], ["k"]);
            var list = sc.keywords;
            sc.addKeyword("k");
            verify(sc.keywords === list);  // nothing published
            waitForRendering(sc);
            compare(spy.count, before + 1);
            sc.removeKeyword("k");
            compare(sc.keywords.length, 0);
        }

        function test_keywordChipDeletes() {
            var p = createTemporaryObject(page, root);
            var sc = p.scaffold;
            sc.addKeyword("alpha");
            sc.addKeyword("beta");
            waitForRendering(sc);
            var chip = findChild(sc, "keywordChip");
            verify(chip && chip.visible);
            compare(chip.label, "alpha");
            mouseClick(findChild(chip, "chipDelete"));
            compare(sc.keywords, ["beta"]);
        }

        function test_fabInsets() {
            var p = createTemporaryObject(fabPage, root);
            var sc = p.scaffold;
            compare(sc.bodyBottomInset, 92);
            var fab = sc.floatingActionButton;
            waitForRendering(sc);
            var bottom = fab.mapToItem(sc, 0, fab.height).y;
            compare(bottom, sc.height - 16 - 20);
        }

        function test_noSearchStateNoSearchButton() {
            var sc = createTemporaryObject(bare, root);
            compare(findChild(sc, "searchButton").visible, false);
            compare(findChild(sc, "actionGroup").visible, false);
            var p = createTemporaryObject(page, root);
            compare(findChild(p.scaffold, "actionGroup").visible, true);
        }

        function test_titleSlotOutsideSearch() {
            var p = createTemporaryObject(slotted, root);
            var sc = p.scaffold;
            var slotLoader = findChild(sc, "titleSlotLoader");
            compare(slotLoader.item.objectName, "slotTitle");
            sc.enterSearch();
            compare(slotLoader.item, null);
            verify(sc.searchField.visible);
            sc.handleExitSearching();
            compare(slotLoader.item.objectName, "slotTitle");
        }

        Component { id: spyComponent; SignalSpy {} }
    }
}
