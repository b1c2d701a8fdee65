import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/theme"

// The frame of a shell page whose own view this build does not have: its title only.
CommonScaffold {
    property string pageLabel: ""
    objectName: pageLabel + "View"
    title: pageLabel === "whitelist" ? AppLocalizations.whitelistNav
         : pageLabel.length > 0 ? AppLocalizations[pageLabel] : ""
}
