import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The theme screen: theme mode, the primary colour with its scheme variant, pure black and text
// scaling. Every control writes a copy of the theme settings with its fields changed; the app's
// theme follows the settings (AppThemeFollower), this page keeps only the colour marked for removal.
ConfigPage {
    id: view
    objectName: "themeView"
    title: AppLocalizations.theme
    property ThemeSettings settings: ThemeSettings {}
    property QtObject openDialog: null
    readonly property bool marking: settings.markedTile >= 0

    // The first back only clears a mark.
    function back() { return settings.back() }

    function show(component, properties, onResult) {
        openDialog = Dialogs.showCommonDialog(component, T.Overlay.overlay, properties, function(r) {
            view.openDialog = null;
            if (onResult) onResult(r);
        });
    }
    function changeVariant() {
        var options = [];
        for (var i = 0; i < settings.variantLabels.length; ++i) options.push(i);
        show(optionsDialog, {
            title: AppLocalizations.colorSchemes, options: options, value: settings.variant,
            textBuilder: function(i) { return view.settings.variantLabels[i] }
        }, function(r) { if (r !== undefined) view.settings.setVariant(r) });
    }
    function resetColors() {
        show(messageDialog, { title: AppLocalizations.reset, message: AppLocalizations.resetTip },
             function(ok) { if (ok === true) view.settings.reset() });
    }
    function deleteMarked() {
        show(messageDialog, { title: AppLocalizations["delete"], message: AppLocalizations.deleteTip(AppLocalizations.colorSchemes) },
             function(ok) { if (ok === true) view.settings.removeMarked() });
    }
    function addColor() {
        show(paletteDialog, {}, function(c) {
            if (c === undefined) return;
            if (!view.settings.addColor(c)) snackBar.show(AppLocalizations.existsTip(AppLocalizations.colorSchemes));
        });
    }

    ConfigList {
        id: list
        ThemeItemCard {
            objectName: "themeModeSection"
            iconName: "brightness_6"
            label: AppLocalizations.themeMode
            Row {
                spacing: 16
                Repeater {
                    model: [
                        { mode: "system", icon: "brightness_auto", label: AppLocalizations.auto },
                        { mode: "light", icon: "light_mode", label: AppLocalizations.light },
                        { mode: "dark", icon: "dark_mode", label: AppLocalizations.dark }
                    ]
                    CommonCard {
                        id: modeCard
                        required property var modelData
                        objectName: "themeMode_" + modelData.mode
                        isSelected: view.settings.themeMode === modelData.mode
                        dark: AppTheme.dark
                        width: Math.min(140, (list.width - 32 - 32) / 3)
                        height: 56
                        onClicked: view.settings.setThemeMode(modelData.mode)
                        Row {
                            x: 12
                            height: 56
                            spacing: 8
                            AppIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                icon: modeCard.modelData.icon; size: 20; color: modeCard.foreground
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: modeCard.modelData.label
                                font.pixelSize: 14
                                color: modeCard.foreground
                            }
                        }
                    }
                }
            }
        }
        ThemeItemCard {
            objectName: "themeColorSection"
            iconName: "palette_rounded"
            label: AppLocalizations.themeColor
            actions: [
                ThemeButton {
                    objectName: "resetColors"
                    visible: !view.marking && !view.settings.isDefault
                    tonal: true; iconName: "replay"; tooltip: AppLocalizations.reset
                    onPressedAction: view.resetColors
                },
                ThemeButton {
                    objectName: "variantButton"
                    visible: !view.marking
                    text: view.settings.variantLabels[view.settings.variant]
                    onPressedAction: view.changeVariant
                },
                ThemeButton {
                    objectName: "cancelMark"
                    visible: view.marking
                    text: AppLocalizations.cancel
                    onPressedAction: function() { view.settings.clearMark() }
                }
            ]
            Flow {
                id: grid
                objectName: "colorGrid"
                width: parent.width
                spacing: 16
                readonly property real side: view.settings.gridTileSide(width)
                Repeater {
                    model: view.settings.tileColors
                    Item {
                        id: tile
                        required property var modelData
                        required property int index
                        objectName: "colorTile" + index
                        width: grid.side
                        height: grid.side
                        ColorSchemeBox {
                            id: box
                            objectName: "box"
                            // Set once a long press has been handled, for tests to wait on.
                            property bool pressAndHeld: false
                            onPressed: pressAndHeld = false
                            primaryColor: tile.modelData
                            isSelected: view.settings.selectedTile === tile.index
                            transformOrigin: Item.TopLeft
                            scale: grid.side / implicitWidth
                            onPressedAction: function() { view.settings.selectTile(tile.index) }
                            onPressAndHold: {
                                view.settings.markTile(tile.index);
                                pressAndHeld = true;
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            acceptedButtons: Qt.RightButton
                            onClicked: view.settings.markTile(tile.index)
                        }
                        ThemeButton {
                            objectName: "deleteColor"
                            visible: view.settings.markedTile === tile.index
                            anchors.centerIn: parent
                            tonal: true; iconName: "delete_rounded"; tooltip: AppLocalizations["delete"]
                            onPressedAction: view.deleteMarked
                        }
                    }
                }
                Item {
                    objectName: "addColorTile"
                    visible: !view.marking
                    width: grid.side
                    height: grid.side
                    Superellipse {
                        anchors.fill: parent
                        radius: 16
                        color: AppTheme.glass.tile
                    }
                    ThemeButton {
                        objectName: "addColor"
                        anchors.centerIn: parent
                        tonal: true; iconName: "add"; tooltip: AppLocalizations.add
                        onPressedAction: view.addColor
                    }
                }
            }
        }
        ConfigRow {
            objectName: "pureBlackItem"
            kind: "toggle"; iconName: "contrast"
            title: AppLocalizations.pureBlackMode
            value: view.settings.pureBlack
            onChangedAction: function(on) { view.settings.setPureBlack(on) }
        }
        ConfigRow {
            objectName: "textScaleItem"
            kind: "toggle"; iconName: "text_fields"
            title: AppLocalizations.textScale
            value: view.settings.textScaleEnabled
            onChangedAction: function(on) { view.settings.setTextScaleEnabled(on) }
        }
        Item {
            width: list.width
            height: 48
            T.Slider {
                id: slider
                objectName: "textScaleSlider"
                x: 16
                width: parent.width - 32 - percent.width - 16
                height: parent.height
                from: view.settings.minTextScale
                to: view.settings.maxTextScale
                value: view.settings.textScale
                enabled: view.settings.textScaleEnabled
                opacity: enabled ? 1 : 0.38
                onMoved: view.settings.setTextScale(value)
                background: Rectangle {
                    x: slider.leftPadding
                    y: slider.topPadding + slider.availableHeight / 2 - height / 2
                    width: slider.availableWidth
                    height: 4
                    radius: 2
                    color: AppTheme.colors.secondaryContainer
                    Rectangle {
                        width: slider.visualPosition * parent.width
                        height: parent.height
                        radius: 2
                        color: AppTheme.colors.primary
                    }
                }
                handle: Rectangle {
                    x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                    y: slider.topPadding + slider.availableHeight / 2 - height / 2
                    width: 20; height: 20; radius: 10
                    color: AppTheme.colors.primary
                }
            }
            Text {
                id: percent
                objectName: "textScalePercent"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 48
                horizontalAlignment: Text.AlignRight
                text: view.settings.textScaleText
                font.pixelSize: 14
                color: AppTheme.colors.onSurfaceVariant
            }
        }
    }
    SnackBarHost { id: snackBar; objectName: "snackBar"; anchors.fill: parent }
    Component { id: optionsDialog; OptionsDialog {} }
    Component { id: messageDialog; MessageDialog {} }
    Component { id: paletteDialog; PaletteDialog {} }
}
