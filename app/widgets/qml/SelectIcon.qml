import QtQuick
import ZelkVarnel.Widgets

// The check badge of a selected card.
Rectangle {
    property bool dark: Widgets.dark
    width: 24
    height: 24
    radius: 12
    color: (dark ? Widgets.darkScheme : Widgets.lightScheme).inversePrimary
    Behavior on color { ColorAnimation { duration: 200 } }
    AppIcon { anchors.centerIn: parent; icon: "check"; size: 16; color: (dark ? Widgets.darkScheme : Widgets.lightScheme).onSurface }
}
