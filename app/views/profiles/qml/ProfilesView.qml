import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/views/editor"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The profiles page: one card per profile in a grid whose columns follow the width, the current
// one marked; "Update" refreshes every subscription, "Sort profiles" opens the order sheet and the
// floating button the add sheet.
Item {
    id: root
    objectName: "profilesView"
    property ProfilesModel model: ProfilesModel {}
    readonly property bool empty: model.profiles.length === 0
    readonly property var gridMetrics: model.grid(width, AppTheme.textScale)
    readonly property bool narrow: width < 600
    // "", "add", "sort", "edit" (of `editId`) or "preview" (of `editId`, its text once built).
    property string sheetKind: ""
    property string editId: ""
    property var previewText: null
    // The dialog shown last (tests answer it).
    property var shownDialog: null
    property bool pageActive: true

    Binding { target: root.model; property: "active"; value: root.pageActive && root.visible }

    function overlay() { return root.Window.window ? root.Window.window.contentItem : root }
    function showDialog(component, props, onResult) {
        var o = overlay();
        props.parent = o;
        shownDialog = Dialogs.showCommonDialog(component, o, props, onResult);
        return shownDialog;
    }
    // Back closes the sheet first.
    function back() {
        if (sheetKind === "") return false;
        if (sheetKind === "edit" && editLoader.item) return editLoader.item.back();
        if (sheetKind === "preview") { closePreview(); return true }
        if (sheetKind === "nodes") { sheetKind = ""; return true }
        if (sheetKind === "override" && overwriteLoader.item) return overwriteLoader.item.back();
        sheetKind = "";
        return true;
    }
    function openSheet(kind) { sheetKind = kind }
    function openPreview(id) {
        editId = id;
        previewText = null;
        sheetKind = "preview";
        model.preview(id);
    }
    // A preview opened from the override page goes back to it.
    property bool previewOverOverride: false
    function closePreview() {
        sheetKind = previewOverOverride ? "override" : "";
        previewOverOverride = false;
        previewText = null;
    }

    function menuEntries(id) {
        var icons = { "nodes": "dns", "edit": "edit", "preview": "visibility", "sync": "sync", "more": "more_horiz",
                      "override": "extension", "subscriptionInfo": "data_usage", "copyLink": "content_copy",
                      "exportFile": "description", "delete": "delete_outline" };
        // Entries whose page this build has.
        var offered = { "override": true, "nodes": true, "edit": true, "preview": true, "sync": true, "more": true, "subscriptionInfo": true, "copyLink": true,
                        "exportFile": true, "delete": true };
        function build(list) {
            var out = [];
            for (var i = 0; i < list.length; ++i) {
                var name = list[i].name;
                if (!offered[name]) continue;
                var children = build(list[i].children);
                if (name === "more" && children.length === 0) continue;
                out.push({ label: AppLocalizations[name], iconData: icons[name], danger: name === "delete",
                           children: children, onPressed: entryAction(id, name) });
            }
            return out;
        }
        return build(model.menu(id));
    }
    function entryAction(id, name) {
        return function() {
            switch (name) {
            case "edit": root.editId = id; root.sheetKind = "edit"; break;
            case "preview": root.openPreview(id); break;
            case "nodes": root.sheetKind = "nodes"; break;
            case "override": root.editId = id; root.sheetKind = "override"; break;
            case "sync": root.model.sync(id); break;
            case "copyLink": root.model.copyLink(id); break;
            case "exportFile": root.model.exportFile(id); break;
            case "delete": root.model.deleteProfile(id); break;
            case "subscriptionInfo":
                root.showDialog(subscriptionDialog, { detail: root.model.subscriptionDetail(id) }, null);
                break;
            }
        }
    }
    function addFromUrl() {
        showDialog(urlDialog, { validator: function(t) { var e = root.model.urlError(t); return e.length > 0 ? e : null } },
                   function(text) { if (typeof text === "string") root.model.addFromUrl(text) });
    }
    function addShareLinks() {
        showDialog(shareLinksDialog, { validator: function(t) { var e = root.model.shareLinksError(t); return e.length > 0 ? e : null } },
                   function(text) { if (typeof text === "string") root.model.importShareLinks(text) });
    }

    Connections {
        target: root.model
        function onUpdatingMessages(rows) { root.showDialog(updatingDialog, { rows: rows }, null) }
        function onPreviewReady(id, text) { if (root.sheetKind === "preview" && root.editId === id) root.previewText = text }
        function onAddPageClosed() { if (root.sheetKind === "add") root.sheetKind = "" }
    }

    Component {
        id: urlDialog
        InputDialog {
            objectName: "urlDialog"
            title: AppLocalizations.importFromURL
            labelText: AppLocalizations.url
            maxLength: 2048
            multiline: true
        }
    }
    Component {
        id: shareLinksDialog
        InputDialog {
            objectName: "shareLinksDialog"
            title: AppLocalizations.shareLinks
            labelText: AppLocalizations.shareLinks
            hintText: AppLocalizations.shareLinksHint
            multiline: true
        }
    }
    Component {
        id: updatingDialog
        CommonDialog {
            id: dialog
            objectName: "updatingDialog"
            property var rows: []
            title: AppLocalizations.tip
            actions: [
                DialogTextButton { objectName: "confirm"; text: AppLocalizations.confirm; onPressedAction: function() { dialog.close() } }
            ]
            Column {
                width: dialog.bodyWidth
                spacing: 12
                Repeater {
                    model: dialog.rows
                    delegate: Column {
                        required property var modelData
                        objectName: "updatingRow"
                        width: parent.width
                        spacing: 2
                        Text { width: parent.width; text: modelData.label; elide: Text.ElideRight; color: AppTheme.colors.onSurface; font.pixelSize: 15; font.weight: Font.Medium }
                        Text { width: parent.width; text: modelData.message; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: AppTheme.colors.onSurfaceVariant; font.pixelSize: 13 }
                    }
                }
            }
        }
    }
    Component {
        id: subscriptionDialog
        CommonDialog {
            id: dialog
            objectName: "subscriptionDialog"
            property var detail: ({})
            title: AppLocalizations.subscriptionInfo
            actions: [
                DialogTextButton { text: AppLocalizations.confirm; onPressedAction: function() { dialog.close() } }
            ]
            Column {
                width: dialog.bodyWidth
                spacing: 6
                Text { text: AppLocalizations.trafficUsage; color: AppTheme.colors.primary; font.pixelSize: 13 }
                Text { text: AppLocalizations.usedTraffic + ": " + dialog.detail.used; color: AppTheme.colors.onSurface; font.pixelSize: 15 }
                Text { text: AppLocalizations.totalTraffic + ": " + dialog.detail.total; color: AppTheme.colors.onSurface; font.pixelSize: 15 }
                Item { width: 1; height: 6 }
                Text { text: AppLocalizations.expireTime; color: AppTheme.colors.primary; font.pixelSize: 13 }
                Text { text: dialog.detail.expire; color: AppTheme.colors.onSurface; font.pixelSize: 15 }
            }
        }
    }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        title: AppLocalizations.profiles
        isLoading: root.model.loading
        backgroundColor: AppTheme.surfaceLevel("page", AppTheme.revision)
        scrollTarget: flick
        actions: [
            ViewIconButton {
                objectName: "updateAllButton"
                visible: !root.empty
                enabled: !root.model.updatingAll
                iconName: "sync"
                tooltip: AppLocalizations.update
                onClicked: root.model.updateAll()
            },
            ViewIconButton {
                objectName: "sortButton"
                visible: !root.empty
                iconName: "sort"
                tooltip: AppLocalizations.profilesSort
                onClicked: root.openSheet("sort")
            }
        ]
        floatingActionButton: CommonFloatingActionButton {
            objectName: "addProfileButton"
            label: AppLocalizations.addProfile
            iconComponent: Component { AppIcon { icon: "add"; size: 24; color: AppTheme.colors.onPrimaryContainer } }
            onPressedAction: function() { root.openSheet("add") }
        }

        Item {
            anchors.fill: parent
            Column {
                objectName: "nullStatus"
                anchors.centerIn: parent
                visible: root.empty
                spacing: 16
                AppIcon { anchors.horizontalCenter: parent.horizontalCenter; icon: "layers"; size: 72; color: AppTheme.withAlpha(AppTheme.colors.primary, 0.6) }
                Text {
                    objectName: "nullProfileDesc"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: AppLocalizations.nullProfileDesc
                    color: AppTheme.colors.onSurfaceVariant
                    font.pixelSize: 16
                }
            }
            Flickable {
                id: flick
                objectName: "profilesGrid"
                anchors.fill: parent
                visible: !root.empty
                clip: true
                contentWidth: width
                contentHeight: columnsRow.height + 16 + 96
                boundsBehavior: Flickable.StopAtBounds
                readonly property int columns: root.gridMetrics.columns
                readonly property real spacing: root.gridMetrics.spacing
                readonly property real columnWidth: (width - 32 - (columns - 1) * spacing) / columns
                Row {
                    id: columnsRow
                    x: 16
                    y: 16
                    spacing: flick.spacing
                    Repeater {
                        model: flick.columns
                        delegate: Column {
                            id: gridColumn
                            required property int index
                            objectName: "gridColumn"
                            width: flick.columnWidth
                            spacing: flick.spacing
                            Repeater {
                                // Each column takes every n-th card, so cards keep their order row by row.
                                model: root.model.profiles.filter(function(p, i) { return i % flick.columns === gridColumn.index })
                                delegate: ProfileItem {
                                    required property var modelData
                                    profile: modelData
                                    width: gridColumn.width
                                    onTapped: root.model.select(modelData.id)
                                    onMenuOpened: menuEntries = root.menuEntries(modelData.id)
                                    Component.onCompleted: menuEntries = root.menuEntries(modelData.id)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    ProfileSheet {
        objectName: "addSheet"
        visible: root.sheetKind === "add"
        narrow: root.narrow
        title: AppLocalizations.addProfile
        onCloseRequested: root.sheetKind = ""
        AddProfileView {
            anchors.fill: parent
            onQrCode: root.model.addFromQrCode()
            onFile: root.model.addFromFile()
            onUrl: root.addFromUrl()
            onShareLinks: root.addShareLinks()
        }
    }
    Loader {
        id: editLoader
        anchors.fill: parent
        z: 10
        active: root.sheetKind === "edit"
        sourceComponent: ProfileSheet {
            id: editSheet
            readonly property alias view: editView
            function back() { return editView.back() }
            objectName: "editSheet"
            narrow: root.narrow
            title: AppLocalizations.edit
            onCloseRequested: editView.back()
            EditProfileView {
                id: editView
                anchors.fill: parent
                profileId: root.editId
                onClosed: root.sheetKind = ""
            }
        }
    }
    // The override page over the page.
    Loader {
        id: overwriteLoader
        anchors.fill: parent
        z: 11
        active: root.sheetKind === "override" || (root.sheetKind === "preview" && root.previewOverOverride)
        sourceComponent: OverwriteView {
            profileId: root.editId
            onClosed: root.sheetKind = ""
            onPreviewRequested: {
                root.previewOverOverride = true;
                root.openPreview(root.editId);
            }
        }
    }
    // The node list over the page.
    Loader {
        anchors.fill: parent
        z: 11
        active: root.sheetKind === "nodes"
        sourceComponent: NodesView { onClosed: root.sheetKind = "" }
    }
    // The preview: the built document in the read-only editor over the page.
    Loader {
        id: previewLoader
        anchors.fill: parent
        z: 11
        active: root.sheetKind === "preview"
        sourceComponent: PageRoute {
            objectName: "previewRoute"
            canGoBack: true
            onPopRequested: root.closePreview()
            Rectangle { anchors.fill: parent; color: AppTheme.surfaceLevel("page", AppTheme.revision) }
            EditorPage {
                objectName: "previewPage"
                anchors.fill: parent
                title: AppLocalizations.preview
                content: root.previewText
                languages: ["yaml"]
            }
        }
    }
    Loader {
        anchors.fill: parent
        z: 10
        active: root.sheetKind === "sort"
        sourceComponent: ReorderableProfilesSheet {
            model: root.model
            narrow: root.narrow
            onCloseRequested: root.sheetKind = ""
        }
    }
}
