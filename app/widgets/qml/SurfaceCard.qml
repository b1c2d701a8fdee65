import QtQuick
import ZelkVarnel.Widgets

// A plain surface of the glass tile colour, radius 20, clipping its content.
Rectangle {
    property bool dark: Widgets.dark
    radius: 20
    clip: true
    color: (dark ? Widgets.darkScheme : Widgets.lightScheme).glassTile
    Behavior on color { ColorAnimation { duration: 200 } }
}
