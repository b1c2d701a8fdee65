import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// The wide layout's sheet: a panel that slides in from the window's end edge over a dimmed page,
// 300 ms in and 200 ms out on the standard decelerate curve, window high and at most `maxWidth`
// wide (360 by default). A tap outside, Escape or a back request of the content closes it.
T.Popup {
    id: sheet
    objectName: "sideSheet"
    property Component content: null
    property var contentProperties: ({})
    property real maxWidth: 360
    property color backgroundColor: AppTheme.colors.surface
    // The theme's scrim for sheets when it has one; black at 0x8A otherwise.
    property color barrierColor: Qt.rgba(0, 0, 0, 0x8A / 255)
    // The route's animation, 0 hidden to 1 shown, and the slide that follows it.
    property real animation: 0
    readonly property real progress: standardDecelerate(animation)
    readonly property Item contentItemOfSheet: page.item
    readonly property real viewWidth: parent ? parent.width : 0
    readonly property real sheetWidth: {
        var m = maxWidth >= 0 ? maxWidth : 360;
        return Math.max(0, Math.min(m, viewWidth));
    }
    readonly property int enterDuration: AppTheme.motionDuration(300)
    readonly property int exitDuration: AppTheme.motionDuration(200)
    property var popped: undefined
    signal finished(var result)

    function pop(value) {
        popped = value;
        close();
    }
    // The cubic (0, 0), (0, 1) at time t: x = s³, y = 3s² − 2s³.
    function standardDecelerate(t) {
        if (!(t > 0)) return 0;
        if (t >= 1) return 1;
        var s = Math.cbrt(t);
        return 3 * s * s - 2 * s * s * s;
    }
    // The standard ease (0.25, 0.1), (0.25, 1) for the barrier, solved for x by bisection.
    function standardEase(t) {
        if (!(t > 0)) return 0;
        if (t >= 1) return 1;
        var lo = 0, hi = 1, s = t;
        for (var i = 0; i < 30; i++) {
            s = (lo + hi) / 2;
            var x = 3 * (1 - s) * (1 - s) * s * 0.25 + 3 * (1 - s) * s * s * 0.25 + s * s * s;
            if (x < t) lo = s; else hi = s;
        }
        return 3 * (1 - s) * (1 - s) * s * 0.1 + 3 * (1 - s) * s * s + s * s * s;
    }

    parent: T.Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    width: sheetWidth
    height: parent ? parent.height : 0
    x: viewWidth - width * progress
    y: 0
    padding: 0
    T.Overlay.modal: Rectangle {
        color: sheet.barrierColor
        opacity: sheet.standardEase(sheet.animation)
    }
    background: Item {
        clip: true
        // Round at the start side only.
        Rectangle { width: parent.width + 20; height: parent.height; radius: 20; color: sheet.backgroundColor }
    }
    enter: Transition { NumberAnimation { property: "animation"; from: 0; to: 1; duration: sheet.enterDuration } }
    exit: Transition { NumberAnimation { property: "animation"; to: 0; duration: sheet.exitDuration } }
    onOpened: popped = undefined
    onClosed: finished(popped)

    contentItem: SheetPage {
        id: page
        type: "sideSheet"
        content: sheet.content
        contentProperties: sheet.contentProperties
        onFinished: function(result) { sheet.pop(result) }
    }
}
