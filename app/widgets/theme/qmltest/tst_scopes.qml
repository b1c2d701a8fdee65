import QtQuick
import QtTest
import ZelkVarnel.Theme
import "qrc:/widgets/theme"
import "qrc:/widgets/theme/scopes.js" as Scopes

Item {
    id: root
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

    TestCase {
        name: "Scopes"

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
