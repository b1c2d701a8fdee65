import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/widgets/theme/scopes.js" as Scopes
import "qrc:/features/overwrite"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The standard override of one profile: its added rules (press and hold drags a row; the check
// boxes select for deleting), its match target, and the way to the global rules it switches off.
Item {
    id: root
    objectName: "standardContent"
    property string profileId: ""
    readonly property alias model: vm
    readonly property alias list: listView
    property var shownDialog: null
    property bool globalRulesOpen: false

    function overlay() { return root.Window.window ? root.Window.window.contentItem : root }
    function show(component, props, onResult) {
        var o = overlay();
        props.parent = o;
        shownDialog = Dialogs.showCommonDialog(component, o, props, onResult);
        return shownDialog;
    }
    function addOrEdit(id) {
        show(ruleDialog, { form: vm.ruleForm(id || "") }, function(form) {
            if (form) vm.putFrom(form);
        });
    }
    function confirmDelete() {
        show(messageDialog, { title: AppLocalizations.tip, message: AppLocalizations.deleteMultipTip(AppLocalizations.rule) },
             function(ok) { if (ok === true) vm.deleteSelected() });
    }
    function showTip(text) { show(messageDialog, { title: AppLocalizations.tip, message: text }, null) }
    function chooseMatchTarget() {
        show(selectionSheet, { title: AppLocalizations.matchTarget, sections: vm.matchSections, current: vm.matchTarget },
             function(v) { if (v !== undefined && v !== null) vm.setMatchTarget(v) });
    }
    // Back: the global rules page first, then the selection; true when the page may go.
    function back() {
        if (globalRulesOpen) { globalRulesOpen = false; return false; }
        return vm.back();
    }
    function positionOf(i, n) { return n === 1 ? "startAndEnd" : i === n - 1 ? "end" : i === 0 ? "start" : "middle" }

    StandardOverwriteModel { id: vm; profileId: root.profileId }
    Component { id: ruleDialog; AddOrEditRuleDialog {} }
    Component { id: messageDialog; MessageDialog { objectName: "messageDialog" } }
    Component { id: selectionSheet; OverwriteSelectionSheet { objectName: "matchTargetSheet" } }

    ListView {
        id: listView
        objectName: "addedRuleList"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        clip: true
        interactive: dragged < 0
        model: vm.rules
        property int dragged: -1
        readonly property real rowHeight: AppTheme.textStyle("bodyLarge").lineHeight + AppTheme.textStyle("bodyMedium").lineHeight + 12
        header: Item {
            width: listView.width
            height: 56
            Text {
                anchors.left: parent.left
                anchors.leftMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                text: AppLocalizations.addedRules
                font.pixelSize: AppTheme.textStyle("titleMedium").pixelSize
                font.weight: 600
                color: AppTheme.colors.onSurface
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                ViewIconButton {
                    objectName: "deleteButton"
                    visible: vm.selecting
                    iconName: "delete_outline"
                    tooltip: AppLocalizations["delete"]
                    onClicked: root.confirmDelete()
                }
                TextPill {
                    objectName: "selectAllButton"
                    visible: vm.selecting
                    filled: true
                    text: AppLocalizations.selectAll
                    onClicked: vm.selectAll()
                }
                TextPill {
                    objectName: "addButton"
                    visible: !vm.selecting
                    text: AppLocalizations.add
                    onClicked: root.addOrEdit("")
                }
            }
        }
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
            onEdit: root.addOrEdit(modelData.id)
            onShowTip: function(tip) { root.showTip(tip) }
            borderWidth: listView.dragged === index ? 1 : 0
            borderColor: AppTheme.colors.primary
            // The left half drags after a press and hold; the right half keeps the row's own
            // target, info button and check box.
            MouseArea {
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: parent.width / 2
                property real startY: 0
                onClicked: rowItem.selecting ? rowItem.select() : rowItem.edit()
                onPressAndHold: function(mouse) {
                    startY = mouse.y;
                    listView.dragged = rowItem.index;
                }
                onPositionChanged: function(mouse) {
                    if (listView.dragged === rowItem.index) rowItem.y += mouse.y - startY;
                }
                onReleased: function(mouse) {
                    if (listView.dragged !== rowItem.index) { mouse.accepted = false; return; }
                    var to = Math.max(0, Math.min(listView.count - 1, Math.round((rowItem.y - listView.headerItem.height) / listView.rowHeight)));
                    var from = rowItem.index;
                    listView.dragged = -1;
                    vm.move(from, to);
                }
            }
        }
        footer: Column {
            width: listView.width
            topPadding: 16
            bottomPadding: 24 + Scopes.bottomInsetOf(root)
            spacing: 12
            Rectangle {
                objectName: "matchTargetItem"
                width: parent.width
                height: 56
                radius: 16
                color: AppTheme.surfaceLevel("card", AppTheme.revision)
                MouseArea { anchors.fill: parent; onClicked: root.chooseMatchTarget() }
                Text {
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: AppLocalizations.matchTarget
                    font.pixelSize: 16
                    color: AppTheme.colors.onSurface
                }
                Text {
                    objectName: "matchTargetValue"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, parent.width / 2)
                    elide: Text.ElideRight
                    text: vm.matchTargetText
                    font.family: Qt.fontFamilies().indexOf("JetBrains Mono") >= 0 ? "JetBrains Mono" : "monospace"
                    font.pixelSize: 15
                    color: vm.matchTargetValid ? AppTheme.colors.tertiary : AppTheme.colors.error
                }
            }
            Rectangle {
                objectName: "controlGlobalAddedRules"
                width: parent.width
                height: 56
                radius: 16
                color: AppTheme.surfaceLevel("card", AppTheme.revision)
                MouseArea { anchors.fill: parent; onClicked: root.globalRulesOpen = true }
                Text {
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.right: arrow.left
                    anchors.verticalCenter: parent.verticalCenter
                    elide: Text.ElideRight
                    text: AppLocalizations.controlGlobalAddedRules
                    font.pixelSize: 16
                    color: AppTheme.colors.onSurface
                }
                AppIcon {
                    id: arrow
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    icon: "chevron_right"
                    size: 20
                    color: AppTheme.colors.onSurfaceVariant
                }
            }
        }
    }

    // The global added rules, each switched on or off for this profile.
    Rectangle {
        id: globalPage
        objectName: "editGlobalRules"
        visible: root.globalRulesOpen
        anchors.fill: parent
        z: 5
        color: AppTheme.surfaceLevel("page", AppTheme.revision)
        MouseArea { anchors.fill: parent }
        Item {
            id: globalHeader
            width: parent.width
            height: 56
            ViewIconButton {
                id: globalBack
                objectName: "globalRulesBack"
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                tooltip: AppLocalizations.back
                onClicked: root.globalRulesOpen = false
            }
            Text {
                anchors.left: globalBack.right
                anchors.leftMargin: 8
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
                text: AppLocalizations.editGlobalRules
                font.pixelSize: AppTheme.textStyle("titleLarge").pixelSize
                color: AppTheme.colors.onSurface
            }
        }
        Text {
            objectName: "globalRulesEmpty"
            visible: vm.globalRules.length === 0
            anchors.centerIn: parent
            text: AppLocalizations.nullTip(AppLocalizations.rule)
            color: AppTheme.colors.onSurfaceVariant
            font.pixelSize: 16
        }
        ListView {
            id: globalList
            objectName: "globalRuleList"
            anchors.fill: parent
            anchors.topMargin: globalHeader.height
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            clip: true
            model: vm.globalRules
            delegate: RuleStatusItem {
                required property var modelData
                required property int index
                objectName: "globalRule_" + index
                width: ListView.view.width
                height: listView.rowHeight
                raw: modelData.raw
                enabled: modelData.enabled
                position: root.positionOf(index, globalList.count)
                onToggled: function(on) { vm.setGlobalRuleEnabled(modelData.id, on) }
            }
        }
    }
}
