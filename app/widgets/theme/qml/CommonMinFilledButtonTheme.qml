import QtQuick

// Shrinks the filled buttons below it for dense rows: padding 8 across and 0 down, density -2.
Item {
    readonly property string scopeKind: "CommonMinFilledButtonTheme"
    readonly property real horizontalPadding: 8
    readonly property real verticalPadding: 0
    readonly property int visualDensity: -2
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
