pragma Singleton
import QtQuick

// The ambient icon look: size, colour, fill and opacity of icons that set none of their own.
QtObject {
    property real size: 24
    property color color: "#44474e"
    property real fill: 0
    property real opacity: 1
}
