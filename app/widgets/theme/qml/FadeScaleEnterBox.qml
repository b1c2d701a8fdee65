import QtQuick
import ZelkVarnel.Theme
import "motion.js" as Motion

// Shows its content once with a 150 ms fade (first 30 %) and a scale from 0.8; with animations
// off the content shows at once.
Item {
    id: root
    default property alias content: holder.data
    property real progress: 0
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
        opacity: Motion.interval(root.progress, 0, 0.3)
        scale: 0.8 + 0.2 * Motion.emphasizedDecelerate(root.progress)
    }
    NumberAnimation { id: anim; target: root; property: "progress"; from: 0; to: 1; duration: 150 }
    Component.onCompleted: {
        if (AppTheme.animationsDisabled) progress = 1;
        else anim.start();
    }
}
