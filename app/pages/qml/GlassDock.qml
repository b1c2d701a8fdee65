import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Pages

// The bottom dock of the mobile mode: a floating pill 62 high, at least 20 from either side, one
// destination per item (glyph above label). Nothing at all without items.
Item {
    id: dock
    objectName: "glassDock"
    property var items: []
    property int currentIndex: 0
    signal selected(string label)

    visible: items.length > 0
    implicitHeight: visible ? 62 + 2 * 12 : 0

    Rectangle {
        // The soft shadow under the pill.
        anchors.fill: pill
        anchors.topMargin: 3
        anchors.bottomMargin: -3
        radius: height / 2
        color: AppTheme.withAlpha("black", AppTheme.glassDark ? 0.35 : 0.12)
    }
    Rectangle {
        id: pill
        objectName: "dockPill"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        width: Math.min(parent.width - 40, Math.max(dock.items.length * 84, 240))
        height: 62
        radius: height / 2
        color: AppTheme.glass.panel
        border.color: AppTheme.withAlpha(AppTheme.colors.outlineVariant, 0.6)
        border.width: 1
        clip: true
        Row {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            Repeater {
                model: dock.items
                delegate: T.AbstractButton {
                    id: destination
                    required property var modelData
                    required property int index
                    readonly property bool current: index === dock.currentIndex
                    text: AppLocalizations[modelData.textKey]
                    objectName: "nav_" + modelData.label
                    Accessible.role: Accessible.PageTab
                    Accessible.name: text
                    Accessible.selected: current
                    width: (pill.width - 16) / Math.max(1, dock.items.length)
                    height: pill.height
                    onClicked: dock.selected(modelData.label)
                    background: Rectangle {
                        anchors.fill: parent
                        anchors.margins: 5
                        radius: height / 2
                        color: destination.current ? AppTheme.withAlpha(AppTheme.colors.primary, 0.12)
                             : destination.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.10) : "transparent"
                    }
                    contentItem: Item {
                        DestinationGlyph {
                            id: glyph
                            label: destination.modelData.label
                            width: 24
                            height: 24
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 9
                            fill: destination.current ? 1 : 0
                            color: destination.current ? AppTheme.colors.primary : AppTheme.colors.onSurfaceVariant
                        }
                        Text {
                            objectName: "navLabel"
                            text: destination.text
                            anchors.top: glyph.bottom
                            anchors.topMargin: 3
                            width: parent.width - 4
                            x: 2
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 11
                            font.weight: destination.current ? 600 : 500
                            color: destination.current ? AppTheme.colors.primary : AppTheme.colors.onSurfaceVariant
                        }
                    }
                }
            }
        }
    }
}
