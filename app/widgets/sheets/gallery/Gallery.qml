import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.Sheets as S
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

Rectangle {
    id: root
    color: AppTheme.colors.surface
    property string lastResult: "—"

    S.SettingsSource { id: settings; Component.onCompleted: open(settingsFile) }
    Component { id: inputDialog; InputDialog {} }
    Component { id: addDialog; AddDialog {} }
    Component { id: listPage; PageRoute { ListInputPage { title: "Bypass domains"; items: ["localhost", "*.lan"]; maxLength: 64 } } }
    Component { id: mapPage; PageRoute { MapInputPage { title: "Hosts"; map: [["router.lan", "192.168.1.1"]] } } }

    function show(result) { lastResult = result === undefined ? "nothing" : JSON.stringify(result) }
    function openPage(component) {
        var route = component.createObject(pageHost);
        route.anchors.fill = pageHost;
        route.popRequested.connect(function(result) { root.show(result); route.destroy() });
    }

    Row {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 24
        Column {
            width: 380
            spacing: 12
            Text { text: "Result: " + root.lastResult; color: AppTheme.colors.onSurface; width: parent.width; elide: Text.ElideRight }
            Row {
                spacing: 8
                DialogTextButton { text: "Input dialog"; onPressedAction: function() {
                    Dialogs.showCommonDialog(inputDialog, T.Overlay.overlay, { title: "Mixed port", value: "7890", resetValue: "7891" }, root.show) } }
                DialogTextButton { text: "Add dialog"; onPressedAction: function() {
                    Dialogs.showCommonDialog(addDialog, T.Overlay.overlay, { title: "Add", keyField: { label: "Key", value: "" } }, root.show) } }
            }
            Row {
                spacing: 8
                DialogTextButton { text: "List page"; onPressedAction: function() { root.openPage(listPage) } }
                DialogTextButton { text: "Map page"; onPressedAction: function() { root.openPage(mapPage) } }
                CommonPopupBox {
                    target: Component {
                        DialogTextButton { property var toggleMenu: null; text: "Menu"; onPressedAction: function() { toggleMenu() } }
                    }
                    items: [{ label: "Edit", onPressed: function() { root.show("edit") } },
                            { label: "More", children: [{ label: "Copy", onPressed: function() { root.show("copy") } }] },
                            { label: "Delete", danger: true, onPressed: function() { root.show("delete") } }]
                }
            }
            ConfigToggleItem { width: parent.width; source: settings; key: "allowLan"; titleOf: function() { return "Allow LAN" } }
            ConfigTextItem { width: parent.width; source: settings; key: "interfaceName"; titleOf: function() { return "Interface" }
                             normalize: function(t) { return t.replace(/^[\s:]+|[\s:]+$/g, "") } }
            ConfigOptionsItem { width: parent.width; source: settings; key: "logLevel"; defaultValue: "info"
                                options: ["debug", "info", "warning", "error", "silent"]; titleOf: function() { return "Log level" } }
            ListHeader { width: parent.width; title: "Group"; subtitle: "Rows round their outer corners" }
            Column {
                width: parent.width
                ItemPositionProvider { position: "start"; DecorationListItem { width: 380; title: "First" } }
                ItemPositionProvider { position: "middle"; DecorationListItem { width: 380; title: "Middle" } }
                ItemPositionProvider { position: "end"; DecorationListItem { width: 380; title: "Last"; subtitle: "rounded below" } }
            }
            Row {
                spacing: 16
                S.Grid {
                    width: 88
                    crossAxisCount: 2
                    S.GridItem { mainAxisCellCount: 2; Rectangle { color: AppTheme.colors.primary } }
                    S.GridItem { mainAxisCellCount: 1; Rectangle { color: AppTheme.colors.secondary } }
                    S.GridItem { mainAxisCellCount: 1; Rectangle { color: AppTheme.colors.tertiary } }
                }
                CommonScaffoldFabExtendedProvider {
                    id: fabScope
                    FloatingActionButtonExtendedBuilder {
                        builder: Component {
                            CommonFloatingActionButton {
                                label: "Fold label"
                                iconComponent: Component { Text { text: "+"; font.pixelSize: 24; color: AppTheme.colors.onPrimaryContainer } }
                                onPressedAction: function() { fabScope.extended = !fabScope.extended }
                            }
                        }
                    }
                }
            }
        }
        Item {
            id: pageHost
            width: 420
            height: parent.height
            clip: true
            Text { anchors.centerIn: parent; text: "Pages open here"; color: AppTheme.colors.onSurfaceVariant }
        }
    }
}
