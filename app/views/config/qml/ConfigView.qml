import QtQuick
import ZelkVarnel.L10n
import ZelkVarnel.Config

// The basic configuration screen: the core settings of every generated document, the proxy
// authentication, the test URL and the user agent. No apply button: every row writes at once.
ConfigPage {
    id: view
    objectName: "configView"
    title: AppLocalizations.basicConfig
    property GeneralSettings settings: GeneralSettings {}
    GeneralListView { settings: view.settings; page: view }
}
