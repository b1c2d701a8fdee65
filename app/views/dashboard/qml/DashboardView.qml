import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Dashboard
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/theme/scopes.js" as Scopes

// The dashboard: cards of the core's state and the controls needed most. Narrow bodies get one
// column in the user's order (reordered in edit mode by dragging a card's handle); wider ones a
// grid of two or four columns whose rows the model lays out.
CommonScaffold {
    id: view
    objectName: "dashboardView"
    property DashboardModel model: DashboardModel {}
    property bool editing: false
    readonly property var lay: model.layout(body.width, body.height, AppTheme.textScale)
    readonly property bool oneColumn: lay.columns === 1
    // No cards before the body first has its size: the layouts passed through while the window is
    // laid out (a grid at the window's width before the rail takes its share) would each be built.
    // Kept once set, so that the window's teardown changes nothing.
    property bool sized: false
    // Nor while the window is hidden: it is set to its stored size before it is shown.
    Binding on sized {
        when: body.width > 0 && body.height > 0 && view.Window.window !== null && view.Window.window.visible
        value: true
        restoreMode: Binding.RestoreNone
    }
    // Before the first frame only the cards on the body's first screen are built, the rest once it
    // has been drawn; a built card stays built.
    property bool allCards: false
    Connections {
        target: view.Window.window
        enabled: !view.allCards
        function onFrameSwapped() { view.allCards = true }
    }
    // Where the grid's row `i` starts in its column.
    function rowTop(i) {
        var top = 0;
        for (var r = 0; r < i && r < lay.rows.length; ++r) top += lay.rows[r].height + lay.gap;
        return top;
    }
    title: editing && oneColumn ? AppLocalizations.editDashboard : AppLocalizations.dashboard
    backgroundColor: AppTheme.surfaceLevel("page", AppTheme.revision)
    scrollTarget: oneColumn ? (editing ? editList : column) : grid
    actions: [
        CoreStatusButton { model: view.model },
        DashboardIconButton {
            objectName: "editToggle"
            implicitWidth: 44
            implicitHeight: 44
            visible: view.lay.editToggle
            glyph: view.editing ? "check" : "edit"
            tooltip: view.editing ? AppLocalizations.done : AppLocalizations.editDashboard
            onClicked: view.editing = !view.editing
        }
    ]

    readonly property var slotCards: ["currentOutbound", "networkSpeed", "outboundMode", "networkTakeover", "intranetIp",
                                      "profiles", "serviceStatus", "proxyGroups", "connectionStats", "whitelist"]
    function componentOf(card) {
        switch (card) {
        case "currentOutbound": return outboundCard;
        case "networkSpeed": return networkSpeedCard;
        case "outboundMode": return modeCard;
        case "outboundModeBar": return modeBar;
        case "networkTakeover": return takeoverCard;
        case "takeoverSystemProxy": return systemProxyTile;
        case "takeoverTun": return tunTile;
        case "intranetIp": return intranetCard;
        case "profiles": return profilesCard;
        case "serviceStatus": return serviceCard;
        case "proxyGroups": return groupsCard;
        case "proxyGroupsSummary": return groupsSummary;
        case "connectionStats": return statsCard;
        case "connectionsTable": return tableCard;
        case "whitelist": return whitelistCard;
        case "speedUpload": return uploadCard;
        case "speedDownload": return downloadCard;
        case "memoryInfo": return memoryCard;
        }
        return null;
    }
    Component { id: outboundCard; CurrentOutboundCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: networkSpeedCard; NetworkSpeedCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: modeCard; OutboundModeCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: modeBar; OutboundModeCard { bar: true; model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: takeoverCard; NetworkTakeoverCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: systemProxyTile; NetworkTakeoverCard { tile: "systemProxy"; model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: tunTile; NetworkTakeoverCard { tile: "tun"; model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: intranetCard; IntranetIpCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: profilesCard; ProfilesCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: serviceCard; ServiceStatusCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: groupsCard; ProxyGroupsCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: groupsSummary; ProxyGroupsCard { summary: true; model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: statsCard; ConnectionsTableCard { compact: true; model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: tableCard; ConnectionsTableCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: whitelistCard; WhitelistCard { model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: uploadCard; SpeedCard { direction: "upload"; model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: downloadCard; SpeedCard { direction: "download"; model: view.model; density: view.lay.density; textScale: view.lay.scale } }
    Component { id: memoryCard; MemoryInfo { model: view.model; density: view.lay.density; textScale: view.lay.scale } }

    // One card of the layout (its component hands it the model, density and scale); `fill`
    // stretches it to the loader's height (grid rows), else the loader takes the card's height.
    component CardSlot: Loader {
        id: slot
        property string card: ""
        property bool fill: false
        property bool onFirstScreen: true
        property bool wanted: false
        Binding on wanted { when: view.allCards || slot.onFirstScreen; value: true; restoreMode: Binding.RestoreNone }
        active: wanted
        sourceComponent: view.componentOf(card)
        onLoaded: {
            item.width = Qt.binding(function() { return slot.width });
            if (slot.fill) item.height = Qt.binding(function() { return slot.height });
        }
        height: fill ? undefined : (item ? item.implicitHeight : 0)
    }

    Item {
        id: body
        anchors.fill: parent

        // One column, in the user's order.
        Flickable {
            id: column
            objectName: "dashboardColumn"
            visible: view.oneColumn && !view.editing
            anchors.fill: parent
            contentWidth: width
            contentHeight: cards.height + 4 + 16 + Scopes.bottomInsetOf(view)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: cards
                x: view.lay.padding.start
                y: 4
                width: column.width - view.lay.padding.start - view.lay.padding.end
                spacing: 8
                Repeater {
                    id: cardList
                    model: view.sized && view.oneColumn && !view.editing ? view.model.order : []
                    // Each card is built before the next is asked for, so where each starts is
                    // known before the column has placed anything.
                    CardSlot {
                        objectName: "slot:" + view.slotCards[modelData]
                        width: cards.width
                        card: view.slotCards[modelData]
                        readonly property Item previous: index > 0 ? cardList.itemAt(index - 1) : null
                        readonly property real startY: previous ? previous.endY : cards.y
                        readonly property real endY: startY + height + cards.spacing
                        onFirstScreen: (index === 0 || previous !== null) && startY < column.height
                    }
                }
            }
        }

        // Edit mode: the cards are inert; a card's handle drags it to its new place.
        Flickable {
            id: editList
            objectName: "dashboardEditList"
            visible: view.oneColumn && view.editing
            anchors.fill: parent
            contentWidth: width
            contentHeight: editColumn.height + 32
            clip: true
            interactive: !dragging
            property bool dragging: false
            Column {
                id: editColumn
                x: 16
                y: 16
                width: editList.width - 32
                spacing: 8
                Repeater {
                    id: editRepeater
                    model: view.sized && view.oneColumn && view.editing ? view.model.order : []
                    Item {
                        id: entry
                        objectName: "editEntry:" + view.slotCards[modelData]
                        width: editColumn.width
                        height: inner.height
                        z: handle.drag.active ? 10 : 0
                        Item {
                            id: inner
                            width: parent.width
                            height: editSlot.height
                            CardSlot { id: editSlot; width: parent.width - 40; card: view.slotCards[modelData]; enabled: false }
                            AppIcon {
                                icon: "drag_handle"
                                size: 24
                                color: AppTheme.colors.onSurfaceVariant
                                anchors.right: parent.right
                                anchors.rightMargin: 4
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            MouseArea {
                                id: handle
                                objectName: "dragHandle"
                                width: 40
                                height: parent.height
                                anchors.right: parent.right
                                drag.target: inner
                                drag.axis: Drag.YAxis
                                property real pressY: 0
                                onPressed: function(mouse) {
                                    editList.dragging = true;
                                    pressY = mapToItem(editColumn, mouse.x, mouse.y).y;
                                }
                                onReleased: function(mouse) {
                                    editList.dragging = false;
                                    // Where the pointer took the card's centre (the drag starts
                                    // past a threshold, so the card lags the pointer).
                                    var centre = entry.y + inner.height / 2 + mapToItem(editColumn, mouse.x, mouse.y).y - pressY;
                                    // Its index in the resulting list: the cards whose centre stays above it.
                                    var to = 0;
                                    for (var i = 0; i < editRepeater.count; ++i) {
                                        var other = editRepeater.itemAt(i);
                                        if (i !== index && other.y + other.height / 2 < centre) ++to;
                                    }
                                    inner.y = 0;
                                    view.model.drop(index, to);
                                }
                            }
                        }
                    }
                }
            }
        }

        // The grid.
        Flickable {
            id: grid
            objectName: "dashboardGrid"
            visible: !view.oneColumn
            anchors.fill: parent
            contentWidth: width
            contentHeight: rows.height + view.lay.padding.top + view.lay.padding.bottom
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: rows
                x: view.lay.padding.start
                y: view.lay.padding.top
                spacing: view.lay.gap
                // Counted models: every new size gives new rows, and a row or cell that is still
                // there keeps its card (one whose card changed loads that one alone).
                Repeater {
                    model: !view.sized || view.oneColumn ? 0 : view.lay.rows.length
                    Row {
                        id: gridRow
                        readonly property var row: view.lay.rows[index] || ({ height: 0, cells: [] })
                        readonly property bool onFirstScreen: rows.y + view.rowTop(index) < grid.height
                        spacing: view.lay.gap
                        height: row.height
                        Repeater {
                            model: gridRow.row.cells.length
                            CardSlot {
                                readonly property var cell: gridRow.row.cells[index] || ({ card: "", width: 0 })
                                objectName: "cell:" + cell.card
                                card: cell.card
                                fill: true
                                width: cell.width
                                height: gridRow.row.height
                                onFirstScreen: gridRow.onFirstScreen
                            }
                        }
                    }
                }
            }
        }
    }
}
