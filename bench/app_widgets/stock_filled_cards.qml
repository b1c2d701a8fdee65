import QtQuick
import QtQuick.Controls

// Qt's stock Material buttons, all filled as the kit's cards are (the stock page leaves six in seven
// flat, and a software rasteriser spends most of its time filling), the same page and scrolling.
ApplicationWindow {
    width: 600; height: 900; visible: true
    Flickable {
        id: page
        anchors.fill: parent
        contentHeight: column.height
        Column {
            id: column
            width: parent.width
            spacing: 6
            Repeater {
                model: 200
                Button {
                    required property int index
                    width: column.width - 16; x: 8
                    flat: false
                    highlighted: index % 7 === 0
                    contentItem: Row {
                        spacing: 8
                        Text { text: ["settings", "shield", "bolt", "hub"][index % 4]; font.family: "Material Icons"; font.pixelSize: 24 }
                        Text { text: "Card " + index; anchors.verticalCenter: parent.verticalCenter }
                    }
                }
            }
        }
        SequentialAnimation on contentY {
            loops: Animation.Infinite
            NumberAnimation { from: 0; to: Math.max(0, page.contentHeight - page.height); duration: 4000 }
            NumberAnimation { to: 0; duration: 4000 }
        }
    }
}
