import QtQuick
import ZelkVarnel.Theme
import "motion.js" as Motion

// After `delay` ms, fades in (first 25 % of 300 ms) while sliding from `offset` to rest:
// horizontally from the left, vertically from below. With animations off the content shows at once.
Item {
    id: root
    property int delay: 0
    property real offset: 20
    property string axis: "vertical"
    default property alias content: holder.data
    readonly property int controllerDuration: delay + 300
    property real progress: 0
    readonly property real t: delay === 0 ? progress : Motion.interval(progress, delay / controllerDuration, 1)
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
        opacity: Motion.interval(root.t, 0, 0.25)
        readonly property real shift: root.offset * (1 - Motion.emphasizedDecelerate(root.t))
        transform: Translate {
            x: root.axis === "horizontal" ? -holder.shift : 0
            y: root.axis === "horizontal" ? 0 : holder.shift
        }
    }
    NumberAnimation { id: anim; target: root; property: "progress"; from: 0; to: 1; duration: root.controllerDuration }
    Component.onCompleted: {
        if (AppTheme.animationsDisabled) progress = 1;
        else anim.start();
    }
}
