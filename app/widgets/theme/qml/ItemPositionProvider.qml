import QtQuick

// An inherited scope: components below find it through scopes.js.
Item {
    readonly property string scopeKind: "ItemPositionProvider"
    property string position: "startAndEnd"
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
