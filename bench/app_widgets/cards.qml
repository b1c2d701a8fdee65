import QtQuick
import "qrc:/widgets"

// A page of 200 cards with glyph icons, scrolled up and down continuously.
Window {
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
                CommonCard {
                    id: card
                    required property int index
                    width: column.width - 16; x: 8
                    padding: 10
                    isSelected: index % 7 === 0
                    Row {
                        spacing: 8
                        AppIcon { icon: ["settings_rounded", "shield_rounded", "bolt", "hub_rounded"][card.index % 4]; size: 24; fill: card.isSelected ? 1 : 0 }
                        Text { text: "Card " + card.index; color: card.foreground; anchors.verticalCenter: parent.verticalCenter }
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
