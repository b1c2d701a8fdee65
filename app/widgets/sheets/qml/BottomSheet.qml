import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// The narrow layout's sheet: a drawer from the bottom edge, at most 9/16 of the window high unless
// it is scroll-controlled. Its content sees the form `bottomSheet`; `pop(result)` or a back request
// of the content ends it, a tap on the scrim or a drag down without a result.
T.Drawer {
    id: sheet
    objectName: "bottomSheet"
    property Component content: null
    property var contentProperties: ({})
    property bool isScrollControlled: false
    property color backgroundColor: AppTheme.glass.panel
    readonly property Item contentItemOfSheet: page.item
    property var popped: undefined
    signal finished(var result)

    function pop(value) {
        popped = value;
        close();
    }

    parent: T.Overlay.overlay
    edge: Qt.BottomEdge
    modal: true
    dim: true
    width: parent ? parent.width : 0
    height: Math.min(page.implicitHeight > 0 ? page.implicitHeight : (parent ? parent.height : 0),
                     parent ? parent.height * (isScrollControlled ? 1 : 9 / 16) : 0)
    padding: 0
    T.Overlay.modal: Rectangle { color: AppTheme.withAlpha("black", 0.54) }
    background: Rectangle {
        color: sheet.backgroundColor
        radius: 28
        // Square at the bottom: only the top corners show round.
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 28; color: parent.color }
    }
    enter: Transition { NumberAnimation { property: "position"; to: 1; duration: AppTheme.motionDuration(250); easing.type: Easing.OutCubic } }
    exit: Transition { NumberAnimation { property: "position"; to: 0; duration: AppTheme.motionDuration(200); easing.type: Easing.InCubic } }
    onOpened: popped = undefined
    onClosed: finished(popped)

    contentItem: SheetPage {
        id: page
        type: "bottomSheet"
        content: sheet.content
        contentProperties: sheet.contentProperties
        onFinished: function(result) { sheet.pop(result) }
    }
}
