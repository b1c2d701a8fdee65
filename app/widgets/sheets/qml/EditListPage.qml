import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Sheets
import "qrc:/widgets/theme"
import "dialogs.js" as Dialogs

// The frame of the list and map editors over an ordered list of entries: multi-select by key,
// delete, reorder by holding a row and dragging it, reset after a confirmation, add and edit
// through `editRequested` (undefined: add). Leaving with back hands `resultOf(current)` to the
// route (`popRequested`); back with a selection only clears it. The page never stores anything.
CommonPopScope {
    id: page
    property string title: ""
    property var keyOf: function(entry) { return entry }
    property var sameEntry: function(a, b) { return a === b }
    property var titleOf: function(entry) { return String(entry) }
    property var subtitleOf: null
    property var resultOf: function(entries) { return entries.slice() }
    // The entries as they are now; every change makes a new array.
    property var current: []
    property var selection: ({})
    property int selectionCount: 0
    readonly property bool isSelecting: selectionCount > 0
    readonly property bool differs: !sameList(current, _origin)
    readonly property alias listView: list
    property var _origin: []
    property QtObject openDialog: null

    signal editRequested(var entry)

    anchors.fill: parent
    popCallback: function() {
        if (page.isSelecting) page.setSelection({});
        else if (page.route) page.route.popRequested(page.resultOf(page.current));
        return false;
    }

    function sameList(a, b) {
        if (a.length !== b.length) return false;
        for (var i = 0; i < a.length; ++i) if (!sameEntry(a[i], b[i])) return false;
        return true;
    }
    // Opens on `entries`: both the list shown and the one Reset returns to.
    function start(entries) {
        _origin = entries.slice();
        setCurrent(entries.slice());
    }
    function setCurrent(list) {
        current = list;
        rows.clear();
        // One append for the whole list: a row at a time costs a model signal each.
        rows.append(list.map(function(e) { return { key: page.keyOf(e) } }));
    }
    function setSelection(s) {
        var n = 0;
        for (var k in s) ++n;
        selection = s;
        selectionCount = n;
    }
    function select(text) {
        var s = Object.assign({}, selection);
        if (s[text]) delete s[text];
        else s[text] = true;
        setSelection(s);
    }
    function selectAll() {
        if (selectionCount === current.length) {
            setSelection({});
            return;
        }
        var s = {};
        for (var i = 0; i < current.length; ++i) s[keyOf(current[i])] = true;
        setSelection(s);
    }
    function deleteSelected() {
        var keep = current.filter(function(e) { return !page.selection[page.keyOf(e)] });
        setSelection({});
        setCurrent(keep);
    }
    function move(from, to) {
        if (from === to || from < 0 || to < 0 || from >= current.length || to >= current.length) return;
        var list = current.slice();
        var item = list.splice(from, 1)[0];
        list.splice(to, 0, item);
        current = list;
        rows.move(from, to, 1);
    }
    function reset() {
        openDialog = Dialogs.showCommonDialog(messageDialog, T.Overlay.overlay,
                                              { message: AppLocalizations.resetPageChangesTip }, function(ok) {
            page.openDialog = null;
            if (ok === true && page.visible) page.setCurrent(page._origin.slice());
        });
    }

    Component { id: messageDialog; MessageDialog {} }
    ListModel { id: rows }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        title: page.title
        actions: [
            ToolbarIconButton {
                objectName: "deleteAction"
                visible: page.isSelecting
                glyph: "close"
                tooltip: AppLocalizations["delete"]
                onClicked: page.deleteSelected()
            },
            DialogTextButton {
                objectName: "selectAllAction"
                visible: page.isSelecting
                text: AppLocalizations.selectAll
                onPressedAction: page.selectAll
            },
            DialogTextButton {
                objectName: "resetAction"
                visible: !page.isSelecting && page.differs
                text: AppLocalizations.reset
                onPressedAction: page.reset
            },
            DialogTextButton {
                objectName: "addAction"
                visible: !page.isSelecting
                text: AppLocalizations.add
                onPressedAction: function() { page.editRequested(undefined) }
            }
        ]

        Item {
            anchors.fill: parent
            NullStatus {
                objectName: "noData"
                visible: page.current.length === 0
                anchors.fill: parent
                label: AppLocalizations.noData
                illustration: "data"
            }
            ListView {
                id: list
                objectName: "rows"
                visible: page.current.length > 0
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                topMargin: 16
                bottomMargin: 80
                clip: true
                model: rows
                reuseItems: true
                delegate: Item {
                    id: slot
                    required property int index
                    required property string key
                    readonly property var entry: page.current[index]
                    readonly property string position: rows.count === 1 ? "startAndEnd"
                        : index + 1 === rows.count ? "end" : index > 0 ? "middle" : "start"
                    width: list.width
                    height: page.subtitleOf ? 72 : 56

                    MouseArea {
                        id: hold
                        objectName: "row"
                        property bool held: false
                        anchors.fill: parent
                        pressAndHoldInterval: 400
                        drag.target: held ? card : undefined
                        drag.axis: Drag.YAxis
                        onPressAndHold: held = true
                        onReleased: held = false
                        onCanceled: held = false
                        onClicked: {
                            if (page.isSelecting) page.select(slot.key);
                            else page.editRequested(slot.entry);
                        }
                    }
                    ItemPositionProvider {
                        id: card
                        property int slotIndex: slot.index
                        // While held, the row under the dragged card's centre is its new place.
                        onYChanged: {
                            if (!hold.held) return;
                            var to = list.indexAt(width / 2, y + height / 2 + list.contentY);
                            if (to >= 0 && to !== slotIndex) page.move(slotIndex, to);
                        }
                        position: slot.position
                        width: slot.width
                        height: slot.height
                        states: State {
                            when: hold.held
                            ParentChange { target: card; parent: list }
                            PropertyChanges { target: card; z: 10 }
                        }
                        CommonProxyDecorator {
                            width: card.width
                            height: card.height
                            dragProgress: hold.held ? 1 : 0
                            RowSurface {
                                width: card.width
                                height: card.height - 2
                                topRadius: slot.index === 0 ? 16 : 4
                                bottomRadius: slot.index + 1 === rows.count ? 16 : 4
                                color: page.selection[slot.key] ? AppTheme.colors.secondaryContainer
                                                                  : AppTheme.colors.surfaceContainer
                                Column {
                                    x: 16
                                    width: parent.width - 72
                                    anchors.verticalCenter: parent.verticalCenter
                                    Text {
                                        width: parent.width
                                        elide: Text.ElideRight
                                        text: slot.entry !== undefined ? page.titleOf(slot.entry) : ""
                                        color: AppTheme.colors.onSurface
                                        font.pixelSize: 16
                                    }
                                    Text {
                                        visible: page.subtitleOf !== null
                                        width: parent.width
                                        elide: Text.ElideRight
                                        text: visible && slot.entry !== undefined ? page.subtitleOf(slot.entry) : ""
                                        color: AppTheme.colors.onSurfaceVariant
                                        font.pixelSize: 14
                                    }
                                }
                                T.CheckBox {
                                    objectName: "check"
                                    anchors.right: parent.right
                                    anchors.rightMargin: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    implicitWidth: 24
                                    implicitHeight: 24
                                    checked: page.selection[slot.key] === true
                                    onToggled: page.select(slot.key)
                                    indicator: Rectangle {
                                        width: 20; height: 20; radius: 10
                                        anchors.centerIn: parent
                                        color: parent.checked ? AppTheme.colors.primary : "transparent"
                                        border.width: parent.checked ? 0 : 2
                                        border.color: AppTheme.colors.onSurfaceVariant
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
