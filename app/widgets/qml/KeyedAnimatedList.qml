import QtQuick
import ZelkVarnel.Widgets

// A list of rows replaced by snapshots: new rows grow and fade in, vanished ones shrink out where
// they stood, moved ones slide to their new place. Rows keep their identity by `keyField`.
ListView {
    id: list
    // The current snapshot; a new list object is diffed, the same one again does nothing.
    property var items: []
    // Or the list that source's invokable `sourceMethod` returns, read in C++ whenever
    // `sourceRevision` moves (a long list passed as `items` becomes script values at each update).
    property QtObject source: null
    property string sourceMethod: "items"
    property int sourceRevision: 0
    property string keyField: "id"
    property int duration: 300
    // Builds a row's content; it sees `item`, `rowKey` and `isLast`.
    property Component itemDelegate
    property Component separator

    readonly property KeyedListModel keyedModel: KeyedListModel { keyField: list.keyField; duration: list.duration }
    model: keyedModel
    reuseItems: false
    // No current row: the view would animate its current row's place after every snapshot that
    // moves rows above it, redrawing the window at full frame rate long after the rows settled.
    currentIndex: -1
    highlightFollowsCurrentItem: false
    property var _applied: null
    function _apply() {
        if (source) {
            keyedModel.setItemsFrom(source, sourceMethod);
            return;
        }
        if (items === _applied) return;  // the same list object again: nothing to diff
        _applied = items;
        keyedModel.setItems(items || []);
    }
    onItemsChanged: _apply()
    onSourceChanged: _apply()
    onSourceRevisionChanged: if (source) _apply()
    Component.onCompleted: _apply()

    move: Transition {
        NumberAnimation { property: "y"; duration: list.duration; easing.type: Easing.Bezier; easing.bezierCurve: [0.05, 0.7, 0.1, 1.0, 1.0, 1.0] }
    }
    moveDisplaced: Transition {
        NumberAnimation { property: "y"; duration: list.duration; easing.type: Easing.Bezier; easing.bezierCurve: [0.05, 0.7, 0.1, 1.0, 1.0, 1.0] }
    }

    delegate: Item {
        id: row
        required property var item
        required property string rowKey
        required property bool animating
        required property bool leaving
        required property bool isLast
        // The grow and shrink factor of the row's height and opacity.
        // Set once at creation: a returning row grows back from wherever it is.
        property real factor: 1
        width: ListView.view ? ListView.view.width : 0
        height: column.implicitHeight * factor
        opacity: factor
        clip: factor < 1

        function sync() {
            if (!leaving && !animating) {
                // Settled by the model (its grow outlived any delegate): show it whole.
                grow.stop();
                factor = 1;
            } else if (leaving) {
                grow.stop();
                shrink.from = factor;
                shrink.restart();
            } else if (animating) {
                shrink.stop();
                grow.from = factor;
                grow.restart();
            }
        }
        onLeavingChanged: sync()
        onAnimatingChanged: sync()
        Component.onCompleted: {
            factor = animating && !leaving ? 0 : 1;
            sync();
        }

        NumberAnimation {
            id: grow
            target: row; property: "factor"; to: 1; duration: list.duration
            easing.type: Easing.Bezier; easing.bezierCurve: [0.05, 0.7, 0.1, 1.0, 1.0, 1.0]
            onFinished: list.keyedModel.settle(row.rowKey, false)
        }
        NumberAnimation {
            id: shrink
            target: row; property: "factor"; to: 0; duration: list.duration
            easing.type: Easing.Bezier; easing.bezierCurve: [0.3, 0.0, 0.8, 0.15, 1.0, 1.0]
            onFinished: list.keyedModel.settle(row.rowKey, true)
        }

        Column {
            id: column
            width: parent.width
            Loader {
                width: parent.width
                sourceComponent: list.itemDelegate
                property var item: row.item
                property string rowKey: row.rowKey
            }
            Loader {
                width: parent.width
                active: !row.isLast && list.separator !== null
                sourceComponent: list.separator
            }
        }
    }
}
