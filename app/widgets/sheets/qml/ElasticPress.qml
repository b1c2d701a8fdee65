import QtQuick
import ZelkVarnel.Sheets

// A springy answer to the pointer around its child: the child swells on press, leans and stretches
// toward a held pointer against a rubber band, and springs back with a little overshoot on release.
// It only changes how the child is drawn; the child's own presses work underneath.
Item {
    id: press
    // A disabled press takes no new pointer; one already held still ends normally.
    property bool pressEnabled: true
    // Logical pixels by which the longest side grows at full lift.
    property real swellExtent: 16
    default property alias content: holder.data
    readonly property alias lift: liftSpring.value
    readonly property point pull: Qt.point(pullX.value, pullY.value)
    readonly property bool moving: liftSpring.running || pullX.running || pullY.running
    property point _origin: Qt.point(0, 0)
    property bool _released: false
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function _settle() {
        if (_released && liftSpring.value >= 0.975) {
            _released = false;
            liftSpring.springTo("press", 0);
        }
    }
    function _swell(pos) {
        _origin = pos;
        _released = false;
        liftSpring.springTo("press", 1);
    }
    function _pullToward(pos) {
        var limit = 0.21875 * Math.min(width, height);
        pullX.springTo("track", Elastic.rubberBand(pos.x - _origin.x, limit));
        pullY.springTo("track", Elastic.rubberBand(pos.y - _origin.y, limit));
    }
    function _release() {
        pullX.springTo("press", 0);
        pullY.springTo("press", 0);
        _released = true;
        _settle();
    }

    Spring { id: liftSpring; onValueChanged: press._settle() }
    Spring { id: pullX }
    Spring { id: pullY }

    Item {
        id: holder
        objectName: "pressContent"
        anchors.fill: parent
        transform: Matrix4x4 {
            matrix: Elastic.pressMatrix(press.width, press.height, press.swellExtent, liftSpring.value, pullX.value, pullY.value)
        }
    }

    // Above the child, so that the pointer reaches this watcher before the child takes it.
    Item {
        anchors.fill: parent
    PointHandler {
        id: pointer
        acceptedButtons: Qt.LeftButton
        // Watches without taking the pointer from the child.
        grabPermissions: PointerHandler.ApprovesTakeOverByAnything
        property bool tracking: false
        onActiveChanged: {
            if (active && press.pressEnabled && !tracking) {
                tracking = true;
                press._swell(point.pressPosition);
            } else if (!active && tracking) {
                tracking = false;
                press._release();
            }
        }
        onPointChanged: if (tracking && active) press._pullToward(point.position)
    }
    }
}
