import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// The frame of every dialog: title, a scrolling body sized from the window (its width less 40, at
// most 300; its height less 40, at most 500) and the action buttons. A dialog ends through
// `pop(result)`; a tap outside or Escape ends it without one. `finished` carries the result
// (undefined without one).
T.Dialog {
    id: dialog
    property list<Item> actions
    property color backgroundColor: AppTheme.colors.surfaceContainerHigh
    default property alias body: bodyColumn.data
    readonly property real viewWidth: parent ? parent.width : 0
    readonly property real viewHeight: parent ? parent.height : 0
    readonly property real bodyWidth: Math.max(0, Math.min(300, viewWidth - 40))
    readonly property real bodyMaxHeight: Math.max(0, Math.min(500, viewHeight - 40))
    readonly property real bodyHeight: flick.height
    property var popped: undefined
    signal finished(var result)

    function pop(value) {
        popped = value;
        close();
    }

    parent: T.Overlay.overlay
    modal: true
    dim: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    x: Math.round((viewWidth - width) / 2)
    y: Math.round((viewHeight - height) / 2)
    padding: 24
    topPadding: 16
    // Sized from the body alone: the title wraps and the actions sit within that width.
    width: bodyWidth + leftPadding + rightPadding
    height: implicitHeaderHeight + flick.implicitHeight + implicitFooterHeight + topPadding + bottomPadding
    onOpened: popped = undefined
    onClosed: finished(popped)

    T.Overlay.modal: Rectangle { color: AppTheme.withAlpha("black", 0.32) }

    background: Superellipse { radius: 28; color: dialog.backgroundColor }

    header: Text {
        readonly property var style: AppTheme.textStyle("headlineSmall")
        visible: dialog.title.length > 0
        text: dialog.title
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        wrapMode: Text.Wrap
        color: AppTheme.colors.onSurface
        font.pixelSize: style.pixelSize
        font.weight: style.weight
    }

    contentItem: Flickable {
        id: flick
        objectName: "dialogBody"
        implicitWidth: dialog.bodyWidth
        implicitHeight: Math.min(bodyColumn.implicitHeight, dialog.bodyMaxHeight)
        contentWidth: width
        contentHeight: bodyColumn.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: bodyColumn
            width: flick.width
            spacing: 16
        }
    }

    footer: Item {
        visible: dialog.actions.length > 0
        implicitHeight: visible ? actionRow.implicitHeight + 24 : 0
        Row {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.top: parent.top
            spacing: 8
            children: dialog.actions
        }
    }
}
