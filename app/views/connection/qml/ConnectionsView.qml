import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The connections the core tracks now, polled once a second while shown; one or all can be
// closed.
TrackerPage {
    id: view
    objectName: "connectionsView"
    kind: "connections"
    title: AppLocalizations.connections
    detailTitle: AppLocalizations.details(AppLocalizations.connection)
    actions: [
        TrackerIconButton {
            objectName: "closeConnections"
            glyph: "delete_sweep_outlined"
            tooltip: AppLocalizations.closeConnections
            onClicked: view.model.closeConnections()
        }
    ]
}
