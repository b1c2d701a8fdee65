import QtQuick
import ZelkVarnel.Widgets

// A glyph that fills when selected, with a small bounce to 110 % on selection.
Item {
    id: root
    required property string icon
    property bool selected: false
    property real size: IconTheme.size
    property color color: IconTheme.color
    // The fill controller's value before easing, and the bounce's.
    property real progress: 0
    property real pop: 0
    readonly property real fill: progress
    implicitWidth: size
    implicitHeight: size

    onSelectedChanged: {
        if (!Widgets.animationsEnabled) {
            fillAnimation.stop();
            bounce.stop();
            pop = 0;
            progress = selected ? 1 : 0;
            return;
        }
        fillAnimation.to = selected ? 1 : 0;
        fillAnimation.restart();
        if (selected && !bounce.running) bounce.restart();
    }
    Component.onCompleted: progress = selected ? 1 : 0

    NumberAnimation {
        id: fillAnimation
        target: root
        property: "progress"
        duration: 300
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.2, 0.0, 0.0, 1.0, 1.0, 1.0]
    }
    NumberAnimation {
        id: bounce
        target: root
        property: "pop"
        from: 0
        to: 1
        duration: 300
        onFinished: root.pop = 0
    }

    GlyphIcon {
        objectName: "glyph"
        anchors.fill: parent
        icon: root.icon
        fill: root.fill
        color: root.color
        mirrored: root.LayoutMirroring.enabled
        scale: bounce.running ? 1 + 0.1 * Math.sin(Math.PI * root.pop) : 1
    }
}
