import QtQuick
import QtQuick.Controls

// The same feed into Qt's stock ListView with Material item delegates, the model replaced whole.
ApplicationWindow {
    width: 600; height: 900; visible: true
    property var rows: []
    property int next: 0
    Component.onCompleted: { for (let i = 0; i < 2000; ++i) rows.push({ "id": "r" + next++ }); view.model = rows.slice(); }
    Timer {
        interval: 100; repeat: true; running: true
        onTriggered: {
            const r = rows.slice();
            for (let k = 0; k < 20; ++k) r.splice(Math.floor(Math.random() * r.length), 1);
            for (let k = 0; k < 20; ++k) r.splice(Math.floor(Math.random() * r.length), 0, { "id": "r" + next++ });
            const m = r.splice(Math.floor(Math.random() * r.length), 1)[0];
            r.unshift(m);
            rows = r;
            view.model = r;
        }
    }
    ListView {
        id: view
        anchors.fill: parent
        delegate: ItemDelegate { width: ListView.view.width; height: 28; text: modelData.id }
    }
}
