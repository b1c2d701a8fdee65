import QtQuick
import ZelkVarnel.Theme
import "qrc:/widgets"

// One group's page of the tab style: its proxies as a grid of cards, `columns` wide, rows as high
// as the card type's item height, 8 apart; "Scroll to selected" brings the selected row to 8
// below the top.
Item {
    id: page
    required property var model
    required property var group
    property int columns: 2
    property real bottomInset: 0
    readonly property alias grid: grid
    objectName: "groupPage:" + group.name
    readonly property var proxies: { model.revision; return model.proxies(group.name) }

    function scrollToSelected() {
        var max = Math.max(0, grid.contentHeight + grid.topMargin + grid.bottomMargin - grid.height);
        if (max <= 0) return;
        scroll.to = grid.originY - grid.topMargin + Math.min(model.scrollToSelectedOffset(columns, group.name) + 16, max);
        scroll.restart();
    }
    NumberAnimation { id: scroll; target: grid; property: "contentY"; duration: AppTheme.motionDuration(300); easing.type: Easing.InOutQuad }

    GridView {
        id: grid
        objectName: "proxyGrid"
        anchors.fill: parent
        // Each cell carries its card's 8 of spacing at its end, which makes up the right padding.
        leftMargin: 16
        rightMargin: 8
        topMargin: 16
        bottomMargin: 16 + page.bottomInset
        clip: true
        cellWidth: Math.max(1, Math.floor((width - 24) / page.columns))
        cellHeight: page.model.itemHeight + 8
        // By count: a new list keeps the cards, which rebind to their entries.
        model: page.proxies.length
        boundsBehavior: Flickable.StopAtBounds
        delegate: Item {
            id: cell
            required property int index
            width: grid.cellWidth
            height: grid.cellHeight
            ProxyCard {
                width: parent.width - 8
                height: page.model.itemHeight
                model: page.model
                groupName: page.group.name
                proxy: page.proxies[cell.index] || ({ name: "", type: "", desc: "", badge: "", selected: false, pending: false })
                cardType: page.model.cardType
            }
        }
    }
    CommonScrollBar { flickable: grid; anchors.right: parent.right; anchors.top: parent.top; anchors.bottom: parent.bottom }
}
