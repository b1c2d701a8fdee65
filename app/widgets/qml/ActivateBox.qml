import QtQuick

// Lets pointer input reach the child only while `active`; the look is unchanged.
Item {
    id: box
    property bool active: true
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item { id: holder; anchors.fill: parent; enabled: box.active }
}
