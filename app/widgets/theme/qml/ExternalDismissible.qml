import QtQuick
import "motion.js" as Motion

// A list item its owner removes by setting `dismiss`: over 400 ms it slides out to the right and
// collapses ("normal"), or fades and collapses ("resize"); then `dismissed` is emitted once.
Item {
    id: root
    property bool dismiss: false
    property string effect: "normal"
    signal dismissed()
    default property alias content: holder.data
    property real progress: 0
    property bool dismissing: false
    readonly property bool normal: effect !== "resize"
    readonly property real sizeFactor: 1 - Motion.standard(Motion.interval(progress, normal ? 0.3 : 0.2, 1))

    clip: true
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height * sizeFactor

    Item {
        id: holder
        width: root.width
        height: childrenRect.height
        y: -(height - root.implicitHeight) / 2
        x: root.normal ? root.width * Motion.standard(root.progress) : 0
        opacity: root.normal ? 1 : 1 - Motion.standard(Motion.interval(root.progress, 0, 0.6))
    }
    NumberAnimation {
        id: anim
        target: root
        property: "progress"
        to: 1
        duration: 400
        onFinished: {
            root.dismissing = false;
            root.dismissed();
        }
    }
    property bool _ready: false
    onDismissChanged: if (_ready && dismiss) _dismiss()
    Component.onCompleted: {
        _ready = true;
        if (dismiss) _dismiss();
    }
    function _dismiss() {
        if (dismissing) return;
        dismissing = true;
        if (progress >= 1) {
            dismissing = false;
            dismissed();
            return;
        }
        anim.start();
    }
}
