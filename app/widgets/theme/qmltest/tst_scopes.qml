import QtQuick
import QtTest
import ZelkVarnel.Theme
import "qrc:/widgets/theme"
import "qrc:/widgets/theme/scopes.js" as Scopes

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 300
    property var sheetPops: []
    property int routePops: 0

    Item { id: loose }
    PageRoute {
        id: route
        onPopRequested: root.routePops++
        SheetProvider {
            id: sheet
            type: "sideSheet"
            popHandler: function(result) { root.sheetPops = root.sheetPops.concat([result]) }
            Item { id: inSheet }
        }
        Item { id: inPage }
        Item {
            readonly property string scopeKind: "StatusManager"
            property var shown: []
            id: manager
            function show(text, action, level) { shown = shown.concat([text + ":" + level]) }
            Item { id: inManager }
        }
    }
    BottomInsetScope {
        inset: 20
        PageActivityScope { active: false; Item { id: inactive } }
        CommonScaffoldFabExtendedProvider { extended: false; Item { id: folded } }
    }

    PageRoute {
        id: layerRoute
        PageActivityScope {
            id: layerPage
            Loader {
                id: layerLoader
                active: false
                sourceComponent: BackLayerScope { onExit: root.exits++ }
            }
        }
    }
    property int exits: 0

    TestCase {
        name: "Scopes"
        when: windowShown

        function init() {
            root.exits = 0;
            layerPage.active = true;
            layerLoader.active = false;
        }

        function test_backLayerRegistersOnceAndLeavesSilently() {
            layerLoader.active = true;
            compare(layerRoute.localHistory.length, 0);  // one frame later
            tryVerify(function() { return layerRoute.localHistory.length === 1 }, root.patience);
            layerLoader.active = false;
            compare(layerRoute.localHistory.length, 0);
            compare(root.exits, 0);
        }

        function test_backLayerOfAnInactivePage() {
            layerLoader.active = true;
            tryVerify(function() { return layerRoute.localHistory.length === 1 }, root.patience);
            layerPage.active = false;
            compare(layerRoute.localHistory.length, 0);
            tryCompare(root, "exits", 1, root.patience);
            wait(0);
            compare(root.exits, 1);
            compare(layerRoute.localHistory.length, 0);
        }

        function test_onlyTheLastChangeOfAFrameActs() {
            layerLoader.active = true;
            tryVerify(function() { return layerRoute.localHistory.length === 1 }, root.patience);
            layerPage.active = false;
            layerPage.active = true;
            tryVerify(function() { return layerRoute.localHistory.length === 1 }, root.patience);
            compare(root.exits, 0);
            layerRoute.maybePop();  // a back request removes the layer
            compare(root.exits, 1);
            compare(layerRoute.localHistory.length, 0);
        }

        function test_defaultsWithoutScopes() {
            compare(Scopes.bottomInsetOf(loose), 0);
            verify(Scopes.isActiveOf(loose));
            verify(Scopes.fabExtendedOf(loose));
            compare(Scopes.bottomInsetOf(inactive), 20);
            verify(!Scopes.isActiveOf(inactive));
            verify(!Scopes.fabExtendedOf(folded));
        }

        function test_sheetAndNestedPop() {
            compare(sheet.sheetTopPadding, 10);
            compare(sheet.sheetHeight(800, 0.5), Number.MAX_VALUE);
            Scopes.safeNestedPop(inSheet, "r");
            compare(root.sheetPops, ["r"]);
            compare(root.routePops, 0);
            Scopes.safeNestedPop(inPage, "p");
            compare(root.routePops, 1);
            sheet.type = "bottomSheet";
            compare(sheet.sheetTopPadding, 68);
            compare(sheet.sheetHeight(800, 0.5), 400);
        }

        function test_notifier() {
            Scopes.showNotifier(loose, "lost");  // no manager: nothing, no error
            Scopes.showNotifier(inManager, "hello");
            compare(manager.shown, ["hello:info"]);
        }
    }
}
