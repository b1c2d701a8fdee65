import QtQuick
import QtTest
import "qrc:/widgets/sheets"

Item {
    id: root
    width: 400
    height: 400

    ListHeader {
        id: plain
        width: 400
        title: "Network"
        actions: [Rectangle { width: 60; height: 40 }]
    }
    ListHeader {
        id: withSubtitle
        y: 100
        width: 400
        title: "Network"
        subtitle: "Ports and interfaces the core listens on"
        actions: [Rectangle { width: 60; height: 10 }]
    }
    ListHeader { id: bare; y: 200; width: 400; title: "General" }

    TestCase {
        name: "ListHeader"
        when: windowShown

        function test_actionAlignment() {
            var box = plain.actionRow.parent;
            var titleRow = plain.children[0];
            // Without a subtitle the texts centre against the taller actions.
            compare(titleRow.y - plain.topPadding, (box.height - titleRow.implicitHeight) / 2);
            compare(box.x + box.width, 400 - plain.rightPadding);
            compare(titleRow.width, box.x - plain.leftPadding - 12);

            var subBox = withSubtitle.actionRow.parent;
            compare(subBox.y, withSubtitle.topPadding);
            compare(withSubtitle.children[0].y, withSubtitle.topPadding);

            var bareBox = bare.actionRow.parent;
            compare(bareBox.width, 8);
            compare(bare.children[0].width, bareBox.x - bare.leftPadding);
        }
    }
}
