import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/features/overwrite"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The first page of a proxy group's nested sheet: every option of the edited copy in four
// sections, each change written into the copy at once; Save (or Enter in the name) stores it.
Item {
    id: page
    objectName: "editProxyGroupView"
    property var sheet: null
    readonly property var editor: sheet ? sheet.model : null
    readonly property var group: editor ? editor.group : ({})
    readonly property string title: editor && editor.isNew ? AppLocalizations.addProxyGroup : AppLocalizations.editProxyGroup
    property var shownDialog: null
    property list<Item> actions: [
        ViewIconButton {
            objectName: "saveGroup"
            iconName: "check"
            tooltip: AppLocalizations.save
            onClicked: page.editor.save()
        }
    ]
    function overlay() { return page.Window.window ? page.Window.window.contentItem : page }
    function show(component, props, onResult) {
        var o = overlay();
        props.parent = o;
        shownDialog = Dialogs.showCommonDialog(component, o, props, onResult);
    }
    function text(key) { var v = group[key]; return v === undefined || v === null ? "" : String(v) }
    function flag(key) { return group[key] === true }
    function count(key) { var v = group[key]; return v ? v.length : 0 }

    Component { id: typeOptions; OptionsDialog { objectName: "groupTypeOptions"; title: AppLocalizations.proxyType } }
    Component { id: iconPage; IconEditView {} }
    Component { id: proxiesNames; MemberNamesModel { kind: "proxies" } }
    Component { id: useNames; MemberNamesModel { kind: "use" } }
    Component { id: namesEditor; NameListEditor { addPage: Component { NameAddPicker {} } } }

    // A borderless one-line field at the row's end, made with the value at the time.
    component FieldText: TextInput {
        property string key: ""
        property string hint: ""
        property bool digits: false
        horizontalAlignment: TextInput.AlignRight
        clip: true
        font.pixelSize: 15
        color: AppTheme.colors.onSurface
        validator: digits ? digitsOnly : null
        onTextEdited: page.editor.setField(key, text)
        Text {
            anchors.right: parent.right
            visible: parent.text.length === 0
            text: parent.hint
            font: parent.font
            color: AppTheme.colors.onSurfaceVariant
        }
    }
    RegularExpressionValidator { id: digitsOnly; regularExpression: /[0-9]{0,10}/ }

    component SectionTitle: Text {
        topPadding: 16
        bottomPadding: 6
        leftPadding: 8
        font.pixelSize: AppTheme.textStyle("titleSmall").pixelSize
        font.weight: 600
        color: AppTheme.colors.primary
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
            SectionTitle { text: AppLocalizations.general }
            OverwriteFormRow {
                objectName: "nameRow"
                width: parent.width
                position: "start"
                title: AppLocalizations.name
                trailing: Component {
                    FieldText {
                        objectName: "nameField"
                        key: "name"
                        hint: AppLocalizations.inputProxyGroupName
                        maximumLength: 64
                        text: page.text("name")
                        onAccepted: page.editor.save()
                    }
                }
            }
            OverwriteFormRow {
                objectName: "typeRow"
                width: parent.width
                title: AppLocalizations.proxyType
                onPressed: page.show(typeOptions, { options: page.editor.typeNames, value: page.editor.typeName },
                                     function(v) { if (v !== undefined && v !== null) page.editor.setField("type", v) })
                trailing: Component {
                    Text { horizontalAlignment: Text.AlignRight; text: page.editor.typeName; font.pixelSize: 15; color: AppTheme.colors.onSurfaceVariant }
                }
            }
            OverwriteFormRow {
                objectName: "iconRow"
                width: parent.width
                title: AppLocalizations.icon
                onPressed: page.sheet.push(iconPage, { initial: page.text("icon"),
                                                       done: function(v) { page.editor.setField("icon", v) } })
                trailing: Component {
                    Text {
                        horizontalAlignment: Text.AlignRight
                        elide: Text.ElideRight
                        text: page.text("icon").length > 0 ? page.text("icon") : AppLocalizations.optional
                        font.pixelSize: 15
                        color: page.group.icon === undefined ? AppTheme.withAlpha(AppTheme.colors.onSurfaceVariant, 0.6) : AppTheme.colors.onSurfaceVariant
                    }
                }
            }
            Repeater {
                model: [{ key: "hidden", title: AppLocalizations.hideFromList }, { key: "disable-udp", title: AppLocalizations.disableUDP }]
                delegate: OverwriteFormRow {
                    required property var modelData
                    required property int index
                    objectName: "switch_" + modelData.key
                    width: column.width
                    position: index === 1 ? "end" : "middle"
                    title: modelData.title
                    onPressed: page.editor.toggle(modelData.key)
                    trailing: Component {
                        Item {
                            implicitWidth: 52
                            implicitHeight: 32
                            AppSwitch {
                                anchors.right: parent.right
                                value: page.flag(modelData.key)
                                onChangedAction: function() { page.editor.toggle(modelData.key) }
                            }
                        }
                    }
                }
            }

            SectionTitle { text: AppLocalizations.proxies }
            Repeater {
                model: [{ key: "proxies", title: AppLocalizations.selectProxies, all: "include-all-proxies",
                          valid: "proxiesValid", tip: AppLocalizations.proxyDetectedAbnormal, names: proxiesNames,
                          allTitle: AppLocalizations.includeAllProxies },
                        { key: "use", title: AppLocalizations.selectProxyProviders, all: "include-all-providers",
                          valid: "useValid", tip: AppLocalizations.proxyProviderDetectedAbnormal, names: useNames,
                          allTitle: AppLocalizations.includeAllProxyProviders }]
                delegate: OverwriteFormRow {
                    required property var modelData
                    required property int index
                    objectName: "members_" + modelData.key
                    width: column.width
                    position: index === 0 ? "start" : "middle"
                    title: modelData.title
                    invalid: !page.editor[modelData.valid]
                    onPressed: {
                        var names = modelData.names.createObject(page, { editor: page.editor });
                        page.sheet.push(namesEditor, { names: names, includeAllTitle: modelData.allTitle });
                    }
                    trailing: Component {
                        Row {
                            layoutDirection: Qt.RightToLeft
                            spacing: 8
                            AppIcon { anchors.verticalCenter: parent.verticalCenter; icon: "chevron_right"; size: 16; opacity: 0.6; color: AppTheme.colors.onSurface }
                            InfoMessageButton {
                                visible: !page.editor[modelData.valid]
                                message: modelData.tip
                            }
                            Text {
                                objectName: "allMark"
                                visible: page.editor[modelData.valid] && page.flag(modelData.all)
                                anchors.verticalCenter: parent.verticalCenter
                                text: "\u2714"
                                font.pixelSize: 16
                                color: "#4CAF50"
                            }
                            Text {
                                objectName: "countMark"
                                visible: page.editor[modelData.valid] && !page.flag(modelData.all)
                                anchors.verticalCenter: parent.verticalCenter
                                text: String(page.count(modelData.key))
                                font.pixelSize: 14
                                color: AppTheme.colors.onSurfaceVariant
                            }
                        }
                    }
                }
            }
            Repeater {
                model: [{ key: "filter", title: AppLocalizations.proxyFilter, limit: 1024 },
                        { key: "exclude-filter", title: AppLocalizations.excludeProxyFilter, limit: 1024 },
                        { key: "exclude-type", title: AppLocalizations.excludeType, limit: 64 },
                        { key: "expected-status", title: AppLocalizations.expectedStatus, limit: 128 }]
                delegate: OverwriteFormRow {
                    required property var modelData
                    required property int index
                    objectName: "text_" + modelData.key
                    width: column.width
                    position: index === 3 ? "end" : "middle"
                    title: modelData.title
                    trailing: Component {
                        FieldText { key: modelData.key; hint: AppLocalizations.optional; maximumLength: modelData.limit; text: page.text(modelData.key) }
                    }
                }
            }

            SectionTitle { text: AppLocalizations.other }
            Repeater {
                model: [{ key: "url", title: AppLocalizations.testUrl, limit: 2048, digits: false },
                        { key: "max-failed-times", title: AppLocalizations.maxFailedTimes, limit: 10, digits: true }]
                delegate: OverwriteFormRow {
                    required property var modelData
                    required property int index
                    objectName: "text_" + modelData.key
                    width: column.width
                    position: index === 0 ? "start" : "middle"
                    title: modelData.title
                    trailing: Component {
                        FieldText { key: modelData.key; hint: AppLocalizations.optional; maximumLength: modelData.limit; digits: modelData.digits; text: page.text(modelData.key) }
                    }
                }
            }
            OverwriteFormRow {
                objectName: "switch_lazy"
                width: parent.width
                title: AppLocalizations.testWhenUsed
                onPressed: page.editor.toggle("lazy")
                trailing: Component {
                    Item {
                        implicitWidth: 52
                        implicitHeight: 32
                        AppSwitch { anchors.right: parent.right; value: page.flag("lazy"); onChangedAction: function() { page.editor.toggle("lazy") } }
                    }
                }
            }
            OverwriteFormRow {
                objectName: "text_interval"
                width: parent.width
                position: "end"
                title: AppLocalizations.testInterval
                trailing: Component {
                    FieldText { key: "interval"; hint: AppLocalizations.optional; maximumLength: 10; digits: true; text: page.text("interval") }
                }
            }

            SectionTitle { visible: page.editor && !page.editor.isNew; text: AppLocalizations.action }
            OverwriteFormRow {
                objectName: "deleteGroup"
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
