import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Whitelist
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs
import "qrc:/widgets/theme/scopes.js" as Scopes

// The shell's whitelist page: the overview with the manual runs, the settings, the stored tokens
// and links, one card per result and how the requests travel. It sends nothing itself: it edits
// the settings and asks the schedulers for runs.
CommonScaffold {
    id: view
    objectName: "whitelistView"
    title: AppLocalizations.whitelistTitle
    scrollTarget: flick
    property WhitelistModel model: WhitelistModel {}
    property QtObject openDialog: null
    readonly property var settings: { model.revision; return model.settings() }
    readonly property var overview: { model.revision; return model.overview() }
    readonly property var rows: { model.revision; return model.rows() }
    readonly property var cards: { model.revision; return model.cards() }

    function editInterval() {
        openDialog = Dialogs.showCommonDialog(inputDialog, T.Overlay.overlay, {
            title: AppLocalizations.whitelistZelkInterval, value: view.settings.pollSeconds,
            suffixText: AppLocalizations.seconds, resetValue: "900", maxLength: 10,
            validator: function(t) { return view.model.validatePollSeconds(t) }
        }, function(result) {
            view.openDialog = null;
            if (result !== undefined) view.model.setPollSeconds(result);
        });
    }
    function edit(row) {
        var props = row ? { kind: row.kind, editedKind: row.kind, editedIndex: row.index, token: row.token, name: row.name }
                        : { kind: "zelk", editedKind: "zelk", editedIndex: -1 };
        props.model = view.model;
        openDialog = Dialogs.showCommonDialog(entryDialog, T.Overlay.overlay, props, function(result) {
            view.openDialog = null;
            if (result === undefined) return;
            // A refusal (the lists changed meanwhile) is shown as an error notice by the model.
            view.model.submitEntry(result.kind, result.token, result.name, props.editedKind, props.editedIndex);
        });
    }
    function remove(row) {
        openDialog = Dialogs.showCommonDialog(messageDialog, T.Overlay.overlay, {
            title: AppLocalizations.tip, message: view.model.deleteTip(row.kind)
        }, function(ok) {
            view.openDialog = null;
            if (ok === true) view.model.deleteEntry(row.kind, row.index);
        });
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 32 + Scopes.bottomInsetOf(view)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: content
            width: Math.min(920, flick.width - 32)
            x: (flick.width - width) / 2
            y: 8
            spacing: 16

            WhitelistOverview { width: content.width; model: view.model }
            WhitelistTile {
                objectName: "noServiceTile"
                visible: view.overview.serviceNotice !== ""
                width: content.width
                iconName: "shield_rounded"; tone: AppTheme.toneColor("warning")
                title: view.overview.serviceNotice
                subtitle: view.overview.serviceNoticeDesc
            }

            // Settings
            Flow {
                id: settingsRow
                width: content.width
                spacing: 12
                readonly property bool wide: width >= 600
                readonly property bool both: view.overview.hasZelk
                WhitelistTile {
                    objectName: "autoWhitelistTile"
                    width: settingsRow.both && settingsRow.wide ? (settingsRow.width - 12) * 3 / 5 : settingsRow.width
                    height: settingsRow.both && settingsRow.wide ? Math.max(implicitHeight, intervalTile.implicitHeight) : implicitHeight
                    iconName: "shield_rounded"; tone: AppTheme.toneColor("success", AppTheme.revision)
                    title: AppLocalizations.zelkAutoWhitelist
                    subtitle: AppLocalizations.whitelistAutoDesc
                    readonly property bool on: view.settings.enable === true
                    onTapAction: function() { view.model.setEnable(!on) }
                    trailing: Component {
                        AppSwitch {
                            objectName: "autoWhitelistSwitch"
                            value: view.settings.enable === true
                            onChangedAction: function(v) { view.model.setEnable(v) }
                        }
                    }
                }
                WhitelistTile {
                    id: intervalTile
                    objectName: "pollIntervalTile"
                    visible: settingsRow.both
                    width: settingsRow.wide ? (settingsRow.width - 12) * 2 / 5 : settingsRow.width
                    height: settingsRow.wide ? Math.max(implicitHeight, settingsRow.children[0].implicitHeight) : implicitHeight
                    iconName: "schedule_rounded"
                    title: AppLocalizations.whitelistZelkInterval
                    subtitle: view.settings.pollText
                    onTapAction: view.editInterval
                    trailing: Component { AppIcon { icon: "edit_rounded"; size: 20; color: AppTheme.colors.onSurfaceVariant } }
                }
                WhitelistTile {
                    objectName: "moskIntervalTile"
                    visible: view.overview.hasMosk
                    width: settingsRow.width
                    iconName: "schedule_rounded"; tone: AppTheme.toneColor("teal", AppTheme.revision)
                    title: view.settings.moskIntervalText
                    subtitle: AppLocalizations.whitelistEntriesEmptyDesc
                }
            }

            // Tokens
            Column {
                width: content.width
                spacing: 8
                Item {
                    width: parent.width
                    height: addButton.height
                    Text {
                        text: AppLocalizations.zelkTokens
                        anchors.verticalCenter: parent.verticalCenter
                        color: AppTheme.colors.onSurfaceVariant
                        font.pixelSize: 13
                        font.weight: Font.Medium
                    }
                    WhitelistButton {
                        id: addButton
                        objectName: "addTokenButton"
                        anchors.right: parent.right
                        filled: false
                        iconName: "add_rounded"
                        text: AppLocalizations.zelkAddToken
                        onPressedAction: function() { view.edit(null) }
                    }
                }
                WhitelistTile {
                    objectName: "noEntriesTile"
                    visible: view.rows.length === 0
                    width: parent.width
                    iconName: "key_off_rounded"; tone: AppTheme.toneColor("warning", AppTheme.revision)
                    title: AppLocalizations.whitelistNoEntries
                    subtitle: AppLocalizations.whitelistEntriesEmptyDesc
                    onTapAction: function() { view.edit(null) }
                }
                Repeater {
                    model: view.rows
                    WhitelistTile {
                        required property var modelData
                        objectName: "entry_" + modelData.kind + "_" + modelData.index
                        width: content.width
                        iconName: modelData.kind === "mosk" ? "vpn_lock_rounded" : "key_rounded"
                        title: modelData.title
                        subtitle: modelData.subtitle
                        monoSubtitle: true
                        onTapAction: function() { view.edit(modelData) }
                        trailing: Component {
                            Row {
                                WhitelistIconButton { iconName: "edit_rounded"; tooltip: AppLocalizations.edit; onPressedAction: function() { view.edit(modelData) } }
                                WhitelistIconButton { objectName: "deleteButton"; iconName: "delete_outline"; tooltip: AppLocalizations.delete; onPressedAction: function() { view.remove(modelData) } }
                            }
                        }
                    }
                }
            }

            // Results
            Column {
                visible: view.cards.length > 0
                width: content.width
                spacing: 8
                Text {
                    text: AppLocalizations.zelkWhitelist
                    color: AppTheme.colors.onSurfaceVariant
                    font.pixelSize: 13
                    font.weight: Font.Medium
                }
                Repeater {
                    model: view.cards
                    WhitelistTokenCard {
                        required property var modelData
                        objectName: "resultCard_" + modelData.service
                        width: content.width
                        card: modelData
                        opacity: 0
                        scale: 0.96
                        Component.onCompleted: { opacity = 1; scale = 1 }
                        Behavior on opacity { NumberAnimation { duration: AppTheme.motionDuration(200) } }
                        Behavior on scale { NumberAnimation { duration: AppTheme.motionDuration(200) } }
                    }
                }
            }

            // How the requests travel
            Row {
                width: content.width
                spacing: 8
                AppIcon { icon: "info_outline_rounded"; size: 16; color: AppTheme.colors.onSurfaceVariant }
                Text {
                    width: parent.width - 24
                    text: AppLocalizations.zelkDirectTip
                    wrapMode: Text.Wrap
                    color: AppTheme.colors.onSurfaceVariant
                    font.pixelSize: 12
                }
            }
        }
    }

    Component { id: inputDialog; InputDialog {} }
    Component { id: messageDialog; MessageDialog {} }
    Component { id: entryDialog; WhitelistEntryDialog {} }
}
