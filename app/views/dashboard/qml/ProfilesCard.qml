import QtQuick
import QtQuick.Layouts
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The current profile: its label, the days left of its subscription and the usage meter; a tap
// opens the profiles page, the refresh button updates a remote profile.
DashboardCard {
    id: card
    objectName: "profilesCard"
    semanticLabel: AppLocalizations.profile
    tappable: true
    onTapped: model.openPage("profiles")
    readonly property var p: { model.revision; return model.profile() }
    ColumnLayout {
        id: col
        width: parent.width
        // Natural height in the one-column layout; the card's height in the grid.
        Binding on height { value: col.parent.height; when: !card.mobile }
        spacing: 6
        DashboardCardHeader {
            icon: "description"
            title: AppLocalizations.profile
            mobile: card.mobile
            textScale: card.textScale
            chevron: true
            actions: [ DashboardIconButton { objectName: "updateProfile"; visible: card.p.exists && card.p.hasUrl
                                             glyph: "refresh"; tooltip: AppLocalizations.update; onClicked: card.model.updateProfile() } ]
        }
        Text { objectName: "profileLabel"; Layout.fillWidth: true; text: card.p.label; elide: Text.ElideRight
               font.pixelSize: 17; font.weight: Font.DemiBold; color: AppTheme.colors.onSurface }
        Text { objectName: "daysLeft"; visible: card.p.daysLeft !== undefined && card.p.daysLeft !== null
               text: visible ? card.p.daysLeft : ""; font.pixelSize: 12; color: AppTheme.colors.onSurfaceVariant }
        Item { visible: !card.mobile; Layout.fillHeight: true; width: 1 }
        Item {
            id: bottom
            Layout.fillWidth: true
            // The layout follows this, not a height set later (the meter comes with the subscription
            // information): that left the row no room, and the meter hung below the card.
            implicitHeight: card.p.hasInfo ? meter.implicitHeight : line.implicitHeight
            ProfileUsageMeter { id: meter; visible: card.p.hasInfo; width: parent.width
                                fraction: card.p.hasInfo ? card.p.fraction : 0
                                percent: card.p.hasInfo ? card.p.percent : ""
                                usageText: card.p.hasInfo ? card.p.usageText : "" }
            Text { id: line; visible: !card.p.hasInfo; text: card.p.line; width: parent.width; elide: Text.ElideRight
                   font.pixelSize: 13; color: AppTheme.colors.onSurfaceVariant }
        }
    }
}
