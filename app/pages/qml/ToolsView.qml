import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The tools page: sections of tiles that open the settings screens, the language dialog, the
// loopback tool, the disclaimer and about. Which sections and tiles stand is zvShell's
// `toolSections` (activity only in the mobile mode, developer with developer mode on, only
// screens that exist).
CommonScaffold {
    id: tools
    objectName: "toolsView"
    title: AppLocalizations.settings
    scrollTarget: list

    readonly property var sections: zvShell.toolSections

    function localeChoiceText(choice) {
        return choice.nameKey.length > 0 ? AppLocalizations[choice.nameKey] : choice.text;
    }
    function localeSubtitle() {
        var current = zvShell.locale;
        var choices = zvShell.localeChoices();
        for (var i = 0; i < choices.length; ++i) {
            var v = choices[i].value === undefined || choices[i].value === null ? "" : choices[i].value;
            if (v === current) return localeChoiceText(choices[i]);
        }
        return current;
    }
    function subtitleOf(tile) {
        if (tile.subtitle === "") return "";
        if (tile.subtitle === "locale") return localeSubtitle();
        if (tile.key === "about") return tile.subtitle;
        return AppLocalizations[tile.subtitle];
    }
    // What the shell hands a screen: the advanced configuration opens the added rules and scripts
    // screens over the app's stores. Made on the tap, so the page loads without those modules.
    function screenProperties(screen) {
        if (screen !== "AdvancedConfigView") return {};
        return { addedRulesPage: Qt.createComponent("qrc:/pages/AddedRulesScreen.qml"),
                 scriptsPage: Qt.createComponent("qrc:/pages/ScriptsScreen.qml") };
    }
    function tap(tile) {
        var home = zvApp.home;
        switch (tile.action) {
        case "open":
            home.showExtend(zvShell.screenUrl(tile.screen), screenProperties(tile.screen));
            break;
        case "push":
            home.push(zvShell.screenUrl(tile.screen), screenProperties(tile.screen));
            break;
        case "language":
            openLanguage();
            break;
        case "loopback":
            zvShell.runLoopbackTool();
            break;
        case "disclaimer":
            zvApp.askDisclaimer(function(agreed) { zvShell.disclaimerAnswered(agreed) });
            break;
        }
    }

    Component { id: optionsDialog; OptionsDialog {} }
    function openLanguage() {
        var choices = zvShell.localeChoices();
        var values = [];
        var texts = {};
        for (var i = 0; i < choices.length; ++i) {
            var v = choices[i].value === undefined || choices[i].value === null ? "" : choices[i].value;
            values.push(v);
            texts[v] = localeChoiceText(choices[i]);
        }
        Dialogs.showCommonDialog(optionsDialog, T.Overlay.overlay, {
            objectName: "languageDialog",
            title: AppLocalizations.language,
            options: values,
            value: zvShell.locale,
            textBuilder: function(v) { return texts[v] }
        }, function(result) {
            if (result !== undefined) zvShell.setLocale(result);
        });
    }

    Flickable {
        id: list
        objectName: "toolsList"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + tools.outerInset + 24
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Column {
            id: column
            width: Math.min(720, list.width - 32)
            x: (list.width - width) / 2
            topPadding: 8
            spacing: 20
            Repeater {
                model: tools.sections
                delegate: Column {
                    id: section
                    required property var modelData
                    objectName: "section_" + modelData.key
                    width: column.width
                    spacing: 8
                    GlassSectionLabel {
                        width: parent.width
                        padding: 4
                        label: AppLocalizations[section.modelData.key]
                    }
                    GlassSurface {
                        width: parent.width
                        height: tileColumn.implicitHeight
                        kind: "panel"
                        borderRadius: 20
                        Column {
                            id: tileColumn
                            width: parent.width
                            Repeater {
                                model: section.modelData.tiles
                                delegate: T.AbstractButton {
                                    id: tile
                                    required property var modelData
                                    required property int index
                                    text: AppLocalizations[modelData.key]
                                    readonly property string subtitle: tools.subtitleOf(modelData)
                                    objectName: "tile_" + modelData.key
                                    Accessible.name: text
                                    width: tileColumn.width
                                    height: subtitle.length > 0 ? 64 : 52
                                    onClicked: tools.tap(modelData)
                                    background: Rectangle {
                                        radius: 20
                                        color: tile.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08)
                                             : tile.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.04) : "transparent"
                                        Rectangle {
                                            visible: tile.index > 0
                                            x: 62
                                            width: parent.width - x - 16
                                            height: 1
                                            color: AppTheme.colors.divider
                                        }
                                    }
                                    contentItem: Item {
                                        GlassIconBadge {
                                            id: badge
                                            x: 16
                                            anchors.verticalCenter: parent.verticalCenter
                                            size: 32
                                            color: AppTheme.toneColor(tile.modelData.tone, AppTheme.revision)
                                            icon: Component { AppIcon { icon: tile.modelData.icon } }
                                        }
                                        Column {
                                            anchors.left: badge.right
                                            anchors.leftMargin: 14
                                            anchors.right: chevron.left
                                            anchors.rightMargin: 8
                                            anchors.verticalCenter: parent.verticalCenter
                                            spacing: 2
                                            Text {
                                                objectName: "tileTitle"
                                                width: parent.width
                                                text: tile.text
                                                elide: Text.ElideRight
                                                maximumLineCount: 1
                                                color: AppTheme.colors.onSurface
                                                font.pixelSize: 15
                                                font.weight: 500
                                            }
                                            Text {
                                                objectName: "tileSubtitle"
                                                visible: tile.subtitle.length > 0
                                                width: parent.width
                                                text: tile.subtitle
                                                elide: Text.ElideRight
                                                maximumLineCount: 1
                                                color: AppTheme.glass.mutedText
                                                font.pixelSize: 13
                                            }
                                        }
                                        AppIcon {
                                            id: chevron
                                            icon: "chevron_right"
                                            size: 20
                                            color: AppTheme.glass.mutedText
                                            anchors.right: parent.right
                                            anchors.rightMargin: 14
                                            anchors.verticalCenter: parent.verticalCenter
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
