import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Widgets
import "qrc:/widgets"

// The wide table: seven columns by weight at least 1160 wide (scrolling sideways when the page
// is narrower), the sorted column's header with a chevron, rows of fixed height built lazily,
// and a block button per row on the connections page.
Flickable {
    id: table
    property var rows: []
    // Or the rows that source's tableRows() returns, read in C++ whenever `sourceRevision` moves.
    property QtObject source: null
    property int sourceRevision: 0
    property int sortColumn: 6
    property bool ascending: false
    property bool blockable: false
    signal headerPressed(int column)
    signal block(string id)
    signal opened(string id)
    readonly property var headers: ["destination", "process", "rule", "currentProxy", "upload", "download", "time"]
    readonly property var weights: [26, 14, 16, 22, 10, 10, 18]
    readonly property real rowHeight: Math.max(48, 20 * AppTheme.textScale + 20)
    readonly property real tableWidth: Math.max(width, 1160)
    readonly property real cellsWidth: tableWidth - (blockable ? 48 : 0)
    readonly property real weightSum: weights.reduce(function(a, b) { return a + b }, 0)
    function widthOf(i) { return cellsWidth * weights[i] / weightSum }
    contentWidth: tableWidth
    contentHeight: height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Row {
        id: header
        objectName: "tableHeader"
        height: table.rowHeight
        Repeater {
            model: table.headers
            Item {
                objectName: "header:" + modelData
                width: table.widthOf(index)
                height: header.height
                MouseArea { anchors.fill: parent; onClicked: table.headerPressed(index) }
                Row {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text { text: AppLocalizations[modelData]; font.pixelSize: 13; font.weight: Font.DemiBold
                           color: table.sortColumn === index ? AppTheme.colors.primary : AppTheme.colors.onSurfaceVariant }
                    AppIcon { objectName: "sortChevron"; visible: table.sortColumn === index; icon: table.ascending ? "expand_less" : "expand_more"
                              size: 14; color: AppTheme.colors.primary; anchors.verticalCenter: parent.verticalCenter }
                }
            }
        }
        Item { visible: table.blockable; width: 48; height: header.height }
    }
    Rectangle { y: header.height - 1; width: table.tableWidth; height: 1; color: AppTheme.colors.outlineVariant }
    ListView {
        id: body
        objectName: "tableBody"
        y: header.height
        width: table.tableWidth
        height: table.height - header.height
        clip: true
        // Keyed by id: a poll inserts, removes and moves rows, so a row under the pointer stays.
        model: KeyedListModel { id: keyed; keyField: "id" }
        property var applied: null
        function apply() {
            if (table.source) {
                keyed.setItemsFrom(table.source, "tableRows");
                return;
            }
            if (table.rows === applied) return;
            applied = table.rows;
            keyed.setItems(table.rows || []);
        }
        Connections {
            target: table
            function onRowsChanged() { body.apply() }
            function onSourceChanged() { body.apply() }
            function onSourceRevisionChanged() { if (table.source) body.apply() }
        }
        Component.onCompleted: apply()
        // No current row: the view would animate its current row's place after every poll that
        // moves rows above it, redrawing the page at full frame rate.
        currentIndex: -1
        highlightFollowsCurrentItem: false
        boundsBehavior: Flickable.StopAtBounds
        delegate: Item {
            id: row
            required property var item
            required property string rowKey
            required property bool animating
            required property bool leaving
            objectName: "tableRow:" + rowKey
            width: body.width
            height: leaving ? 0 : table.rowHeight
            visible: !leaving
            // The table does not animate: rows settle at once.
            function sync() {
                if (leaving || animating) Qt.callLater(keyed.settle, rowKey, leaving);
            }
            onLeavingChanged: sync()
            onAnimatingChanged: sync()
            Component.onCompleted: sync()
            MouseArea { anchors.fill: parent; onClicked: table.opened(row.rowKey) }
            Row {
                anchors.fill: parent
                Repeater {
                    model: row.item.cells
                    Item {
                        width: table.widthOf(index)
                        height: parent.height
                        TooltipText {
                            x: 12
                            width: parent.width - 24
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData
                            horizontalAlignment: index === 4 || index === 5 ? Text.AlignRight : Text.AlignLeft
                            font.pixelSize: 13
                            color: AppTheme.colors.onSurface
                        }
                    }
                }
                TrackerIconButton {
                    objectName: "blockConnection"
                    visible: table.blockable
                    width: 48
                    height: parent.height
                    glyph: "block"
                    iconSize: 18
                    tooltip: AppLocalizations.blockConnection
                    onClicked: table.block(row.rowKey)
                }
            }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 0.5; color: AppTheme.colors.outlineVariant }
        }
    }
}
