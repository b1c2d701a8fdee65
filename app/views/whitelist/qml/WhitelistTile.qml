import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"

// A glass tile: a tone badge with an icon, a title with a muted line under it, and an optional
// trailing item. Tappable when it has an action.
T.ItemDelegate {
    id: tile
    property string iconName: ""
    property color tone: AppTheme.colors.primary
    property string title: ""
    property string subtitle: ""
    property bool monoSubtitle: false
    property Component trailing: null
    property var onTapAction: null
    enabled: true
    hoverEnabled: onTapAction !== null
    padding: 14
    implicitHeight: Math.max(64, Math.max(36, texts.implicitHeight) + topPadding + bottomPadding)
    onClicked: if (onTapAction) onTapAction()
    contentItem: Item {
        implicitHeight: row.implicitHeight
        Row {
            id: row
            width: parent.width
            spacing: 12
            Rectangle {
                id: badge
                width: 36; height: 36; radius: 10
                anchors.verticalCenter: parent.verticalCenter
                color: AppTheme.withAlpha(tile.tone, AppTheme.glassDark ? 0.22 : 0.14)
                AppIcon { anchors.centerIn: parent; icon: tile.iconName; size: 20; color: tile.tone }
            }
            Column {
                id: texts
                width: row.width - badge.width - row.spacing - (trailingLoader.item ? trailingLoader.width + row.spacing : 0)
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    width: parent.width
                    text: tile.title
                    elide: Text.ElideRight
                    color: AppTheme.colors.onSurface
                    font.pixelSize: 15
                    font.weight: Font.Medium
                }
                Text {
                    width: parent.width
                    visible: text.length > 0
                    text: tile.subtitle
                    wrapMode: tile.monoSubtitle ? Text.NoWrap : Text.Wrap
                    elide: tile.monoSubtitle ? Text.ElideRight : Text.ElideNone
                    color: AppTheme.colors.onSurfaceVariant
                    font.pixelSize: 13
                    font.family: tile.monoSubtitle ? "monospace" : Qt.application.font.family
                }
            }
            Loader {
                id: trailingLoader
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: tile.trailing
            }
        }
    }
    background: Rectangle {
        radius: 20
        color: tile.down ? Qt.darker(AppTheme.glass.tile, 1.04) : AppTheme.glass.tile
        border.width: 1
        border.color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.06)
    }
}
