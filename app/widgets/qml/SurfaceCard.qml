import QtQuick
import ZelkVarnel.Widgets

// A plain surface of the glass tile colour, radius 20, clipping its content.
Rectangle {
    property bool dark: false
    radius: 20
    clip: true
    color: Widgets.scheme(dark).glassTile
    Behavior on color { ColorAnimation { duration: 200 } }
}
