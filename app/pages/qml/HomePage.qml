import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/theme"

// The home shell: the pages side by side (one shown, no swiping) with the navigation that suits
// the view mode, as zvShell decides: a bottom dock, the 80 rail, or the 224 sidebar that collapses
// to the rail. Page switches follow the current page label; back closes an open screen first.
Item {
    id: home
    objectName: "homePage"
    readonly property string layout: zvShell.layout
    readonly property var pageLabels: ["dashboard", "proxies", "profiles", "whitelist", "activity", "tools"]
    readonly property bool animate: zvShell.animate && !AppTheme.animationsDisabled
    // The page the page view shows; it follows zvShell.shownLabel after the fade-out.
    property string displayed: ""
    Component.onCompleted: displayed = zvShell.shownLabel
    property int switchCount: 0
    property int itemCount: zvShell.items.length
    property Item rootNavigator: null

    function pageOf(label) {
        for (var i = 0; i < pages.count; ++i) {
            var p = pages.itemAt(i);
            if (p && p.label === label) return p;
        }
        return null;
    }
    function toPage(label, immediate) {
        if (label === "" || label === displayed) return;
        var count = ++switchCount;
        if (animate && !immediate) {
            outgoing.count = count;
            outgoing.label = label;
            outgoing.restart();
            return;
        }
        outgoing.stop();
        displayed = label;
        pageView.opacity = 1;
    }
    Connections {
        target: zvShell
        function onChanged() {
            // A change of the item list jumps at once; a new label fades the page view out first.
            var immediate = zvShell.items.length !== home.itemCount;
            home.itemCount = zvShell.items.length;
            home.toPage(zvShell.shownLabel, immediate);
        }
    }
    SequentialAnimation {
        id: outgoing
        property int count: 0
        property string label: ""
        NumberAnimation {
            target: pageView
            property: "opacity"
            to: 0
            duration: 105
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.3, 0.0, 1.0, 1.0, 1.0, 1.0]
        }
        ScriptAction {
            script: {
                // A later switch took over.
                if (outgoing.count !== home.switchCount) return;
                home.displayed = outgoing.label;
                pageView.opacity = 1;
            }
        }
    }

    // Opens a screen from a page: over the whole shell in the mobile mode, in the page's own
    // navigator otherwise (`showExtend` opens a side sheet instead on a wide window).
    function push(component, properties) {
        if (zvShell.mobile && rootNavigator) return rootNavigator.pushScreen(component, properties);
        var p = pageOf(displayed);
        return p ? p.push(component, properties) : false;
    }
    function showExtend(component, properties) {
        if (zvShell.mobile) return push(component, properties);
        var sheet = sideSheetComponent.createObject(home, { screen: component, screenProperties: properties || {} });
        sheet.open();
        return sheet;
    }
    // The back action: the newest sheet or screen closes; on a page without one the window hides
    // or the app ends, by the settings.
    function back() {
        var p = pageOf(displayed);
        // A back layer of the shown screen (a search, a selection) goes first.
        var top = p !== null ? p.navigator.currentItem : null;
        if (top && top.localHistory && top.localHistory.length > 0) {
            top.maybePop();
            return "layer";
        }
        // Then the screen's own back: a page it stacked over itself closes, not the screen.
        if (top && top.screenBack && top.screenBack()) return "layer";
        var open = p !== null && p.canPop();
        var step = zvShell.back(open);
        // The screen's route decides: its own pop scope may hold the request.
        if (step === "pop") top.maybePop();
        return step;
    }

    Component { id: sideSheetComponent; SideSheet {} }

    // Under the dock the pages' own background goes on; beside the rail the surface.
    Rectangle { anchors.fill: parent; color: home.layout === "dock" ? AppTheme.colors.scaffoldBackground : AppTheme.colors.surface }

    Item {
        id: side
        objectName: "shellSide"
        visible: home.layout !== "dock"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: visible ? zvShell.railWidth : 0
        Loader {
            anchors.fill: parent
            sourceComponent: home.layout === "sidebar" ? sidebarComponent : railComponent
        }
        Component {
            id: railComponent
            GlassRail {
                items: zvShell.items
                currentIndex: zvShell.currentIndex
                expandable: zvShell.toggleEnabled
                onSelected: function(label) { zvShell.select(label) }
                onToggled: zvShell.collapsed = false
            }
        }
        Component {
            id: sidebarComponent
            ControlSidebar {
                items: zvShell.items
                currentIndex: zvShell.currentIndex
                onSelected: function(label) { zvShell.select(label) }
                onToggled: zvShell.collapsed = true
            }
        }
    }
    Rectangle {
        id: divider
        objectName: "shellDivider"
        visible: side.visible
        anchors.left: side.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: visible ? 1 : 0
        color: AppTheme.colors.outlineVariant
    }

    Item {
        id: workspace
        objectName: "workspace"
        anchors.left: divider.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: dock.visible ? dock.top : parent.bottom
        // The side width is what the rail and divider leave of the view, after this frame.
        onWidthChanged: Qt.callLater(function() { zvShell.setWorkspaceWidth(workspace.width) })
        Component.onCompleted: Qt.callLater(function() { zvShell.setWorkspaceWidth(workspace.width) })
        BottomInsetScope {
            anchors.fill: parent
            inset: 0
            Item {
                id: pageView
                objectName: "pageView"
                anchors.fill: parent
                Repeater {
                    id: pages
                    model: home.pageLabels
                    delegate: NavigationPage {
                        required property string modelData
                        label: modelData
                        keep: modelData !== "dashboard"
                        shown: home.displayed === modelData
                        animate: home.animate
                    }
                }
            }
        }
    }

    GlassDock {
        id: dock
        visible: home.layout === "dock" && zvShell.items.length > 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: implicitHeight
        items: zvShell.items
        currentIndex: zvShell.currentIndex
        onSelected: function(label) { zvShell.select(label) }
    }
}
