import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// A tile-kind glass surface that reacts to presses; without `pressed` handler (`enabled: false`
// by having no action) it shows no overlay and ignores taps.
T.Button {
    id: control
    property bool circle: false
    property color color: "transparent"
    property var onPressedAction: null
    default property alias data: content.data
    readonly property bool interactive: onPressedAction !== null
    readonly property color overlay: !interactive ? "transparent"
        : control.down ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08)
        : control.visualFocus ? AppTheme.withAlpha(AppTheme.colors.primary, 0.12)
        : control.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.04) : "transparent"
    enabled: interactive
    hoverEnabled: interactive
    implicitWidth: content.childrenRect.width + leftPadding + rightPadding
    implicitHeight: content.childrenRect.height + topPadding + bottomPadding
    onClicked: if (onPressedAction) onPressedAction()

    background: GlassSurface {
        kind: "tile"
        circle: control.circle
        color: control.color
        Superellipse {
            anchors.fill: parent
            circle: control.circle
            radius: 20
            color: control.overlay
        }
    }
    contentItem: Item { id: content }
}
