import QtQuick
import ZelkVarnel.Theme

// A subtree's own scheme, generated from `primaryColor` (the system colour when none is given)
// with the app's variant and brightness. The content reads it as `scheme`.
Item {
    id: root
    property color primaryColor: "transparent"
    property color systemColor: "#007AFF"
    readonly property ThemeObject scheme: ThemeObject {
        seed: root.primaryColor.a > 0 ? root.primaryColor : root.systemColor
        variant: AppTheme.variant
        dark: AppTheme.dark
    }
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
