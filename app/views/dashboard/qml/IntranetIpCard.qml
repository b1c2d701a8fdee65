import QtQuick
import QtQuick.Layouts
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The local address other devices reach the proxy at (with the mixed port while LAN access is
// on), its copy button, and the Allow LAN switch.
DashboardCard {
    id: card
    objectName: "intranetIpCard"
    semanticLabel: AppLocalizations.intranetIP
    readonly property var st: { model.revision; return model.intranet() }
    readonly property bool hasAddress: st.address !== undefined && st.address !== null
    ColumnLayout {
        id: col
        width: parent.width
        // Natural height in the one-column layout; the card's height in the grid.
        Binding on height { value: col.parent.height; when: !card.mobile }
        spacing: 8
        DashboardCardHeader {
            icon: "devices"
            title: AppLocalizations.intranetIP
            mobile: card.mobile
            textScale: card.textScale
            actions: [ DashboardIconButton { objectName: "copyAddress"; glyph: "content_copy"; tooltip: AppLocalizations.copy
                                             enabled: card.hasAddress; onClicked: card.model.copyToClipboard(card.st.address) } ]
        }
        Item {
            Layout.fillWidth: true
            height: (card.mobile ? 28 : 22) * 1.25 * card.textScale
            Rectangle { visible: card.st.loading; width: 120; height: parent.height * 0.6; radius: 6
                        anchors.verticalCenter: parent.verticalCenter; color: AppTheme.surfaceLevel("block", AppTheme.revision) }
            Text { visible: card.st.noNetwork; text: AppLocalizations.noNetwork; anchors.verticalCenter: parent.verticalCenter
                   font.pixelSize: 15; color: AppTheme.colors.onSurfaceVariant }
            Text {
                objectName: "intranetAddress"
                visible: card.hasAddress
                text: visible ? card.st.address : ""
                anchors.verticalCenter: parent.verticalCenter
                font.pixelSize: card.mobile ? 28 : 22
                font.weight: Font.DemiBold
                color: AppTheme.colors.onSurface
                readonly property real fit: implicitWidth > 0 ? parent.width / implicitWidth : 1
                scale: fit >= 1 ? 1 : fit >= 0.75 ? fit : 1
                transformOrigin: Item.Left
                width: fit >= 0.75 ? implicitWidth : parent.width
                elide: fit >= 0.75 ? Text.ElideNone : Text.ElideRight
            }
        }
        Item { visible: !card.mobile; Layout.fillHeight: true; width: 1 }
        DashboardSwitchRow {
            id: lan
            Layout.fillWidth: true
            icon: "wifi"
            title: AppLocalizations.allowLan
            subtitle: card.st.allowLan ? AppLocalizations.portValue(card.st.port) : AppLocalizations.disabled
            value: card.st.allowLan
            iconSize: card.density === "compact" ? 32 : 38
            padTop: card.density === "compact" ? 6 : 10
            padBottom: card.density === "compact" ? 6 : 10
            TextMetrics { id: lanTitle; text: AppLocalizations.allowLan; font.pixelSize: 15; font.weight: Font.DemiBold }
            showIcon: lanTitle.advanceWidth <= width - 22 - iconSize - 24 - 52
            onChangedAction: function(v) { card.model.setAllowLan(v) }
        }
    }
}
