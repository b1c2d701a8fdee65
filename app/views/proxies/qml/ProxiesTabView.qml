import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The tab style: the group tabs, a gap of 12, and one page per group below, swiped sideways or
// chosen by tab; the shown page is the profile's current group. Without groups, the empty state.
Item {
    id: root
    required property var model
    property real bottomInset: 0
    objectName: "proxiesTabView"
    readonly property var groups: { model.revision; return model.groups() }
    readonly property int columns: model.columns(width)
    readonly property var currentGroup: model.currentIndex < groups.length ? groups[model.currentIndex] : null

    function currentPage() { return pages.currentItem }
    function scrollToGroupSelected() { var p = currentPage(); if (p) p.scrollToSelected() }

    Column {
        objectName: "nullStatus"
        anchors.centerIn: parent
        visible: root.groups.length === 0
        spacing: 12
        AppIcon { anchors.horizontalCenter: parent.horizontalCenter; icon: "hub_rounded"; size: 64; color: AppTheme.colors.outline }
        Text { objectName: "nullTip"; anchors.horizontalCenter: parent.horizontalCenter
               text: AppLocalizations.nullTip(AppLocalizations.proxies); color: AppTheme.colors.onSurfaceVariant; font.pixelSize: 16 }
    }
    GroupTabs {
        id: tabs
        visible: root.groups.length > 0
        anchors.left: parent.left
        anchors.right: parent.right
        height: 44
        model: root.model
        names: root.model.groupNames
        currentIndex: root.model.currentIndex
        onSelected: function(index) { root.model.showGroup(index) }
    }
    ListView {
        id: pages
        objectName: "groupPages"
        visible: root.groups.length > 0
        anchors.top: tabs.bottom
        anchors.topMargin: 12
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        orientation: ListView.Horizontal
        snapMode: ListView.SnapOneItem
        highlightRangeMode: ListView.StrictlyEnforceRange
        highlightMoveDuration: AppTheme.motionDuration(300)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        model: root.groups.length
        currentIndex: root.model.currentIndex
        // A swipe that settles on another page shows that group.
        onCurrentIndexChanged: if (moving && currentIndex !== root.model.currentIndex) root.model.showGroup(currentIndex)
        onMovementEnded: if (currentIndex !== root.model.currentIndex) root.model.showGroup(currentIndex)
        delegate: Item {
            id: slot
            required property int index
            width: pages.width
            height: pages.height
            function scrollToSelected() { if (groupPage.item) groupPage.item.scrollToSelected() }
            Loader {
                id: groupPage
                anchors.fill: parent
                active: slot.index < root.groups.length
                sourceComponent: ProxyGroupView {
                    model: root.model
                    group: root.groups[slot.index]
                    columns: root.columns
                    bottomInset: root.bottomInset
                }
            }
        }
    }
}
