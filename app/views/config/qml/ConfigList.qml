import QtQuick

// The scrolling body of a settings screen: its sections one under the other.
Flickable {
    id: list
    default property alias sections: column.data
    anchors.fill: parent
    contentWidth: width
    contentHeight: column.implicitHeight + 24
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    Column { id: column; width: list.width }
}
