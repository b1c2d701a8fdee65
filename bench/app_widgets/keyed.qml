import QtQuick
import "qrc:/widgets"

// 2,000 rows replaced by a snapshot ten times a second: a few rows leave, arrive and move.
Window {
    width: 600; height: 900; visible: true
    property var rows: []
    property int next: 0
    Component.onCompleted: { for (let i = 0; i < 2000; ++i) rows.push({ "id": "r" + next++ }); list.items = rows.slice(); }
    Timer {
        interval: 100; repeat: true; running: true
        onTriggered: {
            const r = rows.slice();
            for (let k = 0; k < 20; ++k) r.splice(Math.floor(Math.random() * r.length), 1);
            for (let k = 0; k < 20; ++k) r.splice(Math.floor(Math.random() * r.length), 0, { "id": "r" + next++ });
            const m = r.splice(Math.floor(Math.random() * r.length), 1)[0];
            r.unshift(m);
            rows = r;
            list.items = r;
        }
    }
    KeyedAnimatedList {
        id: list
        anchors.fill: parent
        // The row's key as its text, as the stock list's delegates show it.
        itemDelegate: Component { Rectangle { height: 28; color: "#f0f0f5"; Text { x: 8; anchors.verticalCenter: parent.verticalCenter; text: rowKey } } }
    }
}
