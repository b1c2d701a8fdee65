import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Widgets
import ZelkVarnel.Pages

// The one rail behind GlassRail (80 wide) and ControlSidebar (224 wide, `extended`): the toggle
// button, then one destination per item. It holds no state; a tap calls `selected` with the
// item's label, also for the current one.
Flickable {
    id: rail
    property var items: []
    property int currentIndex: 0
    property bool extended: false
    // Without a toggle callback the button is shown disabled.
    property bool toggleEnabled: false
    signal selected(string label)
    signal toggled()

    width: extended ? 224 : 80
    contentWidth: width
    contentHeight: column.implicitHeight + 16
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        y: 8
        width: rail.width
        spacing: rail.extended ? 2 : 6

        T.Button {
            id: toggle
            objectName: "railToggle"
            enabled: rail.toggleEnabled
            readonly property string tip: rail.extended ? AppLocalizations.collapseNavigation
                                                        : AppLocalizations.expandNavigation
            Accessible.name: tip
            x: rail.extended ? 12 : (rail.width - width) / 2
            width: 48
            height: 48
            onClicked: rail.toggled()
            background: Rectangle {
                radius: 24
                color: !toggle.enabled ? "transparent"
                     : toggle.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
                     : toggle.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
            }
            contentItem: Item {
                GlyphIcon {
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    icon: "sidebar"
                    morph: rail.extended ? 1 : 0
                    color: toggle.enabled ? AppTheme.colors.onSurfaceVariant
                                          : AppTheme.withAlpha(AppTheme.colors.onSurface, 0.38)
                }
            }
            HoverHandler { id: toggleHover }
            Rectangle {
                objectName: "railToggleTooltip"
                visible: toggleHover.hovered && toggle.enabled
                x: toggle.width + 4
                anchors.verticalCenter: parent.verticalCenter
                width: tipText.implicitWidth + 16
                height: tipText.implicitHeight + 8
                radius: 4
                color: AppTheme.colors.inverseSurface
                z: 10
                Text { id: tipText; anchors.centerIn: parent; text: toggle.tip; color: AppTheme.colors.onInverseSurface; font.pixelSize: 12 }
            }
        }

        Repeater {
            model: rail.items
            delegate: T.AbstractButton {
                id: destination
                required property var modelData
                required property int index
                readonly property bool current: index === rail.currentIndex
                text: AppLocalizations[modelData.textKey]
                objectName: "nav_" + modelData.label
                Accessible.role: Accessible.PageTab
                Accessible.name: text
                Accessible.selected: current
                x: rail.extended ? 12 : 4
                width: rail.width - 2 * x
                height: rail.extended ? 40 : 60
                onClicked: rail.selected(modelData.label)

                background: Rectangle {
                    radius: rail.extended ? 12 : 16
                    color: rail.extended && destination.current ? AppTheme.withAlpha(AppTheme.colors.primary, 0.12)
                         : destination.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.10)
                         : destination.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.06) : "transparent"
                    Rectangle {
                        objectName: "selectedBar"
                        visible: rail.extended && destination.current
                        width: 3
                        height: 20
                        radius: 1.5
                        anchors.verticalCenter: parent.verticalCenter
                        color: AppTheme.colors.primary
                    }
                }
                contentItem: Item {
                    DestinationGlyph {
                        id: glyph
                        label: destination.modelData.label
                        width: 24
                        height: 24
                        fill: destination.current ? 1 : 0
                        color: destination.current ? AppTheme.colors.primary : AppTheme.colors.onSurfaceVariant
                        x: rail.extended ? 14 : (parent.width - width) / 2
                        y: rail.extended ? (parent.height - height) / 2 : 8
                    }
                    Text {
                        objectName: "navLabel"
                        text: destination.text
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: destination.current ? (rail.extended ? AppTheme.colors.primary : AppTheme.colors.onSurface)
                                                   : AppTheme.colors.onSurfaceVariant
                        font.pixelSize: rail.extended ? 14 : 11
                        font.weight: destination.current && rail.extended ? 600 : 500
                        horizontalAlignment: rail.extended ? Text.AlignLeft : Text.AlignHCenter
                        x: rail.extended ? glyph.x + glyph.width + 14 : 2
                        width: parent.width - x - (rail.extended ? 12 : 2)
                        y: rail.extended ? (parent.height - height) / 2 : glyph.y + glyph.height + 4
                    }
                }
            }
        }
    }
}
