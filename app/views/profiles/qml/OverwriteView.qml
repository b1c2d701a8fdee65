import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/views/common"
import "qrc:/views/rules"

// The override page of one profile: the standard override's added rules, which go in front of
// the profile's rules, or the script a script override runs. Leaving the page applies the current
// profile again.
Item {
    id: view
    objectName: "overwriteView"
    property string profileId: ""
    readonly property alias model: overwrite
    signal closed()
    function back() {
        view.closed();
        return true;
    }

    OverwriteModel { id: overwrite; profileId: view.profileId }
    Rectangle { anchors.fill: parent; color: AppTheme.surfaceLevel("page") }
    Row {
        id: kinds
        objectName: "overwriteKinds"
        x: 16
        y: 12
        z: 2
        spacing: 8
        Repeater {
            model: [{ name: "standard", label: AppLocalizations.standard }, { name: "script", label: AppLocalizations.script }]
            delegate: TextPill {
                required property var modelData
                objectName: "kind_" + modelData.name
                text: modelData.label
                filled: overwrite.overwriteType === modelData.name
                onClicked: overwrite.overwriteType = modelData.name
            }
        }
        ViewIconButton {
            objectName: "overwriteClose"
            iconName: "close"
            tooltip: AppLocalizations.close
            onClicked: view.closed()
        }
    }
    AddedRulesView {
        id: rulesView
        anchors.fill: parent
        anchors.topMargin: 56
        visible: overwrite.overwriteType === "standard"
        store: ProfileRuleStore { profileId: view.profileId }
    }
    Column {
        objectName: "scriptChoice"
        visible: overwrite.overwriteType === "script"
        anchors.fill: parent
        anchors.topMargin: 64
        anchors.margins: 16
        spacing: 8
        Text {
            visible: overwrite.scripts.length === 0
            text: AppLocalizations.nullTip(AppLocalizations.script)
            color: AppTheme.colors.onSurfaceVariant
            font.pixelSize: 15
        }
        Repeater {
            model: overwrite.scripts
            delegate: CommonCard {
                required property var modelData
                objectName: "script_" + modelData.label
                width: parent.width
                padding: 14
                implicitHeight: 56
                isSelected: overwrite.scriptId === modelData.id
                onClicked: overwrite.scriptId = modelData.id
                Text { anchors.verticalCenter: parent.verticalCenter; text: modelData.label; color: AppTheme.colors.onSurface; font.pixelSize: 15 }
            }
        }
    }
}
