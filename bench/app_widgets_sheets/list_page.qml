import QtQuick
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"

// A 5,000-entry list page, scrolled up and down and a row moved now and then, as a user would.
Window {
    width: 480; height: 900; visible: true
    PageRoute {
        anchors.fill: parent
        ListInputPage {
            id: page
            title: "Values"
            items: { var v = []; for (var i = 0; i < 5000; i++) v.push("value-" + i); return v }
        }
    }
    property int tick: 0
    Timer {
        interval: 16; repeat: true; running: true
        onTriggered: {
            var list = page.listView;
            tick++;
            list.contentY = (Math.sin(tick / 60) * 0.5 + 0.5) * Math.max(0, list.contentHeight - list.height);
            if (tick % 30 === 0) page.move(Math.floor(Math.random() * 4999), Math.floor(Math.random() * 4999));
        }
    }
}
