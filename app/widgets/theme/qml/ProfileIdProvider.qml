import QtQuick

// An inherited scope: components below find it through scopes.js.
Item {
    readonly property string scopeKind: "ProfileIdProvider"
    property var profileId: 0
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
