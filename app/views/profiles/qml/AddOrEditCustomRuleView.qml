import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/features/overwrite"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The root page of a custom rule's nested sheet: the rows its type needs, each change written
// into the edited copy at once, the pickers as selection sheets; Save checks and stores it.
Item {
    id: page
    objectName: "addOrEditCustomRuleView"
    property var sheet: null
    readonly property var editor: sheet ? sheet.model : null
    readonly property string title: editor && editor.isNew ? AppLocalizations.addRule : AppLocalizations.editRule
    readonly property string action: editor ? editor.action : ""
    property var shownDialog: null
    property list<Item> actions: [
        ViewIconButton {
            objectName: "saveRule"
            iconName: "check"
            tooltip: AppLocalizations.save
            onClicked: page.editor.save()
        }
    ]
    function overlay() { return page.Window.window ? page.Window.window.contentItem : page }
    function pick(title, sections, current, emptyText, key) {
        var o = overlay();
        shownDialog = Dialogs.showCommonDialog(picker, o, { parent: o, title: title, sections: sections, current: current,
                                                            emptyText: emptyText || "" },
                                               function(v) { if (v !== undefined && v !== null) page.editor.setField(key, v) });
    }
    Component { id: picker; OverwriteSelectionSheet { objectName: "rulePicker" } }

    component Value: Row {
        property string text: ""
        property bool placeholder: false
        property color tint: AppTheme.colors.onSurfaceVariant
        // The width the whole text needs: a width bound to it is not bound to itself (the text's
        // width follows the row's).
        readonly property real naturalWidth: label.implicitWidth + 24
        layoutDirection: Qt.RightToLeft
        spacing: 6
        AppIcon { anchors.verticalCenter: parent.verticalCenter; icon: "chevron_right"; size: 16; opacity: 0.6; color: parent.tint }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, parent.width - 24)
            elide: Text.ElideRight
            text: parent.text
            font.pixelSize: 15
            color: parent.placeholder ? AppTheme.withAlpha(parent.tint, 0.6) : parent.tint
        }
    }
    component SectionTitle: Text {
        topPadding: 16
        bottomPadding: 6
        leftPadding: 8
        font.pixelSize: AppTheme.textStyle("titleSmall").pixelSize
        font.weight: 600
        color: AppTheme.colors.primary
    }
    component SwitchRow: OverwriteFormRow {
        id: sw
        property string key: ""
        property bool on: false
        width: column.width
        onPressed: page.editor.setField(key, !on)
        trailing: Component {
            Item {
                implicitWidth: 52
                implicitHeight: 32
                AppSwitch { anchors.right: parent.right; value: sw.on; onChangedAction: function(v) { page.editor.setField(sw.key, v) } }
            }
        }
    }

    Flickable {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        contentHeight: column.implicitHeight + 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: column
            width: parent.width
            SectionTitle { text: AppLocalizations.basicInfo }
            OverwriteFormRow {
                objectName: "typeRow"
                width: parent.width
                position: "start"
                title: AppLocalizations.proxyType
                onPressed: page.pick(AppLocalizations.proxyType, page.editor.typeSections, page.action, "", "action")
                trailing: Component { Value { text: page.action } }
            }
            OverwriteFormRow {
                objectName: "ruleSetRow"
                visible: page.action === "RULE_SET"
                width: parent.width
                title: AppLocalizations.ruleSet
                onPressed: page.pick(AppLocalizations.ruleSet, page.editor.ruleSetSections, page.editor.ruleSet,
                                     AppLocalizations.proxyProvidersEmpty, "ruleSet")
                trailing: Component {
                    Value { text: page.editor.ruleSet.length ? page.editor.ruleSet : AppLocalizations.selectRuleSet; placeholder: !page.editor.ruleSet.length }
                }
            }
            OverwriteFormRow {
                objectName: "contentRow"
                visible: page.action !== "RULE_SET" && page.action !== "MATCH"
                width: parent.width
                title: AppLocalizations.content
                trailing: Component {
                    TextInput {
                        objectName: "contentField"
                        horizontalAlignment: TextInput.AlignRight
                        clip: true
                        maximumLength: 1024
                        font.pixelSize: 15
                        color: AppTheme.colors.onSurface
                        text: page.editor.content
                        onTextEdited: page.editor.setField("content", text)
                        Text {
                            anchors.right: parent.right
                            visible: parent.text.length === 0
                            text: AppLocalizations.inputRuleContent
                            font: parent.font
                            color: AppTheme.colors.onSurfaceVariant
                        }
                    }
                }
            }
            OverwriteFormRow {
                objectName: "subRuleRow"
                visible: page.action === "SUB_RULE"
                width: parent.width
                position: "end"
                title: AppLocalizations.subRule
                onPressed: page.pick(AppLocalizations.subRule, page.editor.subRuleSections, page.editor.subRule,
                                     AppLocalizations.subRuleEmpty, "subRule")
                trailing: Component {
                    Value { text: page.editor.subRule.length ? page.editor.subRule : AppLocalizations.selectSubRule; placeholder: !page.editor.subRule.length }
                }
            }
            OverwriteFormRow {
                objectName: "targetRow"
                visible: page.action !== "SUB_RULE"
                width: parent.width
                position: "end"
                title: AppLocalizations.splitStrategy
                invalid: !page.editor.targetValid
                onPressed: page.pick(AppLocalizations.splitStrategy, page.editor.targetSections, page.editor.target, "", "target")
                trailing: Component {
                    Row {
                        layoutDirection: Qt.RightToLeft
                        spacing: 4
                        Value {
                            width: Math.min(naturalWidth, 200)
                            text: page.editor.target.length ? page.editor.target : AppLocalizations.selectSplitStrategy
                            placeholder: !page.editor.target.length
                            tint: page.editor.targetValid ? AppTheme.colors.onSurfaceVariant : AppTheme.colors.error
                        }
                        InfoMessageButton {
                            visible: !page.editor.targetValid && page.editor.target.length > 0
                            message: AppLocalizations.invalidPolicy(page.editor.target)
                        }
                    }
                }
            }
            SectionTitle { visible: page.editor && page.editor.hasParams; text: AppLocalizations.additionalParameters }
            SwitchRow {
                objectName: "noResolveRow"
                visible: page.editor && page.editor.hasParams
                position: "start"
                title: AppLocalizations.noResolveHostname
                key: "noResolve"
                on: page.editor ? page.editor.noResolve : false
            }
            SwitchRow {
                objectName: "srcRow"
                visible: page.editor && page.editor.hasParams
                position: "end"
                title: AppLocalizations.matchSourceIp
                key: "src"
                on: page.editor ? page.editor.src : false
            }
            SectionTitle { visible: page.editor && !page.editor.isNew; text: AppLocalizations.action }
            OverwriteFormRow {
                objectName: "deleteRule"
                visible: page.editor && !page.editor.isNew
                width: parent.width
                position: "startAndEnd"
                title: AppLocalizations["delete"]
                titleColor: AppTheme.colors.error
                onPressed: page.editor.remove()
            }
        }
    }
}
