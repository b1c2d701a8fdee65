import QtQuick
import "qrc:/widgets/theme"

// A settings screen: the kit's scaffold, and the pages its rows open stacked over it (each in a
// PageRoute of its own, its result handed to the opener when it pops). `back()` closes the top
// page and answers true, or answers false when none is open, so the shell closes the screen.
Item {
    id: root
    property alias title: scaffold.title
    property alias actions: scaffold.actions
    default property alias content: scaffold.content
    readonly property bool hasOpenPage: pages.children.length > 0
    readonly property Item topPage: hasOpenPage ? pages.children[pages.children.length - 1] : null

    // Opens `component` with `properties` over the screen; `onResult(result)` when it pops
    // (undefined when closed without one).
    function openPage(component, properties, onResult) {
        var route = routeComponent.createObject(pages);
        var page = component.createObject(route, properties || {});
        if (!page) {
            route.destroy();
            return null;
        }
        page.anchors.fill = route;
        route.popRequested.connect(function(result) {
            route.parent = null;
            route.destroy();
            if (onResult) onResult(result);
        });
        return page;
    }
    function back() {
        if (!hasOpenPage) return false;
        var route = topPage;
        var inner = route.children.length > 0 ? route.children[route.children.length - 1] : null;
        if (inner && typeof inner.back === "function" && inner.back()) return true;
        route.maybePop(undefined);
        return true;
    }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        visible: !root.hasOpenPage
    }
    Item { id: pages; anchors.fill: parent }
    Component { id: routeComponent; PageRoute { anchors.fill: parent; canGoBack: true } }
}
