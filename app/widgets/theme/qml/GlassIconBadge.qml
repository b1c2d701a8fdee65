import QtQuick
import ZelkVarnel.Theme

// A square badge: the colour at 0.12 behind a centred icon at 0.6 of the side in the full colour.
// `icon` is a component given `color` and `size`.
Item {
    id: root
    property Component icon
    property color color: AppTheme.colors.primary
    property real size: 30
    readonly property real cornerRadius: 0.28 * size
    readonly property real iconSize: 0.6 * size
    implicitWidth: size
    implicitHeight: size
    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: AppTheme.withAlpha(root.color, 0.12)
    }
    Loader {
        id: iconLoader
        anchors.centerIn: parent
        width: root.iconSize
        height: root.iconSize
        sourceComponent: root.icon
        onLoaded: {
            if (item.hasOwnProperty("color")) item.color = Qt.binding(function() { return root.color });
            if (item.hasOwnProperty("size")) item.size = Qt.binding(function() { return root.iconSize });
        }
    }
}
