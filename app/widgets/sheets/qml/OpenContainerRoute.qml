import QtQuick
import ZelkVarnel.Theme
import "qrc:/widgets/theme"

// The moving container of an OpenContainer on the page's area: the element and the page in one
// box from the element's place to the whole area and back, the page fading by the route's
// sequences. It ends itself when closed, also after its element has gone.
Item {
    id: r
    objectName: "openContainerRoute"
    // The closed element; null once it has left the tree, when the last measured place stays.
    property Item source: null
    property Item closedItem: null
    property Component openBuilder: null
    property int transitionDuration: 400
    property rect sourceRect
    signal finished(var result)
    readonly property rect destRect: Qt.rect(0, 0, parent ? parent.width : 0, parent ? parent.height : 0)
    // The route's animation, 0 closed to 1 open.
    property real animation: 0
    property bool closing: false
    property bool interrupted: false
    property var result: undefined
    readonly property bool completed: animation >= 1 && !closing
    readonly property real curved: closing && !interrupted ? 1 - r.emphasized(1 - animation) : r.emphasized(animation)
    readonly property real openOpacity: completed ? 1 : (closing && !interrupted ? r.flipped(animation) : r.forward(animation))
    readonly property rect box: Qt.rect(sourceRect.x + (destRect.x - sourceRect.x) * curved,
                                        sourceRect.y + (destRect.y - sourceRect.y) * curved,
                                        sourceRect.width + (destRect.width - sourceRect.width) * curved,
                                        sourceRect.height + (destRect.height - sourceRect.height) * curved)
    anchors.fill: parent
    focus: true
    z: 1000

    function forward(t) { return t < 0.2 ? 0 : t < 0.4 ? (t - 0.2) / 0.2 : 1 }
    function flipped(t) { return t < 0.6 ? 0 : t < 0.8 ? (t - 0.6) / 0.2 : 1 }
    function bezier(a, b, c, d, s) {
        var u = 1 - s;
        return u * u * u * a + 3 * u * u * s * b + 3 * u * s * s * c + s * s * s * d;
    }
    // The emphasized curve: two cubic pieces through (0.166666, 0.4).
    function emphasized(t) {
        if (!(t > 0)) return 0;
        if (t >= 1) return 1;
        var p = t < 0.166666 ? [0, 0.05, 0.133333, 0.166666, 0, 0, 0.06, 0.4]
                             : [0.166666, 0.208333, 0.25, 1, 0.4, 0.82, 1, 1];
        var lo = 0, hi = 1, s = 0.5;
        for (var i = 0; i < 40; i++) {
            s = (lo + hi) / 2;
            if (bezier(p[0], p[1], p[2], p[3], s) < t) lo = s; else hi = s;
        }
        return bezier(p[4], p[5], p[6], p[7], s);
    }
    function closeContainer(value) {
        if (closing) return;
        result = value;
        // The element may have moved (a scrolled list) while the page was open.
        if (source) sourceRect = source.mapToItem(r.parent, 0, 0, source.width, source.height);
        interrupted = anim.running;
        closing = true;
        anim.stop();
        anim.from = animation;
        anim.to = 0;
        anim.duration = transitionDuration * animation;
        anim.start();
    }

    Keys.onEscapePressed: closeContainer(undefined)
    NumberAnimation {
        id: anim
        target: r
        property: "animation"
        from: 0
        to: 1
        duration: r.transitionDuration
        onFinished: if (r.closing) {
            r.finished(r.result);
            r.destroy();
        }
    }
    Component.onCompleted: anim.start()

    Item {
        id: box
        objectName: "openContainerBox"
        x: r.box.x
        y: r.box.y
        width: r.box.width
        height: r.box.height
        clip: true
        Rectangle { anchors.fill: parent; color: AppTheme.colors.surface }
        // The element, scaled so that its width fills the container.
        ShaderEffectSource {
            visible: !r.completed && r.closedItem !== null
            sourceItem: r.closedItem
            hideSource: visible
            width: r.sourceRect.width
            height: r.sourceRect.height
            transformOrigin: Item.TopLeft
            scale: r.sourceRect.width > 0 ? box.width / r.sourceRect.width : 1
        }
        PageRoute {
            id: page
            objectName: "openContainerPage"
            width: r.destRect.width
            height: r.destRect.height
            opacity: r.openOpacity
            layer.enabled: !r.completed
            canGoBack: true
            onPopRequested: function(value) { r.closeContainer(value) }
            Loader {
                id: openLoader
                anchors.fill: parent
                sourceComponent: r.openBuilder
                onLoaded: if (item.hasOwnProperty("closeContainer")) item.closeContainer = r.closeContainer
            }
        }
    }
}
