import QtQuick
import ZelkVarnel.Theme

// A 2-pixel primary outline following the child's rounded form while focus is anywhere inside
// it, inside the edge or standing off it by 1 to 3 pixels.
FocusScope {
    id: root
    property real radius: 16
    property bool standsOff: false
    property bool focused: false
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    onActiveFocusChanged: if (focused !== activeFocus) focused = activeFocus
    Item { id: holder; anchors.fill: parent }
    Superellipse {
        anchors.fill: parent
        anchors.margins: root.standsOff ? -3 : 0
        visible: root.focused
        radius: root.radius + (root.standsOff ? 3 : 0)
        borderColor: AppTheme.colors.primary
        borderWidth: 2
    }
}
