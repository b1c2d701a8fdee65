import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets/theme"
import "sheets.js" as Sheets

// A closed element (a list tile) that grows on a tap into a page filling the window, and shrinks
// back into the element, at its place of that moment, when the page closes. During the growth the
// element and the page share one moving container, the page fading in over the element from 20 % to
// 40 % of the 400 ms. The page ends with `closeContainer(value)` (or its route's `maybePop`);
// `closed` then hands the value on, none after a back request.
Item {
    id: container
    property Component closedBuilder: null
    property Component openBuilder: null
    property bool tappable: true
    property int transitionDuration: 400
    // The area the page fills; the window's overlay when not given.
    property Item navigator: null
    readonly property Item closedItem: closedLoader.item
    readonly property bool isOpen: route !== null
    property Item route: null
    signal closed(var result)
    implicitWidth: closedLoader.implicitWidth
    implicitHeight: closedLoader.implicitHeight

    function openContainer() {
        if (route || !openBuilder) return;
        var host = navigator ? navigator : T.Overlay.overlay;
        route = Sheets.createDetached("qrc:/widgets/sheets/OpenContainerRoute.qml", host,
                                      { sourceRect: measure(host), source: container, closedItem: closedLoader.item,
                                        openBuilder: openBuilder, transitionDuration: transitionDuration });
        if (route) route.finished.connect(_routeFinished);
    }
    // The element's rectangle in the page's area.
    function measure(host) {
        return container.mapToItem(host, 0, 0, container.width, container.height);
    }

    Loader {
        id: closedLoader
        anchors.fill: parent
        sourceComponent: container.closedBuilder
        // Hidden, keeping its size, while the page covers it (the route draws it while it moves).
        opacity: container.route && container.route.completed ? 0 : 1
        onLoaded: if (item.hasOwnProperty("openContainer")) item.openContainer = container.openContainer
    }
    TapHandler {
        enabled: container.tappable
        onTapped: container.openContainer()
    }

    // The route lives on the page's area, not in this item, so that it can still close and end
    // itself if the element goes while the page is open.
    function _routeFinished(value) {
        route = null;
        closed(value);
    }
    Component.onDestruction: if (route) route.finished.disconnect(_routeFinished)
}
