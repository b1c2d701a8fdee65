import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The outbound mode: three connected segments (rule, global, direct); the one on show sends
// nothing. `bar` is the grid's one-row form.
DashboardCard {
    id: card
    property bool bar: false
    objectName: bar ? "outboundModeBar" : "outboundModeCard"
    semanticLabel: AppLocalizations.outboundMode
    paddingV: bar ? 8 : (mobile ? 20 : density === "compact" ? 16 : 18)
    paddingH: mobile ? 22 : 20
    readonly property string mode: { model.revision; return model.settings().mode }
    readonly property var modes: [{ key: "rule", glyph: "format_list_bulleted" }, { key: "global", glyph: "public" },
                                  { key: "direct", glyph: "adjust" }]
    Column {
        visible: !card.bar
        width: parent.width
        spacing: 12
        DashboardCardHeader { icon: "alt_route"; title: AppLocalizations.outboundMode; mobile: card.mobile; textScale: card.textScale }
        Row {
            id: group
            width: parent.width
            spacing: 3
            Repeater {
                model: card.bar ? [] : card.modes
                ConnectedButton {
                    width: (group.width - 6) / 3
                    height: 52
                    text: AppLocalizations[modelData.key]
                    glyph: modelData.glyph
                    selected: card.mode === modelData.key
                    first: index === 0
                    last: index === 2
                    onClicked: card.model.changeMode(modelData.key)
                }
            }
        }
    }
    Item {
        visible: card.bar
        width: parent.width + card.paddingH - 8
        height: card.bar ? parent.height : 0
    Row {
        anchors.fill: parent
        spacing: 16
        AppIcon { id: glyph; icon: "alt_route"; size: 18; color: AppTheme.colors.onSurfaceVariant; anchors.verticalCenter: parent.verticalCenter }
        Text {
            id: title
            text: AppLocalizations.outboundMode
            width: Math.min(implicitWidth, parent.width / 4)
            elide: Text.ElideRight
            font.pixelSize: 13; font.weight: Font.DemiBold; color: AppTheme.colors.onSurfaceVariant
            anchors.verticalCenter: parent.verticalCenter
        }
        Row {
            id: barGroup
            width: parent.width - glyph.width - title.width - 32
            height: card.height - 16
            spacing: 3
            Repeater {
                model: card.bar ? card.modes : []
                ConnectedButton {
                    width: (barGroup.width - 6) / 3
                    height: barGroup.height
                    horizontal: true
                    outerRadius: card.radius - 8
                    innerRadius: 10
                    text: AppLocalizations[modelData.key]
                    glyph: modelData.glyph
                    selected: card.mode === modelData.key
                    first: index === 0
                    last: index === 2
                    onClicked: card.model.changeMode(modelData.key)
                }
            }
        }
    }
    }
}
