import QtQuick

// An inherited scope: components below find it through scopes.js.
Item {
    readonly property string scopeKind: "BottomInsetScope"
    property real inset: 0
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
