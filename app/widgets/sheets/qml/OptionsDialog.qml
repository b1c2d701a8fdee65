import QtQuick

// Picks one of `options` as radio rows; a tap on a row ends with its option, a tap on the radio
// of the current choice ends with nothing. Opens scrolled to the current choice.
CommonDialog {
    id: dialog
    property var options: []
    property var value
    property var textBuilder: function(v) { return String(v) }
    readonly property alias rows: rowsRepeater
    leftPadding: 8
    rightPadding: 8
    topPadding: 16
    bottomPadding: 16

    // Until the user scrolls, the current choice is kept in view as the body takes its size.
    property bool _keepCurrentInView: true
    onOpened: {
        _keepCurrentInView = true;
        showCurrent();
    }
    onBodyHeightChanged: showCurrent()
    Connections {
        target: dialog.contentItem
        function onContentHeightChanged() { dialog.showCurrent() }
        function onMovementStarted() { dialog._keepCurrentInView = false }
    }
    function showCurrent() {
        if (!_keepCurrentInView) return;
        var i = options.indexOf(value);
        var item = i >= 0 ? rowsRepeater.itemAt(i) : null;
        var flick = contentItem;
        if (!item || flick.height <= 0) return;
        var bottom = item.y + item.height;
        if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(bottom - flick.height, flick.contentHeight - flick.height);
        else if (item.y < flick.contentY)
            flick.contentY = item.y;
    }

    Column {
        width: dialog.bodyWidth
        Repeater {
            id: rowsRepeater
            model: dialog.options
            ListItem {
                required property var modelData
                width: dialog.bodyWidth
                kind: "radio"
                title: dialog.textBuilder(modelData)
                value: modelData
                radioGroupValue: dialog.value
                onTapAction: function() { dialog.pop(modelData) }
                onRadioChanged: function(v) { dialog.pop(v) }
            }
        }
    }
}
