import QtQuick

// An inherited scope: components below find it through scopes.js.
Item {
    readonly property string scopeKind: "PageActivityScope"
    property bool active: true
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
