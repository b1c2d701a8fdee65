import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The feed of new connections from the requests ring, newest first; the floating button pauses
// following (the shown rows then stay put) and resumes it.
TrackerPage {
    id: view
    objectName: "requestsView"
    kind: "requests"
    title: AppLocalizations.requests
    detailTitle: AppLocalizations.details(AppLocalizations.request)
    floatingActionButton: TrackerIconButton {
        objectName: "followButton"
        implicitWidth: 56
        implicitHeight: 56
        glyph: view.model.autoScrollToEnd ? "block" : "vertical_align_top"
        tooltip: ""
        onClicked: view.model.autoScrollToEnd ? view.model.setAutoScrollToEnd(false) : view.model.resume()
    }
}
