import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/common"

// A page of the nested sheet editing one name list of the edited record through `names` (a
// MemberNamesModel): the include-all switch, the names with their labels, marks and remove
// buttons (a removed row slides out, the list changes once after the staged delay), press and
// hold to drag, and "Add" to the add picker (`addPage`).
Item {
    id: page
    objectName: "nameListEditor"
    property var sheet: null
    property var names: null
    property Component addPage: null
    property string includeAllTitle: ""
    readonly property string title: AppLocalizations.editProxy
    property list<Item> actions: [
        TextPill {
            objectName: "addNameButton"
            text: AppLocalizations.add
            onClicked: if (page.sheet && page.addPage) page.sheet.push(page.addPage, { names: page.names })
        }
    ]
    function leaving() { if (names) names.leave() }
    function positionOf(i, n) { return n === 1 ? "startAndEnd" : i === n - 1 ? "end" : i === 0 ? "start" : "middle" }
    Component.onDestruction: leaving()

    ListView {
        id: list
        objectName: "nameList"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        clip: true
        interactive: dragged < 0
        property int dragged: -1
        readonly property real rowHeight: 56
        model: page.names ? page.names.rows : []
        header: Column {
            width: list.width
            bottomPadding: 12
            OverwriteFormRow {
                objectName: "includeAllRow"
                width: parent.width
                position: "startAndEnd"
                title: page.includeAllTitle
                onPressed: page.names.toggleIncludeAll()
                trailing: Component {
                    AppSwitch {
                        value: page.names ? page.names.includeAll : false
                        onChangedAction: function() { page.names.toggleIncludeAll() }
                    }
                }
            }
        }
        delegate: Superellipse {
            id: row
            required property var modelData
            required property int index
            readonly property string position: page.positionOf(index, list.count)
            objectName: "name_" + modelData.name
            width: ListView.view.width
            height: list.rowHeight
            z: list.dragged === index ? 2 : 1
            topLeftRadius: position === "start" || position === "startAndEnd" ? 16 : 0
            topRightRadius: position === "start" || position === "startAndEnd" ? 16 : 0
            bottomLeftRadius: position === "end" || position === "startAndEnd" ? 16 : 0
            bottomRightRadius: position === "end" || position === "startAndEnd" ? 16 : 0
            color: AppTheme.surfaceLevel("card", AppTheme.revision)
            borderWidth: modelData.valid ? (list.dragged === index ? 1 : 0) : 1
            borderColor: modelData.valid ? AppTheme.colors.primary : AppTheme.colors.error
            // A row staged for removal slides out to the right; its end re-arms the delay.
            opacity: modelData.dismissed ? 0 : 1
            Behavior on opacity {
                NumberAnimation {
                    duration: AppTheme.motionDuration(400)
                    onRunningChanged: if (!running && row.modelData.dismissed && page.names) page.names.dismissEnded()
                }
            }
            ViewIconButton {
                id: removeButton
                objectName: "removeName"
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                iconSize: 18
                tooltip: AppLocalizations.remove
                onClicked: page.names.remove(row.modelData.name)
            }
            Column {
                anchors.left: removeButton.right
                anchors.leftMargin: 8
                anchors.right: marks.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    width: parent.width
                    text: row.modelData.name
                    elide: Text.ElideRight
                    font.pixelSize: 16
                    color: AppTheme.colors.onSurface
                }
                Text {
                    visible: text.length > 0
                    width: parent.width
                    text: row.modelData.label
                    elide: Text.ElideRight
                    font.pixelSize: 13
                    color: AppTheme.colors.onSurfaceVariant
                }
            }
            Row {
                id: marks
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                InfoMessageButton {
                    visible: !row.modelData.valid
                    message: row.modelData.tip
                }
                AppIcon {
                    objectName: "dragHandle"
                    anchors.verticalCenter: parent.verticalCenter
                    icon: "sort"
                    size: 20
                    color: AppTheme.colors.onSurfaceVariant
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -8
                        property real startY: 0
                        onPressAndHold: function(mouse) { startY = mouse.y; list.dragged = row.index }
                        onPositionChanged: function(mouse) { if (list.dragged === row.index) row.y += mouse.y - startY }
                        onReleased: {
                            if (list.dragged !== row.index) return;
                            var to = Math.max(0, Math.min(list.count - 1, Math.round((row.y - list.headerItem.height) / list.rowHeight)));
                            var from = row.index;
                            list.dragged = -1;
                            page.names.move(from, to);
                        }
                    }
                }
            }
        }
    }
}
