import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.About
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/config"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The about screen: name, version and description, the update check, the project's links and
// the credits. The header is the hidden tap area that turns developer mode on.
ConfigPage {
    id: view
    objectName: "aboutView"
    title: AppLocalizations.about
    property AboutModel model: AboutModel {
        onUpdateChecked: function(result) { view.showUpdateResult(result) }
    }
    property QtObject openDialog: null
    readonly property string projectUrl: "https://github.com/tovisk/zelk-varnel"
    readonly property string upstreamName: "halvect-client/halvect-desktop"
    readonly property string upstreamUrl: "https://github.com/halvect-client/halvect-desktop"
    readonly property string coreUrl: "https://github.com/halvect/korvan"
    readonly property string contributors: "the Halvect client contributors"

    function ask(properties, onConfirm) {
        openDialog = Dialogs.showCommonDialog(confirmDialog, T.Overlay.overlay, properties, function(ok) {
            view.openDialog = null;
            if (ok === true && onConfirm) onConfirm();
        });
    }
    function openUrl(url) {
        ask({ title: AppLocalizations.externalLink, message: url, confirmText: AppLocalizations.go, monospace: true },
            function() { Qt.openUrlExternally(url) });
    }
    function showUpdateResult(result) {
        if (result.found === true) {
            var text = result.tag + (result.notes.length > 0 ? "\n\n" + result.notes : "");
            var url = result.url.length > 0 ? result.url : view.projectUrl + "/releases/latest";
            ask({ title: AppLocalizations.discoverNewVersion, message: text, confirmText: AppLocalizations.goDownload },
                function() { Qt.openUrlExternally(url) });
        } else {
            ask({ title: AppLocalizations.checkUpdate, message: AppLocalizations.checkUpdateError }, null);
        }
    }

    ConfigList {
        Item { width: parent.width; height: 8 }
        T.ItemDelegate {
            id: header
            objectName: "aboutHeader"
            width: parent.width
            height: 96
            padding: 16
            onClicked: view.model.tap()
            contentItem: Row {
                spacing: 16
                Rectangle {
                    width: 64; height: 64; radius: 18
                    anchors.verticalCenter: parent.verticalCenter
                    color: AppTheme.withAlpha(AppTheme.colors.primary, 0.14)
                    AppIcon { anchors.centerIn: parent; icon: "shield_rounded"; size: 38; color: AppTheme.colors.primary }
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text {
                        objectName: "aboutName"
                        text: "zelk-varnel"
                        color: AppTheme.colors.onSurface
                        font.pixelSize: AppTheme.textStyle("headlineSmall").pixelSize
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "aboutVersion"
                        text: view.model.version
                        visible: text.length > 0
                        color: AppTheme.colors.onSurfaceVariant
                        font.pixelSize: 14
                    }
                }
            }
            background: Item {}
        }
        Text {
            objectName: "aboutDesc"
            x: 16
            width: parent.width - 32
            text: AppLocalizations.desc
            wrapMode: Text.Wrap
            color: AppTheme.colors.onSurfaceVariant
            font.pixelSize: 14
            lineHeight: 1.2
        }
        Item { width: parent.width; height: 12 }
        ConfigSection {
            title: AppLocalizations.more
            ConfigRow {
                objectName: "checkUpdateItem"
                iconName: "sync_rounded"
                title: AppLocalizations.checkUpdate
                enabled: !view.model.checking
                onTapAction: function() { view.model.checkUpdate() }
                trailing: view.model.checking ? spinner : null
            }
            ConfigRow {
                objectName: "projectItem"
                iconName: "public_rounded"
                title: AppLocalizations.project; subtitle: "Tovisk/zelk-varnel"
                trailing: external
                onTapAction: function() { view.openUrl(view.projectUrl) }
            }
        }
        ConfigSection {
            title: AppLocalizations.openSourceCredits
            ConfigRow {
                objectName: "upstreamItem"
                iconName: "hub_rounded"
                title: AppLocalizations.upstreamProject; subtitle: view.upstreamName
                trailing: external
                onTapAction: function() { view.openUrl(view.upstreamUrl) }
            }
            ConfigRow {
                objectName: "coreItem"
                iconName: "memory_rounded"
                title: AppLocalizations.core; subtitle: "Halvect (korvan)"
                trailing: external
                onTapAction: function() { view.openUrl(view.coreUrl) }
            }
            ConfigRow {
                objectName: "contributorsItem"
                iconName: "devices_rounded"
                title: AppLocalizations.upstreamContributors; subtitle: view.contributors
            }
        }
    }
    Component { id: external; AppIcon { icon: "north_rounded"; size: 20; color: AppTheme.colors.onSurfaceVariant } }
    Component { id: spinner; AppIcon { icon: "sync_rounded"; size: 20; color: AppTheme.colors.primary } }
    Component { id: confirmDialog; AboutConfirmDialog {} }
}
