import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.Sheets as S
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs
import "qrc:/widgets/sheets/sheets.js" as Sheets
import "qrc:/widgets/theme/scopes.js" as Scopes

Rectangle {
    id: root
    color: AppTheme.colors.surface
    property string lastResult: "—"

    S.SettingsSource { id: settings; Component.onCompleted: open(settingsFile) }
    Component { id: inputDialog; InputDialog {} }
    Component { id: addDialog; AddDialog {} }
    Component { id: listPage; PageRoute { ListInputPage { title: "Bypass domains"; items: ["localhost", "*.lan"]; maxLength: 64 } } }
    Component { id: mapPage; PageRoute { MapInputPage { title: "Hosts"; map: [["router.lan", "192.168.1.1"]] } } }

    QtObject { id: chosenColour; property color value: S.Hct.toColor(0, 0, 60) }
    Component { id: sheetContent; AdaptiveSheetScaffold { title: "Connection"; Column { width: 320; padding: 16; spacing: 8
        Text { text: "A sheet that follows the window"; color: AppTheme.colors.onSurface }
        SubscriptionInfoDetailView { width: 288; info: S.SubscriptionUsage.fromHeader("upload=1610612736; download=0; total=107374182400; expire=1767225600") } } } }
    Component { id: pagedOne; AdaptiveSheetScaffold { title: "Overrides"; Column { width: 320; padding: 16
        DialogTextButton { id: nextButton; text: "Next page"; onPressedAction: function() { Scopes.find(nextButton, "PagedSheet").push(pagedTwo) } } } } }
    Component { id: pagedTwo; AdaptiveSheetScaffold { title: "Rule"; Item { width: 320; height: 200 } } }
    Component { id: pagedContent; PagedSheet { firstPage: pagedOne } }
    Component { id: paletteSheet; AdaptiveSheetScaffold { title: "Palette"; Palette { width: 300; controller: chosenColour } } }

    function show(result) { lastResult = result === undefined ? "nothing" : JSON.stringify(result) }
    function openPage(component) {
        var route = component.createObject(pageHost);
        route.anchors.fill = pageHost;
        route.popRequested.connect(function(result) { root.show(result); route.destroy() });
    }

    SheetHost {
        id: sheetHost
        anchors.fill: parent
        mobile: narrowSwitch.value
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
        Column {
            width: 400
            spacing: 12
            Row {
                spacing: 8
                AppSwitch { id: narrowSwitch; anchors.verticalCenter: parent.verticalCenter; onChangedAction: function(v) { value = v } }
                Text { text: "Narrow layout"; color: AppTheme.colors.onSurface; anchors.verticalCenter: parent.verticalCenter }
            }
            Row {
                spacing: 8
                DialogTextButton { text: "Sheet"; onPressedAction: function() { Sheets.showSheet(sheetHost, sheetContent, {}, root.show) } }
                DialogTextButton { text: "Paged sheet"; onPressedAction: function() { Sheets.showSheet(sheetHost, pagedContent, {}, root.show) } }
                DialogTextButton { text: "Palette"; onPressedAction: function() { Sheets.showSheet(sheetHost, paletteSheet, {}, function() { root.show(String(chosenColour.value)) }) } }
            }
            Row {
                spacing: 16
                ElasticPress {
                    width: 120
                    height: 40
                    Rectangle { anchors.fill: parent; radius: 20; color: AppTheme.colors.primaryContainer
                        Text { anchors.centerIn: parent; text: "Press me"; color: AppTheme.colors.onPrimaryContainer } }
                }
                CommonCircleLoading {}
                CommonCircleLoading { width: 24; height: 24; anchors.verticalCenter: parent.verticalCenter }
                Column {
                    spacing: 6
                    anchors.verticalCenter: parent.verticalCenter
                    SkeletonText { textWidth: 120 }
                    SkeletonPill { pillWidth: 80; pillHeight: 10 }
                }
            }
            SubscriptionInfoView { width: 380; info: S.SubscriptionUsage.fromHeader("upload=1073741824; download=536870912; total=107374182400; expire=1767225600") }
            OpenContainer {
                width: 380
                height: 56
                closedBuilder: Rectangle { radius: 12; color: AppTheme.colors.secondaryContainer
                    Text { anchors.centerIn: parent; text: "Open container: tap to open"; color: AppTheme.colors.onSecondaryContainer } }
                openBuilder: Rectangle { color: AppTheme.colors.surface; property var closeContainer: null
                    DialogTextButton { anchors.centerIn: parent; text: "Close with a value"; onPressedAction: function() { parent.closeContainer("closed") } } }
                onClosed: function(result) { root.show(result) }
            }
            NullStatus { width: 380; height: 330; label: "No profiles"; illustration: "profile" }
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
}
