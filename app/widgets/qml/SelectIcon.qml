import QtQuick
import ZelkVarnel.Widgets

// The check badge of a selected card.
Rectangle {
    property bool dark: false
    width: 24
    height: 24
    radius: 12
    color: Widgets.scheme(dark).inversePrimary
    Behavior on color { ColorAnimation { duration: 200 } }
    AppIcon { anchors.centerIn: parent; icon: "check"; size: 16; color: Widgets.scheme(dark).onSurface }
}
