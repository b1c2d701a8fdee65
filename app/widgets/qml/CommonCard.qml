import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Widgets

// The selectable card most lists and pickers are made of: a plain (outlined) or filled button
// whose colours follow its selection, error state and interaction.
T.AbstractButton {
    id: card
    property string type: "plain"
    property bool isSelected: false
    property bool solidSelected: false
    property bool isError: false
    property Component selectedOverlay: null
    property bool focusNextOnArrowRight: false
    property real radius: 16
    property bool dark: Widgets.dark
    property bool pressable: true
    // The content.
    default property alias data: holder.data

    readonly property var colors: Widgets.cardColors({
        "type": type, "isSelected": isSelected, "solidSelected": solidSelected, "isError": isError,
        "hovered": hovered, "focused": visualFocus, "pressed": pressed, "dark": dark,
        "revision": Widgets.lookRevision  // the theme's schemes changed
    })
    readonly property color foreground: pressable ? colors.foreground : Qt.rgba(colors.foreground.r, colors.foreground.g, colors.foreground.b, 0.38)
    enabled: pressable
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    implicitWidth: holder.childrenRect.width + leftPadding + rightPadding
    implicitHeight: holder.childrenRect.height + topPadding + bottomPadding
    Accessible.role: Accessible.Button

    Keys.onRightPressed: (event) => {
        if (!focusNextOnArrowRight) { event.accepted = false; return; }
        const next = card.nextItemInFocusChain(true);
        if (next && next !== card) { next.forceActiveFocus(Qt.TabFocusReason); event.accepted = true; }
        else event.accepted = false;
    }

    // The face is opaque, so the scene graph draws it in its opaque pass; the smooth outline (the
    // border, or a ring of the face's colour) comes in small pieces that keep clear of the content.
    // A blended rounded rectangle under every card's content kept a page of cards from batching
    // their icons and texts, and its many thin triangles cost a software rasteriser in every tile.
    background: Item {
        readonly property alias shape: shape
        CardShape {
            id: shape
            anchors.fill: parent
            radius: card.radius
            lineWidth: Math.max(1, card.colors.borderWidth)
            edgeColor: card.colors.borderWidth > 0 ? card.colors.borderColor : color
            color: card.colors.background
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        // The hover and press overlays derive from the foreground colour.
        Rectangle {
            anchors.fill: parent
            radius: card.radius
            color: card.foreground
            opacity: card.pressed ? 0.1 : card.hovered ? 0.08 : 0
        }
    }
    contentItem: Item {
        Item { id: holder; anchors.fill: parent }
        Loader {
            anchors.fill: parent
            active: card.isSelected && card.selectedOverlay !== null
            sourceComponent: card.selectedOverlay
        }
    }
}
