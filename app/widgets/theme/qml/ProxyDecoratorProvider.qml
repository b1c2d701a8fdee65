import QtQuick

// An inherited scope: components below find it through scopes.js.
Item {
    readonly property string scopeKind: "ProxyDecoratorProvider"
    readonly property bool decorated: true
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
