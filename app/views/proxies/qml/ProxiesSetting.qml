import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The proxies screen's settings: one section per field of the style record, each a row of option
// cards with the current value selected; a tap writes that one field. "Icon style" only while
// the list style is chosen.
Flickable {
    id: root
    required property var model
    objectName: "proxiesSetting"
    contentHeight: column.height + 32
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    readonly property var sections: [
        { key: "style", field: "type", options: [["tab", AppLocalizations.tab], ["list", AppLocalizations.list]] },
        { key: "sort", field: "sortType", options: [["none", AppLocalizations.defaultText], ["delay", AppLocalizations.delay],
                                                    ["name", AppLocalizations.name]] },
        { key: "layout", field: "layout", options: [["loose", AppLocalizations.loose], ["standard", AppLocalizations.standard],
                                                    ["tight", AppLocalizations.tight]] },
        { key: "size", field: "cardType", options: [["expand", AppLocalizations.expand], ["shrink", AppLocalizations.shrink],
                                                    ["min", AppLocalizations.min]] },
        { key: "iconStyle", field: "iconStyle", options: [["none", AppLocalizations.none], ["standard", AppLocalizations.standard],
                                                          ["icon", AppLocalizations.onlyIcon]] }
    ]
    function current(field) {
        switch (field) {
        case "type": return model.styleType;
        case "sortType": return model.sortType;
        case "layout": return model.layout;
        case "cardType": return model.cardType;
        default: return model.iconStyle;
        }
    }

    Column {
        id: column
        width: root.width
        Repeater {
            model: root.sections
            delegate: Column {
                id: section
                required property var modelData
                required property int index
                width: column.width
                visible: section.modelData.field !== "iconStyle" || root.model.styleType === "list"
                objectName: "section:" + section.modelData.key
                topPadding: section.index === 0 ? 8 : 20
                spacing: 10
                Text {
                    x: 16
                    objectName: "sectionTitle"
                    text: AppLocalizations[section.modelData.key]
                    font.pixelSize: AppTheme.textStyle("titleMedium").pixelSize
                    color: AppTheme.colors.onSurface
                }
                Flickable {
                    width: section.width
                    height: options.height
                    contentWidth: options.width + 32
                    flickableDirection: Flickable.HorizontalFlick
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true
                    Row {
                        id: options
                        x: 16
                        spacing: 16
                        Repeater {
                            model: section.modelData.options
                            delegate: CommonCard {
                                id: optionCard
                                required property var modelData
                                readonly property string value: modelData[0]
                                objectName: "option:" + section.modelData.field + ":" + value
                                type: "plain"
                                radius: 14
                                isSelected: root.current(section.modelData.field) === value
                                width: Math.max(88, label.implicitWidth + 32)
                                height: 48
                                onClicked: root.model.setStyle(section.modelData.field, value)
                                Text {
                                    id: label
                                    anchors.centerIn: parent
                                    text: optionCard.modelData[1]
                                    font.pixelSize: AppTheme.textStyle("bodyMedium").pixelSize
                                    color: optionCard.foreground
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
