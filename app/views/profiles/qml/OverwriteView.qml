import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/views/common"

// The override page of one profile: the override mode (standard, script or custom) stored on the
// profile, the chosen mode's editor below it, and a preview of the document the core will get.
// Leaving the page applies the current profile again.
Item {
    id: view
    objectName: "overwriteView"
    property string profileId: ""
    readonly property alias model: overwrite
    readonly property var modes: [
        { name: "standard", icon: "star", label: AppLocalizations.standard, desc: AppLocalizations.standardModeDesc },
        { name: "script", icon: "rocket", label: AppLocalizations.script, desc: AppLocalizations.scriptModeDesc },
        { name: "custom", icon: "dashboard", label: AppLocalizations.overwriteTypeCustom, desc: AppLocalizations.overwriteTypeCustomDesc }
    ]
    // The custom override's list page over the page: "" (none), "groups" or "rules".
    property string customPage: ""
    signal closed()
    signal previewRequested()
    function back() {
        if (customPageLoader.item) return customPageLoader.item.back();
        if (overwrite.overwriteType === "standard" && standardLoader.item && !standardLoader.item.back()) return true;
        view.closed();
        return true;
    }
    function modeOf(name) {
        for (var i = 0; i < modes.length; ++i) if (modes[i].name === name) return modes[i];
        return modes[0];
    }

    OverwriteModel { id: overwrite; profileId: view.profileId }
    Rectangle { anchors.fill: parent; color: AppTheme.surfaceLevel("page", AppTheme.revision) }
    MouseArea { anchors.fill: parent }

    Item {
        id: titleBar
        width: parent.width
        height: 56
        ViewIconButton {
            id: closeButton
            objectName: "overwriteClose"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            iconName: "close"
            tooltip: AppLocalizations.close
            onClicked: view.closed()
        }
        Text {
            anchors.left: closeButton.right
            anchors.leftMargin: 8
            anchors.right: previewButton.left
            anchors.verticalCenter: parent.verticalCenter
            elide: Text.ElideRight
            text: AppLocalizations.override
            font.pixelSize: AppTheme.textStyle("titleLarge").pixelSize
            color: AppTheme.colors.onSurface
        }
        TextPill {
            id: previewButton
            objectName: "previewButton"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            filled: true
            text: AppLocalizations.preview
            onClicked: view.previewRequested()
        }
    }
    Column {
        id: modeSection
        objectName: "overwriteKinds"
        anchors.top: titleBar.bottom
        x: 16
        width: parent.width - 32
        spacing: 8
        Text {
            text: AppLocalizations.overrideMode
            font.pixelSize: AppTheme.textStyle("titleSmall").pixelSize
            font.weight: 600
            color: AppTheme.colors.primary
        }
        Flickable {
            width: parent.width
            height: 72
            contentWidth: cards.implicitWidth
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Row {
                id: cards
                spacing: 8
                Repeater {
                    model: view.modes
                    delegate: CommonCard {
                        required property var modelData
                        objectName: "kind_" + modelData.name
                        width: 128
                        height: 72
                        padding: 12
                        isSelected: overwrite.overwriteType === modelData.name
                        onClicked: overwrite.overwriteType = modelData.name
                        Column {
                            spacing: 4
                            AppIcon { icon: modelData.icon; size: 22; color: AppTheme.colors.onSurfaceVariant }
                            Text {
                                text: modelData.label
                                font.pixelSize: 15
                                color: AppTheme.colors.onSurface
                            }
                        }
                    }
                }
            }
        }
        Text {
            objectName: "modeDesc"
            width: parent.width
            wrapMode: Text.Wrap
            text: view.modeOf(overwrite.overwriteType).desc
            font.pixelSize: 14
            color: AppTheme.colors.onSurfaceVariant
        }
    }
    Item {
        id: content
        anchors.top: modeSection.bottom
        anchors.topMargin: 8
        anchors.bottom: parent.bottom
        width: parent.width
        Loader {
            id: standardLoader
            anchors.fill: parent
            active: overwrite.overwriteType === "standard"
            sourceComponent: StandardContent { profileId: view.profileId }
        }
        Loader {
            id: customLoader
            anchors.fill: parent
            active: overwrite.overwriteType === "custom"
            sourceComponent: CustomContent {
                profileId: view.profileId
                onOpenGroups: view.customPage = "groups"
                onOpenRules: view.customPage = "rules"
            }
        }
        Column {
            objectName: "scriptChoice"
            visible: overwrite.overwriteType === "script"
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8
            Text {
                text: AppLocalizations.overrideScript
                font.pixelSize: AppTheme.textStyle("titleSmall").pixelSize
                font.weight: 600
                color: AppTheme.colors.primary
            }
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
                    onClicked: overwrite.scriptId = (overwrite.scriptId === modelData.id ? "" : modelData.id)
                    Text { anchors.verticalCenter: parent.verticalCenter; text: modelData.label; color: AppTheme.colors.onSurface; font.pixelSize: 15 }
                }
            }
            // The scripts are written on the scripts screen of the shell.
            CommonCard {
                objectName: "goToConfigureScript"
                visible: typeof zvApp !== "undefined"
                width: parent.width
                padding: 14
                implicitHeight: 56
                onClicked: zvApp.home.push("qrc:/pages/ScriptsScreen.qml", {})
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: AppLocalizations.goToConfigureScript
                    color: AppTheme.colors.onSurface
                    font.pixelSize: 15
                }
                AppIcon {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    icon: "chevron_right"
                    size: 20
                    color: AppTheme.colors.onSurfaceVariant
                }
            }
        }
    }
    Loader {
        id: customPageLoader
        anchors.fill: parent
        z: 10
        active: view.customPage !== ""
        sourceComponent: view.customPage === "groups" ? groupsPage : rulesPage
    }
    Component {
        id: groupsPage
        CustomProxyGroupsView { profileId: view.profileId; onClosed: view.customPage = "" }
    }
    Component {
        id: rulesPage
        CustomRulesView { profileId: view.profileId; onClosed: view.customPage = "" }
    }
}
