import QtQuick
import ZelkVarnel.L10n
import ZelkVarnel.Config

// The network screen: the system proxy with its bypass list, TUN and the outbound interface.
ConfigPage {
    id: view
    objectName: "networkView"
    title: AppLocalizations.network
    property NetworkSettings settings: NetworkSettings {}
    NetworkListView { settings: view.settings; page: view }
}
