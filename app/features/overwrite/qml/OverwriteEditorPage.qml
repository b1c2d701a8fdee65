import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/views/common"
import "qrc:/widgets/theme/scopes.js" as Scopes

// A list page of a custom override list: a title bar with Add (or, with rows selected, Delete and
// Select all), the rows from `delegate` (each given modelData, index, position) at a fixed height,
// press and hold to drag (`moved(from, to)`), and the empty text.
Item {
    id: page
    property string title: ""
    property var rows: []
    property string emptyText: ""
    property real rowHeight: 56
    property bool multiSelect: false
    property bool selecting: false
    property Component delegate: null
    readonly property alias list: list
    signal addRequested()
    signal deleteRequested()
    signal selectAllRequested()
    signal closeRequested()
    signal moved(int from, int to)
    function positionOf(i, n) { return n === 1 ? "startAndEnd" : i === n - 1 ? "end" : i === 0 ? "start" : "middle" }

    Rectangle { anchors.fill: parent; color: AppTheme.surfaceLevel("page", AppTheme.revision) }
    MouseArea { anchors.fill: parent }
    Item {
        id: bar
        width: parent.width
        height: 56
        ViewIconButton {
            id: close
            objectName: "listClose"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            iconName: "close"
            tooltip: AppLocalizations.close
            onClicked: page.closeRequested()
        }
        Text {
            anchors.left: close.right
            anchors.leftMargin: 8
            anchors.right: buttons.left
            anchors.verticalCenter: parent.verticalCenter
            elide: Text.ElideRight
            text: page.title
            font.pixelSize: AppTheme.textStyle("titleLarge").pixelSize
            color: AppTheme.colors.onSurface
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            ViewIconButton {
                objectName: "deleteButton"
                visible: page.multiSelect && page.selecting
                iconName: "delete_outline"
                tooltip: AppLocalizations["delete"]
                onClicked: page.deleteRequested()
            }
            TextPill {
                objectName: "selectAllButton"
                visible: page.multiSelect && page.selecting
                filled: true
                text: AppLocalizations.selectAll
                onClicked: page.selectAllRequested()
            }
            TextPill {
                objectName: "addButton"
                visible: !(page.multiSelect && page.selecting)
                text: AppLocalizations.add
                onClicked: page.addRequested()
            }
        }
    }
    Text {
        objectName: "emptyText"
        visible: page.rows.length === 0
        anchors.centerIn: parent
        text: page.emptyText
        font.pixelSize: 16
        color: AppTheme.colors.onSurfaceVariant
    }
    ListView {
        id: list
        objectName: "editorList"
        anchors.fill: parent
        anchors.topMargin: bar.height
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 16 + Scopes.bottomInsetOf(page)
        clip: true
        interactive: dragged < 0
        property int dragged: -1
        model: page.rows
        delegate: Item {
            id: slot
            required property var modelData
            required property int index
            width: ListView.view.width
            height: page.rowHeight
            z: list.dragged === index ? 2 : 1
            Loader {
                id: rowLoader
                anchors.fill: parent
                sourceComponent: page.delegate
                // The row declares modelData, index and position.
                onLoaded: {
                    item.modelData = Qt.binding(function() { return slot.modelData });
                    item.index = Qt.binding(function() { return slot.index });
                    item.position = Qt.binding(function() { return page.positionOf(slot.index, list.count) });
                }
            }
            // Press and hold on the row's left half drags it (the right half keeps the row's own
            // buttons); the drop is counted without the moved row.
            MouseArea {
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: parent.width / 2
                property real startY: 0
                property bool dragging: false
                onClicked: if (rowLoader.item && rowLoader.item.tapped) rowLoader.item.tapped()
                onPressAndHold: function(mouse) { startY = mouse.y; dragging = true; list.dragged = slot.index }
                onPositionChanged: function(mouse) { if (dragging) slot.y += mouse.y - startY }
                onReleased: {
                    if (!dragging) return;
                    dragging = false;
                    var to = Math.max(0, Math.min(list.count - 1, Math.round(slot.y / page.rowHeight)));
                    var from = slot.index;
                    list.dragged = -1;
                    if (from !== to) page.moved(from, to);
                    else slot.y = from * page.rowHeight;
                }
            }
        }
    }
}
