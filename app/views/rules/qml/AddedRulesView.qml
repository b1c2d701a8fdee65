import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Rules
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The global added rules: a reorderable list (press and hold, then drag), a selection for
// deleting, and the rule dialog for adding and editing. `ruleDialog` is the dialog: made with
// `value` (the rule's text, empty for a new rule), it ends with the rule's text or nothing.
Item {
    id: root
    objectName: "addedRulesView"
    property RuleStore store: null
    property Component ruleDialog: textRuleDialog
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
        showDialog(ruleDialog, { value: row ? row.text : "" }, function(text) {
            if (text === undefined || text === null) return;
            vm.putRule(row ? row.id : "", text);
        });
    }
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
    Component {
        id: textRuleDialog
        InputDialog {
            objectName: "ruleDialog"
            title: AppLocalizations.rule
            validator: function(t) { return t.trim().length === 0 ? AppLocalizations.emptyTip(AppLocalizations.rule) : null }
        }
    }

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
                    readonly property real rowHeight: 64
                    delegate: Rectangle {
                        id: row
                        required property var modelData
                        required property int index
                        readonly property bool selected: vm.selection.indexOf(modelData.id) >= 0
                        objectName: "rule_" + index
                        width: ListView.view.width
                        height: listView.rowHeight
                        z: listView.dragged === index ? 2 : 1
                        radius: (index === 0 || index === listView.count - 1) ? 16 : 4
                        color: selected ? AppTheme.colors.secondaryContainer : AppTheme.surfaceLevel("card")
                        border.width: listView.dragged === index ? 1 : 0
                        border.color: AppTheme.colors.primary
                        Column {
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.right: check.left
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                width: parent.width
                                text: row.modelData.title
                                elide: Text.ElideRight
                                font.pixelSize: 15
                                color: AppTheme.colors.onSurface
                            }
                            Text {
                                objectName: "target"
                                width: parent.width
                                text: row.modelData.target
                                elide: Text.ElideRight
                                font.pixelSize: 13
                                color: AppTheme.colors.onSurfaceVariant
                            }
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
                        MouseArea {
                            anchors.left: parent.left
                            anchors.right: check.left
                            anchors.top: parent.top
                            anchors.bottom: parent.bottom
                            property real startY: 0
                            onClicked: if (listView.dragged < 0) root.tapRow(row.modelData)
                            onPressAndHold: function(mouse) {
                                startY = mouse.y;
                                listView.dragged = row.index;
                            }
                            onPositionChanged: function(mouse) {
                                if (listView.dragged === row.index) row.y += mouse.y - startY;
                            }
                            onReleased: {
                                if (listView.dragged !== row.index) return;
                                var step = listView.rowHeight + listView.spacing;
                                var to = Math.max(0, Math.min(listView.count - 1, Math.round(row.y / step)));
                                var from = row.index;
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
