import QtQuick
import QtQuick.Templates as T
import QtTest
import "qrc:/widgets/theme"
import "qrc:/widgets/theme/scopes.js" as Scopes
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/sheets.js" as Sheets

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 1000
    height: 600

    SheetHost {
        id: host
        anchors.fill: parent
        mobile: false
        navigator: stack
        T.StackView {
            id: stack
            anchors.fill: parent
            initialItem: Item { objectName: "home" }
        }
        Item { id: opener; width: 10; height: 10 }
    }

    // Content that says which form it was shown in.
    Component {
        id: probe
        Item {
            objectName: "probe"
            property string label: ""
            readonly property Item provider: Scopes.find(this, "SheetProvider")
            readonly property string sheetType: provider ? provider.type : ""
            implicitWidth: 2000
            implicitHeight: 2000
            function done(value) { Scopes.find(this, "PageRoute").maybePop(value) }
        }
    }
    Component {
        id: pageOne
        AdaptiveSheetScaffold {
            objectName: "pageOne"
            title: "One"
            Item { width: 300; height: 120 }
        }
    }
    Component {
        id: pageTwo
        AdaptiveSheetScaffold {
            objectName: "pageTwo"
            title: "Two"
            Item { width: 300; height: 300 }
        }
    }
    Component {
        id: pagedContent
        PagedSheet { firstPage: pageOne }
    }

    property var results: []
    function record(r) { results = results.concat([r === undefined ? "none" : r]) }

    TestCase {
        name: "Sheets"
        when: windowShown

        function init() {
            root.results = [];
            host.mobile = false;
        }

        function openedProbe(sheet) {
            tryCompare(sheet, "opened", true, root.patience);
            return sheet.contentItemOfSheet;
        }

        function test_narrowOpensABottomSheet() {
            host.mobile = true;
            var sheet = Sheets.showSheet(opener, probe, {}, root.record);
            compare(sheet.objectName, "bottomSheet");
            var content = openedProbe(sheet);
            compare(content.sheetType, "bottomSheet");
            // Without scroll control at most 9/16 of the window, standing on its bottom edge.
            compare(sheet.height, 600 * 9 / 16);
            compare(sheet.position, 1);
            compare(content.mapToItem(root, 0, 0).y, 600 - 600 * 9 / 16);
            // A tap on the scrim above closes it without a value.
            mouseClick(root, 500, 50);
            tryCompare(root, "results", ["none"], root.patience);
        }

        function test_wideOpensASideSheet() {
            var sheet = Sheets.showSheet(opener, probe, {}, root.record);
            compare(sheet.objectName, "sideSheet");
            compare(sheet.enterDuration, 300);
            compare(sheet.exitDuration, 200);
            var content = openedProbe(sheet);
            compare(content.sheetType, "sideSheet");
            compare(sheet.width, 360);
            compare(sheet.height, 600);
            compare(sheet.x, 1000 - 360);
            // Half way through the slide 89 % of the sheet shows.
            sheet.animation = 0.5;
            fuzzyCompare(sheet.progress, 0.89, 0.002);
            fuzzyCompare(1000 - sheet.x, 360 * 0.89, 1);
            sheet.animation = 1;
            // A value handed back reaches the caller.
            content.done("picked");
            tryCompare(root, "results", ["picked"], root.patience);
        }

        function test_barrierTapClosesTheSideSheet() {
            var sheet = Sheets.showSheet(opener, probe, { maxWidth: NaN }, root.record);
            openedProbe(sheet);
            compare(sheet.width, 360);
            mouseClick(root, 100, 300);
            tryCompare(root, "results", ["none"], root.patience);
            // Odd widths are held within the window.
            sheet = Sheets.showSheet(opener, probe, { maxWidth: 5000 }, root.record);
            openedProbe(sheet);
            compare(sheet.width, 1000);
            sheet.pop(undefined);
            tryCompare(root, "results", ["none", "none"], root.patience);
        }

        function test_showExtendPushesAPage() {
            host.mobile = true;
            var page = Sheets.showExtend(opener, probe, {}, root.record);
            compare(stack.depth, 2);
            compare(page.item.sheetType, "page");
            page.item.done(7);
            tryCompare(stack, "depth", 1, root.patience);
            compare(root.results, [7]);
            // Wide: a side sheet, unless forced to a page.
            host.mobile = false;
            page = Sheets.showExtend(opener, probe, { forcePage: true }, root.record);
            compare(stack.depth, 2);
            compare(page.item.sheetType, "page");
            page.route.maybePop(undefined);
            tryCompare(stack, "depth", 1, root.patience);
            // In page form the scaffold is the app's page frame, its back button closing the page.
            host.mobile = true;
            page = Sheets.showExtend(opener, pageOne, {}, root.record);
            var frame = findChild(page.item, "pageScaffold");
            verify(frame.visible);
            compare(frame.title, "One");
            verify(!findChild(page.item, "sheetHeader").visible);
            var back = findChild(frame, "backButton");
            tryCompare(back, "visible", true, root.patience);
            mouseClick(back);
            tryCompare(stack, "depth", 1, root.patience);
            host.mobile = false;
            var sheet = Sheets.showExtend(opener, probe, {}, root.record);
            compare(sheet.objectName, "sideSheet");
            compare(openedProbe(sheet).sheetType, "sideSheet");
            sheet.close();
            tryCompare(root, "results", [7, "none", "none", "none"], root.patience);
        }

        function test_pagedSheetBackAndClose() {
            var sheet = Sheets.showSheet(opener, pagedContent, {}, root.record);
            var paged = openedProbe(sheet);
            var one = paged.currentPage.item;
            compare(one.objectName, "pageOne");
            verify(one.hasCloseButton);
            paged.push(pageTwo);
            tryCompare(paged.navigator, "busy", false, root.patience);
            var two = paged.currentPage.item;
            compare(two.objectName, "pageTwo");
            verify(!two.hasCloseButton);
            var back = findChild(two, "sheetBackButton");
            verify(back.visible);
            mouseClick(back);
            tryCompare(paged.navigator, "busy", false, root.patience);
            compare(paged.depth, 1);
            compare(root.results, []);
            var close = findChild(one, "sheetCloseButton");
            verify(close.visible);
            mouseClick(close);
            tryCompare(root, "results", ["none"], root.patience);
        }

        function test_closeOnlyButtonStandsAtTheEnd() {
            host.mobile = true;
            var sheet = Sheets.showSheet(opener, pageOne, {}, root.record);
            var scaffold = openedProbe(sheet);
            compare(scaffold.type, "bottomSheet");
            var close = findChild(scaffold, "sheetCloseButton");
            verify(scaffold.popAtEnd);
            verify(close.x > scaffold.width / 2);
            verify(findChild(scaffold, "dragHandle").visible);
            mouseClick(close);
            tryCompare(root, "results", ["none"], root.patience);
        }
    }
}
