import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Whitelist
import "qrc:/widgets"

// The firewall services' allow-list state in one line; a tap opens the whitelist page.
DashboardCard {
    id: card
    objectName: "whitelistCard"
    semanticLabel: AppLocalizations.whitelistNav
    tappable: true
    onTapped: model.openPage("whitelist")
    property WhitelistModel whitelist: WhitelistModel {}
    readonly property var overview: { whitelist.revision; return whitelist.overview() }
    Column {
        width: parent.width
        spacing: 10
        DashboardCardHeader { icon: "verified_user"; title: AppLocalizations.whitelistNav; mobile: card.mobile
                              textScale: card.textScale; chevron: true }
        Text { objectName: "whitelistOverview"; width: parent.width; text: card.overview.text; elide: Text.ElideRight
               font.pixelSize: 15; font.weight: Font.DemiBold; color: AppTheme.colors.onSurface }
    }
}
