import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets/theme"
import "back.js" as Back

// `showExtend` on a wide window: a modal sheet along the window's trailing edge, at most 360 wide,
// holding one screen; a tap outside, Escape or the screen's back closes it (Escape and back
// close a page the screen stacked first).
T.Popup {
    id: sheet
    objectName: "sideSheet"
    property var screen
    property var screenProperties: ({})
    property real maxWidth: 360
    parent: T.Overlay.overlay
    modal: true
    dim: true
    // Escape reaches the sheet, not the shell's back behind it.
    focus: true
    // Escape is the sheet's back: the screen's own pages close before the sheet.
    closePolicy: T.Popup.CloseOnPressOutside
    width: Math.min(maxWidth, parent ? parent.width : maxWidth)
    height: parent ? parent.height : 0
    x: parent ? parent.width - width : 0
    y: 0
    padding: 0
    T.Overlay.modal: Rectangle { color: AppTheme.withAlpha("black", 0.32) }
    background: Rectangle { color: AppTheme.colors.surfaceContainerLow }
    enter: Transition { NumberAnimation { property: "x"; from: sheet.parent ? sheet.parent.width : 0; duration: AppTheme.motionDuration(200); easing.type: Easing.OutCubic } }
    exit: Transition { NumberAnimation { property: "opacity"; to: 0; duration: AppTheme.motionDuration(120) } }
    onClosed: destroy()
    contentItem: SheetProvider {
        type: "sideSheet"
        PageRoute {
            id: route
            width: sheet.width
            height: sheet.height
            canGoBack: true
            onPopRequested: sheet.close()
            focus: true
            function screenBack() { return Back.screenBack(screenLoader.item) }
            Keys.onPressed: function(event) {
                if (event.key !== Qt.Key_Escape && event.key !== Qt.Key_Back) return;
                event.accepted = true;
                if (localHistory.length > 0 || !screenBack()) maybePop(undefined);
            }
            Loader {
                id: screenLoader
                objectName: "sideSheetScreen"
                anchors.fill: parent
                Component.onCompleted: {
                    if (typeof sheet.screen === "string") setSource(sheet.screen, sheet.screenProperties);
                    else sourceComponent = sheet.screen;
                }
            }
        }
    }
}
