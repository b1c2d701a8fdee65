import QtQuick
import ZelkVarnel.Theme
import "qrc:/widgets/theme/motion.js" as Motion

// One item of an empty state: after `delay` ms it rises 12 px while it fades in, over 300 ms. It
// decides once, as it is made, and shows at once when animations are off or when the page it is on
// is hidden or still moving in (a stack in transition).
Item {
    id: item
    property int delay: 0
    default property alias content: holder.data
    readonly property int controllerDuration: delay + 300
    property real progress: 0
    // "", "skip" or "play".
    property string decision: ""
    readonly property real t: decision !== "play" ? 1
        : delay === 0 ? progress : Motion.interval(progress, delay / controllerDuration, 1)
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function routeIsSettled() {
        for (var p = item.parent; p; p = p.parent) {
            if (p.visible === false) return false;
            if (p.busy === true) return false;
            if (p.scopeKind === "PageRoute" && p.transitioning === true) return false;
        }
        return true;
    }

    Item {
        id: holder
        anchors.fill: parent
        opacity: Motion.interval(item.t, 0, 0.25)
        transform: Translate { y: 12 * (1 - Motion.emphasizedDecelerate(item.t)) }
    }
    NumberAnimation { id: anim; target: item; property: "progress"; from: 0; to: 1; duration: item.controllerDuration }
    function decide() {
        if (decision !== "") return;
        decision = AppTheme.animationsDisabled || !routeIsSettled() ? "skip" : "play";
        if (decision === "play") anim.start();
    }
    // Once the item is in place: a page being pushed starts its transition after its items are made.
    Component.onCompleted: Qt.callLater(decide)
}
