import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The node profile's nodes: import share links (typed, from the clipboard or a QR code), rename
// and delete them; the tip says the document is rewritten whenever the nodes change.
Item {
    id: view
    objectName: "nodesView"
    readonly property alias model: nodesModel
    property var shownDialog: null
    signal closed()

    function overlay() { return view.Window.window ? view.Window.window.contentItem : view }
    function showDialog(component, props, onResult) {
        var o = overlay();
        props.parent = o;
        shownDialog = Dialogs.showCommonDialog(component, o, props, onResult);
        return shownDialog;
    }
    function importLinks() {
        showDialog(linksDialog, { validator: function(t) { var e = profilesModel.shareLinksError(t); return e.length > 0 ? e : null } },
                   function(text) { if (typeof text === "string") nodesModel.importText(text) });
    }
    function renameNode(name) {
        showDialog(renameDialog, { value: name, validator: function(t) { var e = nodesModel.renameError(t, name); return e.length > 0 ? e : null } },
                   function(text) { if (typeof text === "string") nodesModel.rename(name, text) });
    }

    NodesModel { id: nodesModel }
    ProfilesModel { id: profilesModel }

    Component {
        id: linksDialog
        InputDialog {
            objectName: "shareLinksDialog"
            title: AppLocalizations.shareLinks
            labelText: AppLocalizations.shareLinks
            hintText: AppLocalizations.shareLinksHint
            multiline: true
        }
    }
    Component {
        id: renameDialog
        InputDialog {
            objectName: "renameDialog"
            title: AppLocalizations.rename
            labelText: AppLocalizations.nodeName
            maxLength: 64
        }
    }

    CommonScaffold {
        anchors.fill: parent
        title: AppLocalizations.manualNodes
        isLoading: profilesModel.loading
        backgroundColor: AppTheme.surfaceLevel("page", AppTheme.revision)
        actions: [
            ViewIconButton { objectName: "clipboardImport"; iconName: "content_paste"; tooltip: AppLocalizations.clipboardImport; onClicked: nodesModel.importClipboard() },
            ViewIconButton { objectName: "qrImport"; iconName: "qr_code_scanner"; tooltip: AppLocalizations.qrcode; onClicked: nodesModel.importQrCode() },
            ViewIconButton { objectName: "nodesClose"; iconName: "close"; tooltip: AppLocalizations.close; onClicked: view.closed() }
        ]
        Flickable {
            anchors.fill: parent
            contentHeight: column.height + 32
            clip: true
            Column {
                id: column
                width: Math.min(parent.width - 32, 920)
                x: (parent.width - width) / 2
                y: 8
                spacing: 8
                Item {
                    width: parent.width
                    height: 40
                    Text { anchors.verticalCenter: parent.verticalCenter; text: AppLocalizations.nodes; color: AppTheme.colors.primary; font.pixelSize: 14; font.weight: Font.Medium }
                    TextPill { objectName: "importButton"; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: AppLocalizations["import"]; onClicked: view.importLinks() }
                }
                Text {
                    objectName: "nodesError"
                    visible: nodesModel.error.length > 0 && nodesModel.nodes.length === 0
                    width: parent.width
                    text: nodesModel.error
                    color: AppTheme.colors.error
                    wrapMode: Text.Wrap
                }
                CommonCard {
                    objectName: "noNodes"
                    visible: nodesModel.nodes.length === 0 && nodesModel.error.length === 0
                    width: parent.width
                    padding: 16
                    implicitHeight: 72
                    onClicked: view.importLinks()
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text { text: AppLocalizations.noNodes; color: AppTheme.colors.onSurface; font.pixelSize: 16 }
                        Text { text: AppLocalizations.manualNodesEmptyDesc; color: AppTheme.colors.onSurfaceVariant; font.pixelSize: 13 }
                    }
                }
                Repeater {
                    model: nodesModel.nodes
                    delegate: CommonCard {
                        required property var modelData
                        objectName: "node_" + modelData.name
                        width: column.width
                        padding: 14
                        implicitHeight: 64
                        onClicked: view.renameNode(modelData.name)
                        Column {
                            anchors.left: parent.left
                            anchors.right: buttons.left
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text { width: parent.width; text: modelData.name; elide: Text.ElideRight; color: AppTheme.colors.onSurface; font.pixelSize: 15 }
                            Text { width: parent.width; text: modelData.type + " · " + modelData.address; elide: Text.ElideRight; color: AppTheme.colors.onSurfaceVariant; font.pixelSize: 12; font.family: "JetBrainsMono" }
                        }
                        Row {
                            id: buttons
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            ViewIconButton { objectName: "renameNode"; iconName: "edit"; tooltip: AppLocalizations.rename; onClicked: view.renameNode(modelData.name) }
                            ViewIconButton { objectName: "deleteNode"; iconName: "delete_outline"; tooltip: AppLocalizations["delete"]; onClicked: nodesModel.deleteNode(modelData.name) }
                        }
                    }
                }
                Row {
                    width: parent.width
                    spacing: 8
                    topPadding: 8
                    AppIcon { icon: "info_outline"; size: 18; color: AppTheme.colors.onSurfaceVariant }
                    Text { width: parent.width - 26; text: AppLocalizations.manualNodesTip; wrapMode: Text.Wrap; color: AppTheme.colors.onSurfaceVariant; font.pixelSize: 13 }
                }
            }
        }
    }
}
