import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Rules
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/features/overwrite"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The global added rules: a reorderable list of rule rows (press and hold on a row's left half,
// then drag), a selection for deleting, and the add-or-edit rule dialog. `ruleDialog` is the
// dialog: made with `form` (the model's `ruleForm`), it ends with the form or nothing.
Item {
    id: root
    objectName: "addedRulesView"
    property RuleStore store: null
    property Component ruleDialog: addOrEditRuleDialog
    readonly property alias viewModel: vm
    readonly property alias list: listView
    property var shownDialog: null

    function overlay() { return root.Window.window ? root.Window.window.contentItem : root }
    function showDialog(component, props, onResult) {
        var o = overlay();
        props.parent = o;
        shownDialog = Dialogs.showCommonDialog(component, o, props, onResult);
        return shownDialog;
    }
    function addOrEdit(row) {
        showDialog(ruleDialog, { form: vm.ruleForm(row ? row.id : "") }, function(form) {
            if (form) vm.putFrom(form);
        });
    }
    function showTip(text) { showDialog(messageDialog, { title: AppLocalizations.tip, message: text }, null) }
    function positionOf(i, n) { return n === 1 ? "startAndEnd" : i === n - 1 ? "end" : i === 0 ? "start" : "middle" }
    function tapRow(row) {
        if (vm.selecting) vm.toggleSelected(row.id);
        else addOrEdit(row);
    }
    function confirmDelete() {
        showDialog(messageDialog, { title: AppLocalizations.tip,
                                    message: AppLocalizations.deleteMultipTip(AppLocalizations.rule) },
                   function(ok) { if (ok === true) vm.deleteSelected() });
    }

    AddedRulesViewModel { id: vm; store: root.store }

    Component { id: messageDialog; MessageDialog { objectName: "messageDialog" } }
    Component { id: addOrEditRuleDialog; AddOrEditRuleDialog { objectName: "ruleDialog" } }

    CommonPopScope {
        anchors.fill: parent
        popCallback: function(context) { return vm.back() }

        CommonScaffold {
            id: scaffold
            anchors.fill: parent
            title: AppLocalizations.addedRules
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
                    onClicked: root.addOrEdit(null)
                }
            ]

            Item {
                anchors.fill: parent
                Text {
                    objectName: "nullTip"
                    anchors.centerIn: parent
                    visible: vm.rules.length === 0
                    text: AppLocalizations.nullTip(AppLocalizations.rule)
                    color: AppTheme.colors.onSurfaceVariant
                    font.pixelSize: 16
                }
                ListView {
                    id: listView
                    objectName: "ruleList"
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 2
                    clip: true
                    interactive: dragged < 0
                    model: vm.rules
                    // The row being dragged, and where it would land.
                    property int dragged: -1
                    readonly property real rowHeight: AppTheme.textStyle("bodyLarge").lineHeight + AppTheme.textStyle("bodyMedium").lineHeight + 12
                    delegate: RuleItem {
                        id: rowItem
                        required property var modelData
                        required property int index
                        objectName: "rule_" + index
                        width: ListView.view.width
                        height: listView.rowHeight
                        z: listView.dragged === index ? 2 : 1
                        row: modelData
                        position: root.positionOf(index, listView.count)
                        selected: vm.selection.indexOf(modelData.id) >= 0
                        selecting: vm.selecting
                        onSelect: vm.toggleSelected(modelData.id)
                        onEdit: root.addOrEdit(modelData)
                        onShowTip: function(tip) { root.showTip(tip) }
                        borderWidth: listView.dragged === index ? 1 : 0
                        borderColor: AppTheme.colors.primary
                        // The left half drags after a press and hold; the right half keeps the
                        // row's target, info button and check box.
                        MouseArea {
                            anchors.left: parent.left
                            anchors.top: parent.top
                            anchors.bottom: parent.bottom
                            width: parent.width / 2
                            property real startY: 0
                            onClicked: if (listView.dragged < 0) root.tapRow(rowItem.modelData)
                            onPressAndHold: function(mouse) {
                                startY = mouse.y;
                                listView.dragged = rowItem.index;
                            }
                            onPositionChanged: function(mouse) {
                                if (listView.dragged === rowItem.index) rowItem.y += mouse.y - startY;
                            }
                            onReleased: function(mouse) {
                                if (listView.dragged !== rowItem.index) { mouse.accepted = false; return; }
                                var step = listView.rowHeight + listView.spacing;
                                var to = Math.max(0, Math.min(listView.count - 1, Math.round(rowItem.y / step)));
                                var from = rowItem.index;
                                listView.dragged = -1;
                                // The rows are built anew from the moved list.
                                vm.move(from, to);
                            }
                        }
                    }
                }
            }
        }
    }
}
