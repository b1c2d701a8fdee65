import QtQuick

// An inherited scope: components below find it through scopes.js.
Item {
    readonly property string scopeKind: "CommonScaffoldFabExtendedProvider"
    property bool extended: true
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
