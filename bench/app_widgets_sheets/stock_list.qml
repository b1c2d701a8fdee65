import QtQuick
import QtQuick.Controls

// The same 5,000 rows in Qt's stock ListView with Material delegates, scrolled and moved alike.
ApplicationWindow {
    width: 480; height: 900; visible: true
    ListModel { id: rows }
    property int tick: 0
    Component.onCompleted: { for (var i = 0; i < 5000; i++) rows.append({ "text": "value-" + i }) }
    ListView {
        id: view
        anchors.fill: parent
        model: rows
        delegate: ItemDelegate { width: ListView.view.width; height: 56; text: model.text }
    }
    Timer {
        interval: 16; repeat: true; running: true
        onTriggered: {
            tick++;
            view.contentY = (Math.sin(tick / 60) * 0.5 + 0.5) * Math.max(0, view.contentHeight - view.height);
            if (tick % 30 === 0) rows.move(Math.floor(Math.random() * 4999), Math.floor(Math.random() * 4999), 1);
        }
    }
}
