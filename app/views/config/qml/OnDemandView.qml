import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The excluded Wi-Fi networks: while connected to one of them the app suspends its proxying.
// Each opening starts with an empty selection; a tap selects while anything is selected, else
// edits; a row moves after a long press.
ConfigPage {
    id: view
    objectName: "onDemandView"
    title: AppLocalizations.onDemand
    property OnDemandSettings settings: OnDemandSettings {}
    readonly property var ssids: { settings.revision; return settings.ssids() }
    readonly property bool selecting: settings.selection.length > 0
    property QtObject openDialog: null

    function addOrEdit(edited) {
        openDialog = Dialogs.showCommonDialog(inputDialog, T.Overlay.overlay, {
            title: edited === undefined ? AppLocalizations.addSsid : AppLocalizations.editSsid,
            value: edited === undefined ? "" : edited, maxLength: 32,
            validator: function(t) { return view.settings.validateSsid(t, edited) }
        }, function(result) {
            view.openDialog = null;
            if (result !== undefined) view.settings.addOrUpdate(edited, result);
        });
    }

    ConfigList {
        id: body
        ListHeader {
            id: header
            width: body.width
            title: AppLocalizations.excludeSsids
            subtitle: AppLocalizations.excludeSsidsDesc
            actions: [
                IconAction { objectName: "delete"; visible: view.selecting; iconName: "delete_outline"; tooltip: AppLocalizations.delete; onClicked: view.settings.deleteSelected() },
                DialogTextButton { objectName: "selectAll"; visible: view.selecting; text: AppLocalizations.selectAll; onPressedAction: function() { view.settings.selectAll() } },
                DialogTextButton { objectName: "add"; visible: !view.selecting; text: AppLocalizations.add; onPressedAction: function() { view.addOrEdit(undefined) } }
            ]
        }
        Item {
            width: body.width
            height: 240
            visible: view.ssids.length === 0
            Column {
                anchors.centerIn: parent
                spacing: 12
                AppIcon { anchors.horizontalCenter: parent.horizontalCenter; icon: "wifi_off"; size: 64; color: AppTheme.colors.outline }
                Text {
                    objectName: "ssidsEmpty"
                    text: AppLocalizations.ssidsEmpty
                    color: AppTheme.colors.onSurfaceVariant
                    font.pixelSize: 14
                }
            }
        }
        Column {
            width: body.width - 32
            x: 16
            spacing: 2
            Repeater {
                id: rows
                model: view.ssids
                Rectangle {
                    id: rowBox
                    required property string modelData
                    required property int index
                    objectName: "ssid_" + modelData
                    readonly property bool selected: view.settings.selection.indexOf(modelData) >= 0
                    readonly property bool first: index === 0
                    readonly property bool last: index === rows.count - 1
                    width: parent.width
                    height: Math.max(56, label.implicitHeight + 24)
                    radius: 0
                    color: selected ? AppTheme.colors.secondaryContainer : AppTheme.colors.surfaceContainer
                    // Rounded ends for the group: a clipped rounded rectangle under square middles.
                    Rectangle {
                        anchors.fill: parent
                        radius: 16
                        color: parent.color
                        visible: rowBox.first || rowBox.last
                        Rectangle { visible: !rowBox.last; anchors.bottom: parent.bottom; width: parent.width; height: parent.radius; color: parent.color }
                        Rectangle { visible: !rowBox.first; anchors.top: parent.top; width: parent.width; height: parent.radius; color: parent.color }
                    }
                    // Two lines at most; the whole SSID in a tooltip when it is cut.
                    TooltipText {
                        id: label
                        anchors.left: parent.left
                        anchors.leftMargin: 16
                        anchors.right: check.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: rowBox.modelData
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        wrapMode: Text.WrapAnywhere
                        color: AppTheme.colors.onSurface
                        font.pixelSize: 16
                    }
                    CommonCheckBox {
                        id: check
                        objectName: "check"
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        value: rowBox.selected
                        onChangedAction: function() { view.settings.toggleSelected(rowBox.modelData) }
                    }
                    MouseArea {
                        anchors.fill: parent
                        anchors.rightMargin: check.width + 8
                        property int startIndex: -1
                        drag.target: null
                        onClicked: if (!view.settings.tap(rowBox.modelData)) view.addOrEdit(rowBox.modelData)
                        onPressAndHold: startIndex = rowBox.index
                        onPositionChanged: function(mouse) {
                            if (startIndex < 0) return;
                            var y = mapToItem(rowBox.parent, mouse.x, mouse.y).y;
                            var to = Math.max(0, Math.min(rows.count - 1, Math.floor(y / (rowBox.height + 2))));
                            if (to !== rowBox.index) view.settings.move(rowBox.index, to);
                        }
                        onReleased: startIndex = -1
                    }
                }
            }
        }
    }
    Component { id: inputDialog; InputDialog {} }
}
