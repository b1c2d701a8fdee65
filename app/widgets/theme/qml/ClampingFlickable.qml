import QtQuick

// A Flickable with the app's clamping physics: it never overscrolls, and when its content shrinks
// under the position it lands on the new end at once instead of springing back.
Flickable {
    id: root
    boundsBehavior: Flickable.StopAtBounds
    readonly property real maxContentY: Math.max(0, contentHeight - height)
    onMaxContentYChanged: if (contentY > maxContentY) contentY = maxContentY
}
