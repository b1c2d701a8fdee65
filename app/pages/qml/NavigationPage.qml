import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/theme"
import "back.js" as Back

// One shell page: its activity scope, focus exclusion while hidden, the entrance when it becomes
// the current page, and in the laptop and desktop modes a navigator of its own so that screens it
// opens stay beside the navigation. Built at its first showing; a page that is not kept (the
// dashboard) is released whenever another page is shown.
PageActivityScope {
    id: page
    required property string label
    required property bool keep
    // The page shown by the page view, and whether entrances run.
    property bool shown: false
    property bool animate: true
    property bool built: false
    readonly property alias navigator: stack
    objectName: label + "_page"
    active: shown
    visible: shown
    enabled: shown
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    onShownChanged: {
        if (shown) built = true;
        else if (!keep) built = false;
        if (shown && animate) entrance.restart();
    }
    Component.onCompleted: if (shown) built = true

    // A screen opened from this page; true when it was opened here.
    function push(component, properties) {
        return stack.push(routeComponent, { screen: component, screenProperties: properties || {} }) !== null;
    }
    function canPop() { return stack.depth > 1 }
    function pop() { if (stack.depth > 1) stack.pop() }

    Component {
        id: routeComponent
        PageRoute {
            id: route
            property var screen
            property var screenProperties
            canGoBack: true
            onPopRequested: page.pop()
            // The screen's own back (a page it stacked, a mark) goes before the route's pop.
            function screenBack() { return Back.screenBack(screenLoader.item) }
            Loader {
                id: screenLoader
                anchors.fill: parent
                Component.onCompleted: {
                    if (typeof route.screen === "string") setSource(route.screen, route.screenProperties);
                    else { sourceComponent = route.screen; }
                }
            }
        }
    }

    PageFocusScope {
        id: focusScope
        anchors.fill: parent
        focus: page.shown
        T.StackView {
            id: stack
            objectName: page.label + "_navigator"
            anchors.fill: parent
            initialItem: PageRoute {
                objectName: page.label + "_root"
                canGoBack: false
                Loader {
                    id: viewLoader
                    objectName: page.label + "_view"
                    anchors.fill: parent
                    active: page.built
                    source: zvShell.pageViewUrl(page.label)
                    onLoaded: if (item.hasOwnProperty("pageLabel")) item.pageLabel = page.label
                    property real entranceProgress: 1
                    opacity: entranceProgress
                    scale: 0.97 + 0.03 * entranceProgress
                    transform: Translate { y: (1 - viewLoader.entranceProgress) * 0.02 * viewLoader.height }
                }
            }
            pushEnter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: AppTheme.motionDuration(150) } }
            pushExit: Transition {}
            popEnter: Transition {}
            popExit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: AppTheme.motionDuration(120) } }
        }
    }

    NumberAnimation {
        id: entrance
        target: viewLoader
        property: "entranceProgress"
        from: 0
        to: 1
        duration: AppTheme.motionDuration(195)
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.05, 0.7, 0.1, 1.0, 1.0, 1.0]
    }
}
