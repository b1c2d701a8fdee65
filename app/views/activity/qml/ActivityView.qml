import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Activity
import "qrc:/widgets/theme"

// The live views under one page: connections, requests and, while the logs are on, the logs. It
// only switches; the views do the work. A view whose screen has not landed shows nothing.
Item {
    id: view
    objectName: "activityView"
    property ActivityModel model: ActivityModel {}
    readonly property var screens: ({ connections: "ConnectionsView", requests: "RequestsView", logs: "LogsView" })

    GlassSegmented {
        id: tabs
        objectName: "activityTabs"
        anchors.top: parent.top
        anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(360, view.width - 32)
        items: view.model.tabs
        value: view.model.selected
        labelOf: function(t) { return AppLocalizations[t] }
        onChanged: function(t) { view.model.select(t) }
    }
    FadeThroughBox {
        id: body
        objectName: "activityBody"
        anchors.top: tabs.bottom
        anchors.topMargin: 8
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        alignment: Qt.AlignTop | Qt.AlignHCenter
        // Keyed by the tab: a new tab makes a new view.
        key: view.model.selected
        component: screen
    }
    Component {
        id: screen
        // The switcher sizes and places what it shows by its implicit size: the screen takes the
        // whole body, whatever its content would like.
        Item {
            objectName: "activityScreen"
            implicitWidth: body.width
            implicitHeight: body.height
            Loader {
                anchors.fill: parent
                source: typeof zvShell !== "undefined" ? zvShell.screenUrl(view.screens[view.model.selected]) : ""
            }
        }
    }
}
