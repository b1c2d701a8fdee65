import QtQuick

// The enclosing sheet: its type ("page", "bottomSheet", "sideSheet") and the pop handler of a
// sheet that stacks its own pages (null otherwise).
Item {
    readonly property string scopeKind: "SheetProvider"
    property string type: "page"
    property var popHandler: null
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height

    // `sheetTopPadding` of the context.
    readonly property real sheetTopPadding: type === "bottomSheet" ? 68 : 10
    // `sheetHeight`: a share of the view height in a bottom sheet, no limit elsewhere.
    function sheetHeight(viewHeight, fraction) {
        return type === "bottomSheet" ? viewHeight * fraction : Number.MAX_VALUE;
    }
}
