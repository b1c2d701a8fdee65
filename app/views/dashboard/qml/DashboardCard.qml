import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.Dashboard
import "qrc:/widgets"

// A dashboard card: the rounded surface in the card colour with its shadow, the content inside
// the density's padding, tappable as a whole when `tapped` is connected (`tappable`).
Item {
    id: card
    property DashboardModel model
    property string density: "mobile"
    property real textScale: 1
    property bool tappable: false
    property string semanticLabel: ""
    property real paddingH: density === "mobile" ? 22 : 20
    property real paddingV: density === "mobile" ? 20 : density === "compact" ? 16 : 18
    readonly property real radius: density === "mobile" ? 34 : 32
    readonly property bool mobile: density === "mobile"
    default property alias content: body.data
    signal tapped()
    Accessible.name: semanticLabel
    implicitHeight: body.childrenRect.height + 2 * paddingV
    // Under OpenGL, which draws the whole window at every frame, each card paints in a layer of its
    // own, so the cards that did not change are one texture each. The software scene graph repaints
    // only what changed, and a layer would make it repaint the whole card for one changed figure.
    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software

    Superellipse {
        anchors.fill: parent
        anchors.topMargin: AppTheme.glassDark ? 1 : 0.5
        radius: card.radius
        color: AppTheme.withAlpha("black", AppTheme.glassDark ? 0.5 : 0.06)
    }
    Superellipse {
        id: surface
        anchors.fill: parent
        radius: card.radius
        color: AppTheme.surfaceLevel("card", AppTheme.revision)
        borderColor: focusArea.activeFocus ? AppTheme.colors.primary : "transparent"
        borderWidth: focusArea.activeFocus ? 2 : 0
    }
    Superellipse {
        anchors.fill: parent
        radius: card.radius
        visible: card.tappable
        color: tap.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08)
             : tap.containsMouse ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.04) : "transparent"
    }
    MouseArea {
        id: tap
        anchors.fill: parent
        enabled: card.tappable
        hoverEnabled: card.tappable
        onClicked: card.tapped()
    }
    Item {
        id: focusArea
        activeFocusOnTab: card.tappable
        Keys.onReturnPressed: card.tapped()
        Keys.onSpacePressed: card.tapped()
    }
    Item {
        id: body
        anchors.fill: parent
        anchors.leftMargin: card.paddingH
        anchors.rightMargin: card.paddingH
        anchors.topMargin: card.paddingV
        anchors.bottomMargin: card.paddingV
    }
}
