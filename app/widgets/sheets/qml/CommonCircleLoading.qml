import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.Sheets

// The morphing loading indicator: seven shapes in turn, each morph a spring run that lasts at least
// 650 ms, turning a quarter further with each shape while the whole spins once every 4666 ms.
// 48 across, or the available width or height when smaller.
Item {
    id: loading
    // "defaultStyle" or "contained".
    property string variant: "defaultStyle"
    // The indicator's colour; the style's own when left transparent.
    property color color: "transparent"
    readonly property var shapes: ["softBurst", "cookie9", "pentagon", "pill", "sunny", "cookie4", "oval"]
    property int shapeIndex: 0
    property real baseAngle: 90
    property real spin: 0
    readonly property real progress: Math.max(0, Math.min(1, morph.value))
    readonly property real side: {
        var s = Math.min(48, width, height);
        return s > 0 ? s : 0;
    }
    readonly property bool contained: variant === "contained"
    readonly property color indicatorColor: color.a > 0 ? color
        : contained ? AppTheme.colors.onPrimaryContainer : AppTheme.colors.primary
    // Counts finished morphs, for tests and benchmarks.
    property int morphs: 0
    implicitWidth: 48
    implicitHeight: 48

    function _runMorph() {
        morph.value = 0;
        morph.springFrom("loader", 1, 5);
        minimum.restart();
    }
    function _maybeAdvance() {
        if (morph.running || minimum.running) return;
        shapeIndex = (shapeIndex + 1) % shapes.length;
        baseAngle = (baseAngle + 90) % 360;
        morphs++;
        _runMorph();
    }

    Spring { id: morph; onSettled: loading._maybeAdvance() }
    // The least time one shape is shown.
    PauseAnimation { id: minimum; duration: 650; onFinished: loading._maybeAdvance() }
    NumberAnimation on spin { from: 0; to: 1; duration: 4666; loops: Animation.Infinite }
    Component.onCompleted: _runMorph()
    Component.onDestruction: { morph.stop(); minimum.stop() }

    Rectangle {
        visible: loading.contained && loading.side > 0
        anchors.centerIn: parent
        width: loading.side
        height: loading.side
        radius: loading.side / 2
        color: AppTheme.colors.primaryContainer
    }
    MaterialShape {
        objectName: "indicator"
        anchors.centerIn: parent
        width: loading.side
        height: loading.side
        visible: loading.side > 0
        Accessible.role: Accessible.ProgressBar
        shape: loading.shapes[loading.shapeIndex]
        toShape: loading.shapes[(loading.shapeIndex + 1) % loading.shapes.length]
        progress: loading.progress
        shapeScale: 38 / 48
        color: loading.indicatorColor
        rotation: 90 * loading.progress + loading.baseAngle + 360 * loading.spin
    }
}
