import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs
import "back.js" as Back

// The root of the view tree in the main window: the root navigator with the home shell, the
// dialogs the app state asks for, the status messages, and back (Escape, the mouse's back button).
FocusScope {
    id: app
    objectName: "appRoot"
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    focus: true

    // The window's size is the view size; nothing is shown until it is known.
    function reportSize() { zvShell.setViewSize(width, height) }
    onWidthChanged: Qt.callLater(reportSize)
    onHeightChanged: Qt.callLater(reportSize)
    Component.onCompleted: Qt.callLater(reportSize)

    readonly property Item home: homeLoader.item

    function pushScreen(component, properties) {
        return rootNavigator.push(rootRoute, { screen: component, screenProperties: properties || {} }) !== null;
    }
    // A dialog or sheet is up: it answers back itself (or, like the disclaimer, not at all).
    function popupOpen() {
        var overlay = T.Overlay.overlay;
        if (!overlay) return false;
        for (var i = 0; i < overlay.children.length; ++i) {
            // The status cards live in the same layer but are no popup.
            if (overlay.children[i].visible && overlay.children[i] !== statusManager.cardColumn) return true;
        }
        return false;
    }
    function back() {
        if (popupOpen()) return "";
        if (rootNavigator.depth > 1) {
            var route = rootNavigator.currentItem;
            if (route.localHistory.length === 0 && route.screenBack()) return "layer";
            route.maybePop();
            return "pop";
        }
        return home ? home.back() : "";
    }

    Keys.onPressed: function(event) {
        if (event.key === Qt.Key_Escape || event.key === Qt.Key_Back) {
            event.accepted = true;
            app.back();
        }
    }
    TapHandler {
        acceptedButtons: Qt.BackButton
        onTapped: app.back()
    }

    Rectangle { anchors.fill: parent; color: AppTheme.colors.surface }

    Component {
        id: rootRoute
        PageRoute {
            id: route
            property var screen
            property var screenProperties
            canGoBack: true
            onPopRequested: rootNavigator.pop()
            function screenBack() { return Back.screenBack(screenLoader.item) }
            AppFloor {
                anchors.fill: parent
                Loader {
                    id: screenLoader
                    anchors.fill: parent
                    Component.onCompleted: {
                        if (typeof route.screen === "string") setSource(route.screen, route.screenProperties);
                        else sourceComponent = route.screen;
                    }
                }
            }
        }
    }

    // The caption strip over the top of the frameless window, the content below it. The
    // pages' tests run without a window to drag, and so without one.
    readonly property bool hasCaption: typeof zvCaption !== "undefined"
    Shortcut {
        enabled: app.hasCaption
        sequence: "Ctrl+W"
        autoRepeat: true
        onActivated: zvCaption.hide()
    }

    // The status messages' cards over the whole shell, low enough to leave the caption and a side
    // sheet's title bar readable.
    StatusManager {
        id: statusManager
        anchors.fill: parent
        narrow: zvShell.mobile === true
        topOffset: zvShell.overlayTopOffset

    T.StackView {
        id: rootNavigator
        objectName: "rootNavigator"
        anchors.fill: parent
        anchors.topMargin: app.hasCaption ? 32 : 0
        initialItem: Loader {
            id: homeLoader
            active: zvShell.ready
            source: "qrc:/pages/HomePage.qml"
            onLoaded: item.rootNavigator = app
        }
        pushEnter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: AppTheme.motionDuration(150) } }
        pushExit: Transition {}
        popEnter: Transition {}
        popExit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: AppTheme.motionDuration(120) } }
    }
    }

    Loader {
        active: app.hasCaption
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 32
        source: "qrc:/pages/WindowCaption.qml"
    }

    SnackBarHost { id: notices; objectName: "notices"; anchors.fill: parent }

    // ---- The dialogs service (zvDialogs) ----

    Component {
        id: disclaimerDialog
        CommonDialog {
            id: disclaimer
            objectName: "disclaimerDialog"
            title: AppLocalizations.disclaimer
            // Only its two buttons end it.
            closePolicy: T.Popup.NoAutoClose
            actions: [
                DialogTextButton {
                    objectName: "disclaimerExit"
                    text: AppLocalizations.exit
                    onPressedAction: function() { disclaimer.pop(false) }
                },
                DialogTextButton {
                    objectName: "disclaimerAgree"
                    text: AppLocalizations.agree
                    onPressedAction: function() { disclaimer.pop(true) }
                }
            ]
            Text {
                width: disclaimer.bodyWidth
                text: AppLocalizations.disclaimerDesc
                wrapMode: Text.Wrap
                color: AppTheme.colors.onSurfaceVariant
                font.pixelSize: 14
            }
        }
    }
    Component { id: messageDialog; MessageDialog {} }

    function showDisclaimer(id, text, title) {
        Dialogs.showCommonDialog(disclaimerDialog, T.Overlay.overlay, {}, function(result) {
            zvDialogs.answer(id, result === true);
        });
    }
    function showMessage(id, text, title) {
        Dialogs.showCommonDialog(messageDialog, T.Overlay.overlay,
                                 { objectName: "messageDialog", title: title || AppLocalizations.tip, message: text },
                                 function(result) { zvDialogs.answer(id, result === true) });
    }
    function showNotice(text, level) { statusManager.show(text, null, level) }
    // The disclaimer from a screen: `answered(agreed)` once one of its buttons was tapped.
    function askDisclaimer(answered) {
        Dialogs.showCommonDialog(disclaimerDialog, T.Overlay.overlay, {}, function(result) { answered(result === true) });
    }
}
