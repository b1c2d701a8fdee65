import QtQuick
import "qrc:/widgets/sheets"

// A titled group of rows (no header without a title).
Column {
    id: section
    property string title: ""
    default property alias rows: body.data
    width: parent ? parent.width : implicitWidth
    ListHeader { visible: section.title.length > 0; width: section.width; title: section.title }
    Column { id: body; width: section.width }
}
