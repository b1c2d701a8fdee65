import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/features/overwrite"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The custom rules of one profile: marked when their target (or sub-rule) is unknown, selectable
// for deleting, press and hold to drag, edited one at a time in the nested sheet.
Item {
    id: root
    objectName: "customRulesView"
    property string profileId: ""
    readonly property alias model: vm
    readonly property alias sheetLoader: sheetLoader
    property var editing: null
    property var shownDialog: null
    signal closed()
    function back() {
        if (sheetLoader.item) return sheetLoader.item.back();
        if (!vm.back()) return true;
        root.closed();
        return true;
    }
    function open(id) { editing = vm.editor(id || "") }
    function overlay() { return root.Window.window ? root.Window.window.contentItem : root }
    function show(component, props, onResult) {
        var o = overlay();
        props.parent = o;
        shownDialog = Dialogs.showCommonDialog(component, o, props, onResult);
    }
    function confirmDelete() {
        show(messageDialog, { title: AppLocalizations.tip, message: AppLocalizations.deleteMultipTip(AppLocalizations.rule) },
             function(ok) { if (ok === true) vm.deleteSelected() });
    }

    CustomRulesModel { id: vm; profileId: root.profileId }
    Component { id: messageDialog; MessageDialog { objectName: "messageDialog" } }

    OverwriteEditorPage {
        anchors.fill: parent
        title: AppLocalizations.rule
        rows: vm.rules
        emptyText: AppLocalizations.ruleEmpty
        rowHeight: AppTheme.textStyle("bodyLarge").lineHeight + AppTheme.textStyle("bodyMedium").lineHeight + 12
        multiSelect: true
        selecting: vm.selecting
        onAddRequested: root.open("")
        onCloseRequested: root.back()
        onDeleteRequested: root.confirmDelete()
        onSelectAllRequested: vm.selectAll()
        onMoved: function(from, to) { vm.move(from, to) }
        delegate: RuleItem {
            property var modelData: ({})
            property int index: 0
            function tapped() { if (vm.selecting) vm.toggleSelected(modelData.id); else root.open(modelData.id) }
            objectName: "customRule_" + index
            row: modelData
            selected: vm.selection.indexOf(modelData.id) >= 0
            selecting: vm.selecting
            onSelect: vm.toggleSelected(modelData.id)
            onEdit: root.open(modelData.id)
            onShowTip: function(tip) { root.show(messageDialog, { title: AppLocalizations.tip, message: tip }, null) }
        }
    }
    Loader {
        id: sheetLoader
        anchors.fill: parent
        z: 20
        active: root.editing !== null
        sourceComponent: OverwriteNestedSheet {
            model: root.editing
            rootPage: Component { AddOrEditCustomRuleView {} }
            onClosed: root.editing = null
        }
    }
}
