import QtQuick
import "scopes.js" as Scopes

// Holds back requests until the screen agrees, but lets them through while the route has back
// layers so that those go first. `popCallback(context)` answers true (or a thenable of true) when
// the page may be left.
Item {
    id: root
    property var popCallback: null
    readonly property Item route: Scopes.find(root, "PageRoute")
    readonly property bool canPop: route !== null && route.localHistory.length > 0
    property var _life: ({ mounted: true })

    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height

    onRouteChanged: if (route) route.popScope = root
    Component.onCompleted: if (route) route.popScope = root
    Component.onDestruction: {
        _life.mounted = false;
        if (route && route.popScope === root) route.popScope = null;
    }

    function popBlocked(result) {
        var life = _life;
        var r = root.route;
        var answer = popCallback ? popCallback(root) : true;
        var finish = function(ok) {
            if (ok && life.mounted && r) r.popRequested(result);
        };
        if (answer && typeof answer.then === "function") answer.then(finish);
        else finish(answer);
    }
}
