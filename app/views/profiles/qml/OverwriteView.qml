import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/views/common"
import "qrc:/views/rules"

// The override page of one profile: its standard override's added rules, which go in front of the
// profile's rules. Leaving the page applies the current profile again.
Item {
    id: view
    objectName: "overwriteView"
    property string profileId: ""
    signal closed()
    function back() {
        if (rulesView.back && rulesView.back()) return true;
        view.closed();
        return true;
    }

    OverwriteModel { profileId: view.profileId }
    Rectangle { anchors.fill: parent; color: AppTheme.surfaceLevel("page") }
    AddedRulesView {
        id: rulesView
        anchors.fill: parent
        store: ProfileRuleStore { profileId: view.profileId }
    }
    ViewIconButton {
        objectName: "overwriteClose"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 16
        iconName: "close"
        tooltip: AppLocalizations.close
        onClicked: view.closed()
    }
}
