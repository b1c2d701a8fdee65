import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/views/common"

// The order sheet: a working copy of the profiles taken when it opens; a row is dragged after a
// press and hold; Save stores the order, any other close drops it.
ProfileSheet {
    id: sheet
    objectName: "sortSheet"
    property ProfilesModel model: null
    // The working copy: [{id, label}].
    property var rows: model ? model.orderRows() : []
    title: AppLocalizations.profilesSort
    actions: [
        ViewIconButton {
            objectName: "saveOrder"
            iconName: "check"
            tooltip: AppLocalizations.save
            onClicked: {
                var ids = sheet.rows.map(function(r) { return r.id });
                sheet.closeRequested();
                sheet.model.saveOrder(ids);
            }
        }
    ]
    // A drop of the row at `from` at `to`, counted without the moved row.
    function drop(from, to) {
        var ids = rows.map(function(r) { return r.id });
        var next = model.moved(ids, from, to);
        var byId = {};
        rows.forEach(function(r) { byId[r.id] = r });
        rows = next.map(function(id) { return byId[id] });
    }

    ListView {
        id: list
        objectName: "sortList"
        anchors.fill: parent
        anchors.margins: 16
        spacing: 2
        clip: true
        interactive: !dragArea.held
        model: sheet.rows
        delegate: Rectangle {
            id: row
            required property var modelData
            required property int index
            objectName: "sortRow_" + modelData.id
            width: ListView.view.width
            height: 56
            readonly property bool first: index === 0
            readonly property bool last: index === sheet.rows.length - 1
            radius: 12
            color: dragArea.held && dragArea.from === index ? AppTheme.colors.secondaryContainer : AppTheme.colors.surfaceContainer
            z: dragArea.held && dragArea.from === index ? 2 : 1
            transform: Translate { y: dragArea.held && dragArea.from === row.index ? dragArea.offset : 0 }
            Text {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: handle.left
                anchors.verticalCenter: parent.verticalCenter
                text: row.modelData.label
                color: AppTheme.colors.onSurface
                font.pixelSize: 15
                elide: Text.ElideRight
            }
            Text {
                id: handle
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2261"
                color: AppTheme.colors.onSurfaceVariant
                font.pixelSize: 22
            }
        }
        MouseArea {
            id: dragArea
            objectName: "sortDragArea"
            anchors.fill: parent
            property bool held: false
            property int from: -1
            property real startY: 0
            property real offset: 0
            pressAndHoldInterval: 400
            onPressAndHold: function(mouse) {
                from = list.indexAt(mouse.x, mouse.y + list.contentY);
                if (from < 0) return;
                startY = mouse.y;
                offset = 0;
                held = true;
            }
            onPositionChanged: function(mouse) { if (held) offset = mouse.y - startY }
            onReleased: function(mouse) {
                if (!held) return;
                held = false;
                var step = 58;
                var to = Math.max(0, Math.min(sheet.rows.length - 1, from + Math.round(offset / step)));
                offset = 0;
                if (to !== from) sheet.drop(from, to);
            }
            onCanceled: { held = false; offset = 0 }
        }
    }
}
