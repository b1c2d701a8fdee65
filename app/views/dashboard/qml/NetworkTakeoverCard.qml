import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// How the traffic is taken over: the system proxy and TUN, exactly one of them on. `tile` names
// the one switch of the grid's form ("systemProxy" or "tun"); empty for the one-column card with
// both rows.
DashboardCard {
    id: card
    property string tile: ""
    objectName: tile.length > 0 ? "takeoverTile:" + tile : "networkTakeoverCard"
    semanticLabel: tile === "tun" ? AppLocalizations.tun : tile === "systemProxy" ? AppLocalizations.systemProxy : AppLocalizations.networkTakeover
    paddingH: tile.length > 0 ? 0 : (mobile ? 22 : 20)
    paddingV: tile.length > 0 ? 0 : (mobile ? 20 : density === "compact" ? 16 : 18)
    readonly property var st: { model.revision; return model.settings() }
    readonly property var switches: tile.length > 0 ? [tile] : ["systemProxy", "tun"]
    readonly property bool compactTile: tile.length > 0 && density === "compact"
    readonly property real iconSize: tile.length === 0 ? 38 : compactTile ? 36 : 40
    readonly property real padL: tile.length === 0 ? 10 : compactTile ? 10 : 12
    readonly property real padR: tile.length === 0 ? 12 : compactTile ? 12 : 16
    readonly property real titleStart: tile.length === 0 ? 14 : compactTile ? 20 : (mobile ? 22 : 20)
    readonly property bool showSubtitle: !compactTile
    // Both rows show or hide their badges alike: the widest title must fit beside the badge.
    TextMetrics { id: m1; text: AppLocalizations.systemProxy; font.pixelSize: 15; font.weight: Font.DemiBold }
    TextMetrics { id: m2; text: AppLocalizations.tun; font.pixelSize: 15; font.weight: Font.DemiBold }
    readonly property bool showIcon: Math.max(m1.advanceWidth, m2.advanceWidth)
        <= width - 2 * paddingH - padL - padR - iconSize - 24 - 52

    function subtitleOf(which) {
        if (!showSubtitle) return "";
        var on = which === "tun" ? st.tun : st.systemProxy;
        if (!on) return AppLocalizations.disabled;
        return which === "tun" ? AppLocalizations.enabled : AppLocalizations.portValue(st.port);
    }
    Column {
        width: parent.width
        height: card.tile.length > 0 ? parent.height : implicitHeight
        spacing: card.tile.length > 0 ? 0 : 8
        DashboardCardHeader { visible: card.tile.length === 0; icon: "swap_horiz"; title: AppLocalizations.networkTakeover
                              mobile: card.mobile; textScale: card.textScale }
        Item { visible: card.tile.length === 0; width: 1; height: 4 }
        Repeater {
            model: card.switches
            DashboardSwitchRow {
                width: parent.width
                height: card.tile.length > 0 ? parent.height : implicitHeight
                icon: modelData === "tun" ? "shield" : "swap_horiz"
                title: modelData === "tun" ? AppLocalizations.tun : AppLocalizations.systemProxy
                subtitle: card.subtitleOf(modelData)
                value: modelData === "tun" ? card.st.tun : card.st.systemProxy
                showIcon: card.showIcon
                iconSize: card.iconSize
                radius: card.tile.length > 0 ? card.radius : 20
                color: card.tile.length > 0 ? "transparent" : AppTheme.surfaceLevel("block", AppTheme.revision)
                padLeft: card.showIcon ? card.padL : card.titleStart
                padRight: card.padR
                padTop: card.tile.length > 0 ? 0 : 10
                padBottom: card.tile.length > 0 ? 0 : 10
                onChangedAction: function(v) { card.model.setTakeover(modelData, v) }
            }
        }
    }
}
