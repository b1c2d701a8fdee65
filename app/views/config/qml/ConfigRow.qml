import QtQuick
import "qrc:/widgets"
import "qrc:/widgets/sheets"

// A settings row of these screens: the kit's row with a leading icon named by its meaning.
ListItem {
    id: row
    property string iconName: ""
    width: parent ? parent.width : implicitWidth
    leading: iconName.length > 0 ? iconComponent : null
    dialogTitle: title
    Component { id: iconComponent; AppIcon { icon: row.iconName; size: 24 } }
}
