import QtQuick

// A page with a floating button: the content keeps 72 free above the inherited bottom inset,
// the button sits at the right edge that inset above the bottom.
Item {
    id: layout
    property real bottomInset: 0
    property Item floatingWidget
    default property alias content: holder.data
    // What lists in the content keep free at the bottom.
    readonly property real contentInset: 72 + bottomInset
    Item { id: holder; anchors.fill: parent }
    onFloatingWidgetChanged: if (floatingWidget) {
        floatingWidget.parent = layout;
        floatingWidget.anchors.right = layout.right;
        floatingWidget.anchors.bottom = layout.bottom;
        floatingWidget.anchors.bottomMargin = Qt.binding(() => layout.bottomInset);
    }
}
