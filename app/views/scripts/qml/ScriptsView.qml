import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Scripts
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/views/editor"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The override scripts screen: the scripts of `store`, a selection for deleting, and the code
// editor over the screen for adding and editing one.
Item {
    id: root
    objectName: "scriptsView"
    property ScriptStore store: null
    readonly property alias viewModel: vm
    readonly property alias list: listView
    // The editor while one is open, and what it opened with.
    readonly property Item editor: editorLoader.item ? editorLoader.item.page : null
    property var opened: null
    // The dialog shown last (tests answer it).
    property var shownDialog: null

    function overlay() { return root.Window.window ? root.Window.window.contentItem : root }
    function showDialog(component, props, onResult) {
        var o = overlay();
        props.parent = o;
        shownDialog = Dialogs.showCommonDialog(component, o, props, onResult);
        return shownDialog;
    }
    function tapRow(id) {
        if (vm.selecting) vm.toggleSelected(id);
        else openEditor(id);
    }
    function openEditor(id) {
        opened = vm.openEditor(id);
        editorLoader.active = true;
    }
    function closeEditor() {
        editorLoader.active = false;
        opened = null;
    }
    function confirmDelete() {
        showDialog(messageDialog, { title: AppLocalizations.tip,
                                    message: AppLocalizations.deleteMultipTip(AppLocalizations.script) },
                   function(ok) { if (ok === true) vm.deleteSelected() });
    }
    function finish(result, name) {
        if (result === "saved") closeEditor();
        else if (result === "exists")
            showDialog(messageDialog, { title: AppLocalizations.tip, message: AppLocalizations.existsTip(AppLocalizations.name) }, null);
    }
    function handleEditorSave(page, title, text) {
        var openedLabel = opened ? opened.title : "";
        var result = vm.save(opened ? opened.scriptId : "", title, text);
        if (result !== "askName") return finish(result);
        showDialog(nameDialog, { validator: function(t) { var e = vm.nameError(t, openedLabel); return e.length > 0 ? e : null } },
                   function(name) {
                       var r = vm.finishSave(name === undefined || name === null ? "" : name);
                       finish(r);
                   });
    }
    function handleEditorPop(page, title, text) {
        if (!opened || vm.mayLeaveUnasked(opened.text, text)) return true;
        // Answers later: closes without saving when refused; a confirmed save closes it itself.
        var waiter = { resolve: null, then: function(f) { this.resolve = f } };
        showDialog(messageDialog, { title: AppLocalizations.tip, message: AppLocalizations.saveChanges }, function(ok) {
            if (ok === true) {
                handleEditorSave(page, title, text);
                if (waiter.resolve) waiter.resolve(false);
            } else if (waiter.resolve) {
                waiter.resolve(true);
            }
        });
        return waiter;
    }

    ScriptsViewModel { id: vm; store: root.store }

    Component { id: messageDialog; MessageDialog { objectName: "messageDialog" } }
    Component {
        id: nameDialog
        InputDialog {
            objectName: "nameDialog"
            title: AppLocalizations.save
            hintText: AppLocalizations.pleaseEnterScriptName
            maxLength: 64
        }
    }

    CommonPopScope {
        anchors.fill: parent
        popCallback: function(context) { return vm.back() }

        CommonScaffold {
            id: scaffold
            anchors.fill: parent
            title: AppLocalizations.script
            actions: [
                ViewIconButton {
                    objectName: "deleteButton"
                    visible: vm.selecting
                    iconName: "delete_outline"
                    tooltip: AppLocalizations["delete"]
                    onClicked: root.confirmDelete()
                },
                TextPill {
                    objectName: "selectAllButton"
                    visible: vm.selecting
                    filled: true
                    text: AppLocalizations.selectAll
                    onClicked: vm.selectAll()
                },
                TextPill {
                    objectName: "addButton"
                    visible: !vm.selecting
                    text: AppLocalizations.add
                    onClicked: root.openEditor("")
                }
            ]

            Item {
                anchors.fill: parent
                Text {
                    objectName: "nullTip"
                    anchors.centerIn: parent
                    visible: vm.scripts.length === 0
                    text: AppLocalizations.nullTip(AppLocalizations.script)
                    color: AppTheme.colors.onSurfaceVariant
                    font.pixelSize: 16
                }
                ListView {
                    id: listView
                    objectName: "scriptList"
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 2
                    clip: true
                    model: vm.scripts
                    delegate: Rectangle {
                        id: row
                        required property var modelData
                        required property int index
                        readonly property bool selected: vm.selection.indexOf(modelData.id) >= 0
                        objectName: "script_" + modelData.label
                        width: ListView.view.width
                        height: Math.max(56, label.implicitHeight + 24)
                        // Grouped card corners: round at the group's ends only.
                        radius: (index === 0 || index === listView.count - 1) ? 16 : 4
                        color: selected ? AppTheme.colors.secondaryContainer : AppTheme.surfaceLevel("card", AppTheme.revision)
                        TapHandler { onTapped: root.tapRow(row.modelData.id) }
                        Text {
                            id: label
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.right: check.left
                            anchors.verticalCenter: parent.verticalCenter
                            text: row.modelData.label
                            wrapMode: Text.Wrap
                            maximumLineCount: 3
                            elide: Text.ElideRight
                            font.pixelSize: 16
                            color: AppTheme.colors.onSurface
                        }
                        CommonCheckBox {
                            id: check
                            objectName: "check"
                            anchors.right: parent.right
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            value: row.selected
                            onChangedAction: function() { vm.toggleSelected(row.modelData.id) }
                        }
                    }
                }
            }
        }
    }

    // The editor over the screen, as a page of its own.
    Loader {
        id: editorLoader
        anchors.fill: parent
        active: false
        sourceComponent: PageRoute {
            property alias page: page
            canGoBack: true
            onPopRequested: root.closeEditor()
            EditorPage {
                id: page
                anchors.fill: parent
                title: root.opened ? root.opened.title : ""
                content: root.opened ? root.opened.text : ""
                languages: ["javascript"]
                titleEditable: true
                supportImport: true
                onSave: root.handleEditorSave
                onLeave: root.handleEditorPop
            }
        }
    }
}
