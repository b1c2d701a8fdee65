import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/common"

// The external providers of the running configuration: a "Proxies" and a "Rules" section (one
// left out when it has none), each provider with its update time and count; its menu syncs an
// HTTP provider from its source, loads it from a file, or shows its usage. "Update" updates every
// provider.
CommonScaffold {
    id: view
    required property var model
    objectName: "providersView"
    title: AppLocalizations.providers
    readonly property var list: { model.revision; return model.providers() }
    function ofType(type) {
        var out = [];
        for (var i = 0; i < list.length; ++i) if (list[i].type === type) out.push(list[i]);
        return out;
    }
    actions: [
        ViewIconButton {
            objectName: "updateProviders"
            iconName: "sync"
            tooltip: AppLocalizations.update
            onClicked: view.model.updateAllProviders()
        }
    ]
    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 16
        clip: true
        Column {
            id: column
            width: parent.width
            Repeater {
                model: [{ type: "Proxy", title: AppLocalizations.proxies }, { type: "Rule", title: AppLocalizations.rules }]
                delegate: Column {
                    id: section
                    required property var modelData
                    readonly property var items: view.ofType(modelData.type)
                    visible: items.length > 0
                    objectName: "providerSection:" + modelData.type
                    width: column.width
                    Text { x: 16; topPadding: 16; bottomPadding: 8; text: section.modelData.title
                           font.pixelSize: AppTheme.textStyle("titleSmall").pixelSize; color: AppTheme.colors.primary }
                    Repeater {
                        model: section.items
                        delegate: ItemPositionProvider {
                            id: entry
                            required property var modelData
                            required property int index
                            x: 16
                            width: section.width - 32
                            height: item.height
                            position: section.items.length === 1 ? "startAndEnd" : index === 0 ? "start"
                                    : index === section.items.length - 1 ? "end" : "middle"
                            DecorationListItem {
                                id: item
                                objectName: "provider:" + entry.modelData.name
                                width: parent.width
                                title: entry.modelData.name
                                // The update time and count chips, as one line.
                                subtitle: entry.modelData.chips.join("  ·  ")
                                trailing: Component {
                                    Item {
                                        width: 48
                                        height: 48
                                        BusyCircle { visible: entry.modelData.updating; anchors.fill: parent; anchors.margins: 12; lineWidth: 3 }
                                        CommonPopupBox {
                                            visible: !entry.modelData.updating
                                            anchors.centerIn: parent
                                            target: Component {
                                                ViewIconButton {
                                                    property var toggleMenu: null
                                                    objectName: "providerMore:" + entry.modelData.name
                                                    iconName: "more_vert"
                                                    tooltip: AppLocalizations.more
                                                    onClicked: toggleMenu()
                                                }
                                            }
                                            items: {
                                                var l = [{ label: AppLocalizations.upload,
                                                           onPressed: function() { view.model.sideLoadProvider(entry.modelData.name) } }];
                                                if (entry.modelData.sync)
                                                    l.push({ label: AppLocalizations.sync,
                                                             onPressed: function() { view.model.updateProvider(entry.modelData.name) } });
                                                if (entry.modelData.hasSubscription)
                                                    l.push({ label: AppLocalizations.subscriptionInfo,
                                                             onPressed: function() { view.model.showSubscriptionInfo(entry.modelData.name) } });
                                                return l;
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
}
