import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Connection
import "qrc:/widgets"
import "qrc:/widgets/theme"

// The frame of the connections and requests pages: search and keyword chips into the list's
// state, the null status, the narrow list below 900 and the sortable table from 900, and the
// detail view of a tapped row. The list, its query and keywords live in the model, so switching
// between list and table keeps them.
Item {
    id: page
    property string kind: "connections"
    property string title: ""
    property string detailTitle: ""
    property list<Item> actions
    property Item floatingActionButton: null
    readonly property alias model: vm
    readonly property alias scaffold: scaffold
    readonly property bool wide: width >= 900
    property var detailId: null
    // The activity page's switcher places a page by its implicit size.
    implicitWidth: parent ? parent.width : 0
    implicitHeight: parent ? parent.height : 0

    TrackerListModel { id: vm; kind: page.kind; active: page.visible }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        title: page.title
        searchState: ({ onSearch: function(text) { vm.search(text) }, autoAddSearch: true })
        onKeywordsUpdated: function(keywords) { vm.updateKeywords(keywords) }
        actions: page.actions
        floatingActionButton: page.floatingActionButton

        Item {
            anchors.fill: parent
            Column {
                objectName: "nullStatus"
                anchors.centerIn: parent
                visible: vm.count === 0
                spacing: 12
                AppIcon { anchors.horizontalCenter: parent.horizontalCenter; icon: page.kind === "connections" ? "lan_rounded" : "insights_rounded"
                          size: 64; color: AppTheme.colors.outline }
                Text { objectName: "nullTip"; anchors.horizontalCenter: parent.horizontalCenter
                       text: AppLocalizations.nullTip(page.title); color: AppTheme.colors.onSurfaceVariant; font.pixelSize: 16 }
            }
            KeyedAnimatedList {
                id: list
                objectName: "trackerList"
                anchors.fill: parent
                anchors.bottomMargin: scaffold.bodyBottomInset
                visible: !page.wide && vm.count > 0
                clip: true
                // Requests: newest on top.
                verticalLayoutDirection: page.kind === "requests" ? ListView.BottomToTop : ListView.TopToBottom
                // Read in C++ from the model: the ring as script values at each update was most of
                // the page's time.
                source: page.wide ? null : vm
                sourceRevision: vm.revision
                itemDelegate: TrackerInfoItem {
                    width: list.width
                    info: item
                    blockable: page.kind === "connections"
                    onKeyword: function(k) { scaffold.addKeyword(k) }
                    onBlock: vm.blockConnection(item.id)
                    onOpened: page.detailId = item.id
                }
            }
            TrackerInfoTable {
                id: table
                objectName: "trackerTable"
                anchors.fill: parent
                visible: page.wide && vm.count > 0
                source: page.wide ? vm : null
                sourceRevision: vm.tableRevision
                sortColumn: vm.sortColumn
                ascending: vm.sortAscending
                blockable: page.kind === "connections"
                onHeaderPressed: function(c) { vm.pressHeader(c) }
                onBlock: function(id) { vm.blockConnection(id) }
                onOpened: function(id) { page.detailId = id }
            }
            TrackerInfoDetailView {
                objectName: "detailView"
                visible: page.detailId !== null
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.right: parent.right
                width: page.wide ? Math.min(420, parent.width / 2) : parent.width
                title: page.detailTitle
                detail: { vm.revision; return page.detailId !== null ? vm.detail(page.detailId) : ({}) }
                onCopy: function(v) { vm.copy(v) }
                onClosed: page.detailId = null
            }
        }
    }
}
