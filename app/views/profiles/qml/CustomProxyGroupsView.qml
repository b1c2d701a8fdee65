import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/features/overwrite"

// The custom proxy groups of one profile: tap to edit in the nested sheet, press and hold to
// drag; a group naming a member or provider the profile does not have is marked.
Item {
    id: root
    objectName: "customProxyGroupsView"
    property string profileId: ""
    readonly property alias model: vm
    readonly property alias sheetLoader: sheetLoader
    property var editing: null
    signal closed()
    function back() {
        if (sheetLoader.item) return sheetLoader.item.back();
        root.closed();
        return true;
    }
    function open(id) { editing = vm.editor(id || "") }

    ProxyGroupsListModel { id: vm; profileId: root.profileId }

    OverwriteEditorPage {
        anchors.fill: parent
        title: AppLocalizations.proxyGroup
        rows: vm.groups
        emptyText: AppLocalizations.proxyGroupEmpty
        rowHeight: AppTheme.textStyle("bodyLarge").lineHeight + AppTheme.textStyle("bodyMedium").lineHeight + 16
        onAddRequested: root.open("")
        onCloseRequested: root.closed()
        onMoved: function(from, to) { vm.move(from, to) }
        delegate: Superellipse {
            id: row
            property var modelData: ({})
            property int index: 0
            property string position: "middle"
            function tapped() { root.open(modelData.id) }
            objectName: "group_" + (modelData.name || "")
            topLeftRadius: position === "start" || position === "startAndEnd" ? 16 : 0
            topRightRadius: position === "start" || position === "startAndEnd" ? 16 : 0
            bottomLeftRadius: position === "end" || position === "startAndEnd" ? 16 : 0
            bottomRightRadius: position === "end" || position === "startAndEnd" ? 16 : 0
            color: modelData.invalid ? AppTheme.colors.errorContainer : AppTheme.surfaceLevel("card", AppTheme.revision)
            borderWidth: modelData.invalid ? 1 : 0
            borderColor: AppTheme.colors.error
            MouseArea { anchors.fill: parent; onClicked: row.tapped() }
            Superellipse {
                id: iconBox
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 32
                height: 32
                radius: 8
                color: AppTheme.colors.surfaceContainerHighest
                Text {
                    anchors.centerIn: parent
                    text: (row.modelData.name || "?").charAt(0)
                    font.pixelSize: 16
                    color: AppTheme.colors.onSurfaceVariant
                }
            }
            Column {
                anchors.left: iconBox.right
                anchors.leftMargin: 12
                anchors.right: marks.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    width: parent.width
                    text: row.modelData.name || ""
                    elide: Text.ElideRight
                    font.pixelSize: 16
                    color: row.modelData.invalid ? AppTheme.colors.error : AppTheme.colors.onSurface
                }
                Text {
                    width: parent.width
                    text: row.modelData.type || ""
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    color: AppTheme.colors.onSurfaceVariant
                }
            }
            Row {
                id: marks
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                InfoMessageButton {
                    objectName: "groupAbnormal"
                    visible: row.modelData.invalid === true
                    message: AppLocalizations.proxyGroupDetectedAbnormal
                    z: 3
                }
                AppIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    icon: "sort"
                    size: 20
                    color: AppTheme.colors.onSurfaceVariant
                }
            }
        }
    }
    Loader {
        id: sheetLoader
        anchors.fill: parent
        z: 20
        active: root.editing !== null
        sourceComponent: OverwriteNestedSheet {
            model: root.editing
            rootPage: Component { EditProxyGroupView {} }
            onClosed: root.editing = null
        }
    }
}
