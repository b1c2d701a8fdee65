import QtQuick
import ZelkVarnel.Theme

// Shrinks the icon buttons below it for dense rows: padding 4 across and 0 down, density -2,
// icons of 20 under the text-scale rule.
Item {
    readonly property string scopeKind: "CommonMinIconButtonTheme"
    readonly property real horizontalPadding: 4
    readonly property real verticalPadding: 0
    readonly property int visualDensity: -2
    // Read through textScale so the size follows a change of it.
    readonly property real iconSize: AppTheme.textScale > 0 ? AppTheme.ap(20) : 20
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
