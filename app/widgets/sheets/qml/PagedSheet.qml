import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets/theme/scopes.js" as Scopes

// One sheet holding several pages with their own navigation: `push` stacks a page inside the sheet;
// each page's scaffold shows a back button while pages lie below it and a close button on the first,
// which closes the whole sheet. The sheet takes the size of its current page, easing between pages.
Item {
    id: paged
    readonly property string scopeKind: "PagedSheet"
    property Component firstPage: null
    property var firstPageProperties: ({})
    readonly property Item outerSheet: Scopes.find(paged, "SheetProvider")
    readonly property string sheetType: outerSheet ? outerSheet.type : "page"
    readonly property alias navigator: stack
    readonly property int depth: stack.depth
    readonly property color sheetColor: sheetType === "bottomSheet" ? AppTheme.colors.surfaceContainerLow : AppTheme.colors.surface
    readonly property Item currentPage: stack.currentItem

    function push(component, properties) {
        return stack.push(pageComponent, { content: component, contentProperties: properties || {},
                                           canGoBack: true });
    }
    // Closes the whole sheet through the route that holds it.
    function closeSheet(result) {
        var route = Scopes.find(paged, "PageRoute");
        if (route) route.maybePop(result);
    }

    implicitWidth: currentPage ? currentPage.implicitWidth : 0
    implicitHeight: currentPage ? currentPage.implicitHeight : 0
    Behavior on implicitHeight {
        NumberAnimation { duration: AppTheme.motionDuration(350); easing.type: Easing.InOutCubic }
    }
    clip: true

    // Round at the top in a bottom sheet, square otherwise.
    Rectangle {
        anchors.fill: parent
        radius: paged.sheetType === "bottomSheet" ? 28 : 0
        color: paged.sheetColor
        Rectangle { visible: parent.radius > 0; anchors.bottom: parent.bottom; width: parent.width; height: 28; color: parent.color }
    }

    Component {
        id: pageComponent
        SheetPage {
            type: paged.sheetType
            popHandler: function() { paged.closeSheet(undefined) }
            onFinished: function(result) {
                if (stack.depth > 1) stack.pop();
                else paged.closeSheet(result);
            }
        }
    }

    T.StackView {
        id: stack
        objectName: "pagedNavigator"
        anchors.fill: parent
        Component.onCompleted: stack.push(pageComponent, { content: paged.firstPage,
                                                            contentProperties: paged.firstPageProperties,
                                                            canGoBack: false }, T.StackView.Immediate)
        pushEnter: Transition {
            NumberAnimation { property: "x"; from: stack.width / 4; to: 0; duration: AppTheme.motionDuration(350); easing.type: Easing.OutQuint }
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: AppTheme.motionDuration(262) }
        }
        pushExit: Transition {
            NumberAnimation { property: "x"; to: -stack.width / 4; duration: AppTheme.motionDuration(350); easing.type: Easing.OutQuint }
            NumberAnimation { property: "opacity"; to: 0; duration: AppTheme.motionDuration(88) }
        }
        popEnter: Transition {
            NumberAnimation { property: "x"; from: -stack.width / 4; to: 0; duration: AppTheme.motionDuration(350); easing.type: Easing.OutQuint }
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: AppTheme.motionDuration(262) }
        }
        popExit: Transition {
            NumberAnimation { property: "x"; to: stack.width / 4; duration: AppTheme.motionDuration(350); easing.type: Easing.OutQuint }
            NumberAnimation { property: "opacity"; to: 0; duration: AppTheme.motionDuration(88) }
        }
    }
}
