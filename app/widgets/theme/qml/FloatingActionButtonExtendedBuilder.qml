import QtQuick
import "scopes.js" as Scopes

// Builds a floating button extended or collapsed as the enclosing scaffold says.
Loader {
    id: root
    property Component builder
    readonly property bool extended: Scopes.fabExtendedOf(root)
    sourceComponent: builder
    onLoaded: if (item && item.hasOwnProperty("extended")) item.extended = Qt.binding(function() { return root.extended })
}
