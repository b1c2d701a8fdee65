import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The list style: every group one under the other, a header each, the unfolded ones (the
// profile's unfold set) with their proxies in rows of `columns` cards. The header of the group
// under the top stays pinned there. Folding first brings the header into view.
Item {
    id: root
    required property var model
    property real bottomInset: 0
    objectName: "proxiesListView"
    readonly property var groups: { model.revision; return model.groups() }
    readonly property int columns: model.columns(width)
    readonly property var offsets: { model.revision; model.textHeights; return model.groupOffsets(columns) }
    readonly property real headerBlock: model.listHeaderHeight + 8
    readonly property real maxExtent: Math.max(0, list.contentHeight - list.height)

    function offsetOf(name) {
        if (maxExtent <= 0) return 0;
        for (var i = 0; i < groups.length; ++i) if (groups[i].name === name) return offsets[i] || 0;
        return 0;
    }
    function jump(target) { list.contentY = list.originY + Math.max(0, Math.min(target, maxExtent)) }
    function fold(name) {
        var t = model.headerScrollTarget(offsetOf(name), list.contentY - list.originY, Math.max(list.height - 16, 0), 0, maxExtent);
        if (t !== undefined && t !== null) jump(t);
        model.toggleFold(name);
    }
    function scrollToGroupSelected(name) {
        var target = offsetOf(name) + 8 + model.scrollToSelectedOffset(columns, name);
        anim.to = list.originY + Math.max(0, Math.min(target, maxExtent));
        anim.restart();
    }
    NumberAnimation { id: anim; target: list; property: "contentY"; duration: AppTheme.motionDuration(300); easing.type: Easing.InOutQuad }

    Column {
        objectName: "nullStatus"
        anchors.centerIn: parent
        visible: root.groups.length === 0
        spacing: 12
        AppIcon { anchors.horizontalCenter: parent.horizontalCenter; icon: "hub_rounded"; size: 64; color: AppTheme.colors.outline }
        Text { objectName: "nullTip"; anchors.horizontalCenter: parent.horizontalCenter
               text: AppLocalizations.nullTip(AppLocalizations.proxies); color: AppTheme.colors.onSurfaceVariant; font.pixelSize: 16 }
    }
    ListView {
        id: list
        objectName: "proxiesList"
        anchors.fill: parent
        anchors.topMargin: 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: root.groups.length
        footer: Item { width: 1; height: 16 + root.bottomInset }
        delegate: Column {
            id: section
            required property int index
            readonly property var group: root.groups[index]
            width: list.width
            Item {
                width: parent.width
                height: root.headerBlock
                ListHeader {
                    x: 16
                    width: parent.width - 32
                    height: root.model.listHeaderHeight
                    model: root.model
                    group: section.group
                    iconStyle: root.model.iconStyle
                    onFold: root.fold(section.group.name)
                    onScrollToSelected: root.scrollToGroupSelected(section.group.name)
                }
            }
            Repeater {
                model: section.group.unfolded ? Math.ceil(section.group.count / root.columns) : 0
                delegate: Item {
                    id: row
                    required property int index
                    readonly property var proxies: { root.model.revision; return root.model.proxies(section.group.name) }
                    width: section.width
                    height: root.model.itemHeight + 8
                    Repeater {
                        model: root.columns
                        delegate: Loader {
                            required property int index
                            readonly property int k: row.index * root.columns + index
                            active: k < row.proxies.length
                            x: 16 + index * ((section.width - 32 - 8 * (root.columns - 1)) / root.columns + 8)
                            width: (section.width - 32 - 8 * (root.columns - 1)) / root.columns
                            height: root.model.itemHeight
                            sourceComponent: ProxyCard {
                                model: root.model
                                groupName: section.group.name
                                proxy: row.proxies[k]
                                cardType: root.model.cardType
                            }
                        }
                    }
                }
            }
        }
    }
    // The header of the group under the top, pinned while its section scrolls.
    Rectangle {
        id: pinned
        readonly property int index: {
            var pos = list.contentY - list.originY;
            var at = -1;
            for (var i = 0; i < root.offsets.length; ++i) if (root.offsets[i] <= pos) at = i;
            return root.maxExtent > 0 && pos > 0 ? at : -1;
        }
        visible: index >= 0 && index < root.groups.length
        y: 16
        width: parent.width
        height: root.headerBlock
        color: AppTheme.colors.surface
        ListHeader {
            objectName: "pinnedHeader"
            x: 16
            width: parent.width - 32
            height: root.model.listHeaderHeight
            visible: pinned.visible
            model: root.model
            group: pinned.visible ? root.groups[pinned.index] : ({ name: "", type: "", selected: "", unfolded: false, testing: false })
            iconStyle: root.model.iconStyle
            onFold: root.fold(group.name)
            onScrollToSelected: root.scrollToGroupSelected(group.name)
        }
    }
    CommonScrollBar { flickable: list; anchors.right: parent.right; anchors.top: list.top; anchors.bottom: parent.bottom }
}
