import QtQuick

// Keeps a growing list scrolled to its end while `enable` is on; a user scroll toward the start
// reports `scrollAway`.
Item {
    id: box
    required property Flickable controller
    property var dataSource: []
    property bool enable: true
    signal scrollAway()

    property var _last: null
    property real _lastContentY: 0

    function _dataSourceChanged(oldList, newList) {
        if (oldList === newList) return false;
        if (!oldList || !newList) return true;
        if (oldList.length !== newList.length) return true;
        return oldList.length > 0 && oldList[oldList.length - 1] !== newList[newList.length - 1];
    }
    function _endY() { return Math.max(controller.originY, controller.originY + controller.contentHeight - controller.height); }
    function _isAtEnd() { return Math.abs(controller.contentY - _endY()) < 1e-10; }
    function _scrollToEnd() {
        if (!controller || !enable || _isAtEnd()) return;
        toEnd.to = _endY();
        toEnd.restart();
    }
    onDataSourceChanged: {
        const changed = _dataSourceChanged(_last, dataSource);
        _last = dataSource ? dataSource.slice() : dataSource;
        if (enable && changed) Qt.callLater(_scrollToEnd);
    }
    onEnableChanged: if (enable) Qt.callLater(_scrollToEnd)
    Component.onCompleted: _last = dataSource ? dataSource.slice() : dataSource

    Connections {
        target: box.controller
        function onContentYChanged() {
            const y = box.controller.contentY;
            if ((box.controller.dragging || box.controller.flicking) && y < box._lastContentY) box.scrollAway();
            box._lastContentY = y;
        }
    }
    NumberAnimation {
        id: toEnd
        target: box.controller
        property: "contentY"
        duration: 300
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.2, 0.0, 0.0, 1.0, 1.0, 1.0]
        onFinished: {
            // The content grew during the animation: jump straight to the new end.
            if (box.enable && box.controller && !box._isAtEnd()) box.controller.contentY = box._endY();
        }
    }
}
