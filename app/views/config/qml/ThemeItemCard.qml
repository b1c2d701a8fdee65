import QtQuick
import ZelkVarnel.Theme
import "qrc:/widgets"

// A section of the theme screen: a header with an icon, a label and actions, above its content.
Column {
    id: card
    property alias label: header.label
    property alias iconName: header.iconName
    property alias actions: header.actions
    default property alias content: body.data
    width: parent ? parent.width : implicitWidth
    InfoHeader { id: header; width: card.width; dark: AppTheme.dark; textScale: AppTheme.textScale }
    Item {
        width: card.width
        height: body.childrenRect.height + 8
        Item { id: body; x: 16; width: card.width - 32 }
    }
}
