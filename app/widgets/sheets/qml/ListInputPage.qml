import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Sheets
import "qrc:/widgets/theme"
import "dialogs.js" as Dialogs

// Edits an ordered list of texts: add (several at once, split at commas), edit, multi-select,
// delete, reorder by holding a row and dragging it, reset. Leaving with back hands the list to the
// route (`popRequested`); back with a selection only clears it. The page never stores anything.
CommonPopScope {
    id: page
    property string title: ""
    property var items: []
    property int maxLength: -1
    property var titleOf: function(text) { return text }
    // The list as it is now; every change makes a new array.
    property var current: []
    property var selection: ({})
    property int selectionCount: 0
    readonly property bool isSelecting: selectionCount > 0
    readonly property bool differs: !sameList(current, _origin)
    readonly property alias listView: list
    property var _origin: []
    property QtObject openDialog: null

    anchors.fill: parent
    Component.onCompleted: {
        _origin = items.slice();
        setCurrent(items.slice());
    }
    popCallback: function() {
        if (page.isSelecting) page.setSelection({});
        else if (page.route) page.route.popRequested(page.current.slice());
        return false;
    }

    function sameList(a, b) {
        if (a.length !== b.length) return false;
        for (var i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
        return true;
    }
    function setCurrent(list) {
        current = list;
        rows.clear();
        for (var i = 0; i < list.length; ++i) rows.append({ text: list[i] });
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
        for (var i = 0; i < current.length; ++i) s[current[i]] = true;
        setSelection(s);
    }
    function deleteSelected() {
        var keep = current.filter(function(t) { return !page.selection[t] });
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
    function tipFor(verdict, label) {
        if (verdict === "empty") return AppLocalizations.emptyTip(label);
        if (verdict === "tooLong") return AppLocalizations.maxLengthTip(label, page.maxLength);
        if (verdict === "exists") return AppLocalizations.existsTip(label);
        return null;
    }
    function addOrEdit(edited) {
        var editing = edited !== undefined;
        var label = AppLocalizations.value;
        var validator = editing
            ? function(t) { return page.tipFor(ListInputRules.checkEdited(t, edited, page.current), label) }
            : function(t) { return page.tipFor(ListInputRules.checkAdded(t, page.current, page.maxLength), label) };
        openDialog = Dialogs.showCommonDialog(addDialog, T.Overlay.overlay, {
            title: editing ? AppLocalizations.edit : AppLocalizations.add,
            valueField: { label: label, value: editing ? edited : "", validator: validator },
            valueMaxLength: editing ? page.maxLength : -1,
            valueTip: editing ? "" : AppLocalizations.multipleValuesTip
        }, function(result) {
            page.openDialog = null;
            if (result === undefined || !page.visible) return;
            var list = page.current.slice();
            if (editing) {
                var i = list.indexOf(edited);
                if (i >= 0) list[i] = result;
            } else {
                list = list.concat(ListInputRules.splitValues(result));
            }
            page.setCurrent(list);
        });
    }
    function reset() {
        openDialog = Dialogs.showCommonDialog(messageDialog, T.Overlay.overlay,
                                              { message: AppLocalizations.resetPageChangesTip }, function(ok) {
            page.openDialog = null;
            if (ok === true && page.visible) page.setCurrent(page._origin.slice());
        });
    }

    Component { id: addDialog; AddDialog {} }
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
                onPressedAction: function() { page.addOrEdit(undefined) }
            }
        ]

        Item {
            anchors.fill: parent
            Text {
                objectName: "noData"
                visible: page.current.length === 0
                anchors.centerIn: parent
                text: AppLocalizations.noData
                color: AppTheme.colors.onSurfaceVariant
                font.pixelSize: 16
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
                    required property string text
                    readonly property string position: rows.count === 1 ? "startAndEnd"
                        : index + 1 === rows.count ? "end" : index > 0 ? "middle" : "start"
                    width: list.width
                    height: 56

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
                            if (page.isSelecting) page.select(slot.text);
                            else page.addOrEdit(slot.text);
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
                            Superellipse {
                                width: card.width
                                height: card.height - 2
                                readonly property bool first: slot.position === "start" || slot.position === "startAndEnd"
                                readonly property bool last: slot.position === "end" || slot.position === "startAndEnd"
                                topLeftRadius: first ? 16 : 4
                                topRightRadius: first ? 16 : 4
                                bottomLeftRadius: last ? 16 : 4
                                bottomRightRadius: last ? 16 : 4
                                color: page.selection[slot.text] ? AppTheme.colors.secondaryContainer
                                                                  : AppTheme.colors.surfaceContainer
                                Text {
                                    x: 16
                                    width: parent.width - 72
                                    anchors.verticalCenter: parent.verticalCenter
                                    elide: Text.ElideRight
                                    text: page.titleOf(slot.text)
                                    color: AppTheme.colors.onSurface
                                    font.pixelSize: 16
                                }
                                T.CheckBox {
                                    objectName: "check"
                                    anchors.right: parent.right
                                    anchors.rightMargin: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    implicitWidth: 24
                                    implicitHeight: 24
                                    checked: page.selection[slot.text] === true
                                    onToggled: page.select(slot.text)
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
