import QtQuick
import QtQuick.Templates as T

// The app's scrollbar: thin, rounded, draggable, optionally inset from the view's edges.
T.ScrollBar {
    id: bar
    property bool thumbVisibility: false
    property bool trackVisibility: false
    property real inset: 0
    // The view it scrolls.
    property Flickable flickable
    orientation: Qt.Vertical
    size: flickable ? flickable.visibleArea.heightRatio : 1
    position: flickable ? flickable.visibleArea.yPosition : 0
    onPositionChanged: if (pressed && flickable) flickable.contentY = flickable.originY + position * flickable.contentHeight
    property color thumbColor: "#8044474e"
    property color trackColor: "#1444474e"
    interactive: true
    topPadding: inset
    bottomPadding: inset
    implicitWidth: 6 + leftPadding + rightPadding
    implicitHeight: 6 + topPadding + bottomPadding
    policy: thumbVisibility ? T.ScrollBar.AlwaysOn : T.ScrollBar.AsNeeded
    visible: size < 1
    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 3
        color: bar.thumbColor
        opacity: bar.policy === T.ScrollBar.AlwaysOn || bar.active ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }
    background: Rectangle {
        visible: bar.trackVisibility
        radius: 3
        color: bar.trackColor
    }
}
