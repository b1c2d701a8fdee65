import QtQuick
import ZelkVarnel.Theme
import "motion.js" as Motion

// The switcher behind FadeBox, FadeThroughBox and FadeScaleBox: a new `component` or `key` starts
// a transition in which the old child leaves while the new one enters. With animations off the
// swap is immediate.
Item {
    id: root
    property Component component
    property var key
    property string mode: "fade"  // "fade", "fadeThrough" or "fadeScale"
    property int duration: 200
    property int reverseDuration: duration
    property int alignment: Qt.AlignCenter
    readonly property Item currentItem: _current ? _current.child : null
    readonly property int entryCount: _entries.length
    property Item _current: null
    property var _entries: []

    clip: true
    implicitWidth: currentItem ? currentItem.implicitWidth : 0
    implicitHeight: currentItem ? currentItem.implicitHeight : 0

    onComponentChanged: if (_ready) _swap(true)
    onKeyChanged: if (_ready) _swap(true)
    property bool _ready: false
    Component.onCompleted: {
        _ready = true;
        _swap(false);
    }

    component Entry: Item {
        id: entry
        property Item child: null
        property real fadeT: 1
        property real scaleT: 1
        property bool leaving: false
        property string mode: root.mode
        width: child ? child.implicitWidth : 0
        height: child ? child.implicitHeight : 0
        x: (root.alignment & Qt.AlignLeft) ? 0 : (root.alignment & Qt.AlignRight) ? root.width - width : (root.width - width) / 2
        y: (root.alignment & Qt.AlignTop) ? 0 : (root.alignment & Qt.AlignBottom) ? root.height - height : (root.height - height) / 2
        opacity: mode === "fade" ? Motion.standard(fadeT) : fadeT
        scale: leaving ? 1 : mode === "fadeScale" ? 0.8 + 0.2 * Motion.emphasizedDecelerate(scaleT)
                          : mode === "fadeThrough" ? 0.92 + 0.08 * scaleT : 1
    }
    Component { id: entryComponent; Entry {} }
    Component {
        id: enterAnimation
        ParallelAnimation {
            id: anim
            property Item entry
            property int length
            SequentialAnimation {
                PauseAnimation { duration: anim.entry.mode === "fadeThrough" ? anim.length * 0.35 : 0 }
                NumberAnimation {
                    target: anim.entry; property: "fadeT"; from: 0; to: 1
                    duration: anim.entry.mode === "fadeScale" ? anim.length * 0.3
                            : anim.entry.mode === "fadeThrough" ? anim.length * 0.65 : anim.length
                }
            }
            NumberAnimation { target: anim.entry; property: "scaleT"; from: 0; to: 1; duration: anim.length }
            onFinished: destroy()
        }
    }
    Component {
        id: leaveAnimation
        NumberAnimation {
            id: out
            property Item entry
            property: "fadeT"
            to: 0
            onFinished: {
                root._drop(out.entry);
                destroy();
            }
        }
    }

    function _drop(entry) {
        var list = _entries.slice();
        var i = list.indexOf(entry);
        if (i >= 0) list.splice(i, 1);
        _entries = list;
        entry.destroy();
    }

    function _swap(animated) {
        var old = _current;
        var entry = null;
        if (component) {
            entry = entryComponent.createObject(root);
            entry.child = component.createObject(entry);
        }
        _current = entry;
        var inLength = AppTheme.motionDuration(duration);
        var outLength = AppTheme.motionDuration(mode === "fadeThrough" ? duration * 0.35 : reverseDuration);
        if (old) {
            old.leaving = true;
            if (!animated || outLength === 0) _drop(old);
            else leaveAnimation.createObject(root, { entry: old, target: old, duration: outLength }).start();
        }
        if (entry) {
            _entries = _entries.concat([entry]);
            if (animated && inLength > 0) {
                entry.fadeT = 0;
                entry.scaleT = 0;
                enterAnimation.createObject(root, { entry: entry, length: inLength }).start();
            }
        }
    }
}
