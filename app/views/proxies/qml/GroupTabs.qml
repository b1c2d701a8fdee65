import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/common"

// The strip of group tabs above the pages: one pill per group in a row 44 high that scrolls
// sideways, keeps the selected tab centred when it can, fades its trailing 24 pixels while more
// tabs lie beyond, and, once the tabs overflow, shows the "Proxy group" menu listing every group.
// Tab widths are measured once per list of names and style (the model's extents).
Item {
    id: root
    required property var model
    property var names: []
    property int currentIndex: 0
    signal selected(int index)
    objectName: "groupTabs"
    implicitHeight: 44
    readonly property var labelStyle: AppTheme.textStyle("subheadline", true)
    // Scroll positions as the strip's own: 0 at its start padding.
    readonly property real maxExtent: Math.max(0, strip.contentWidth + strip.leftMargin + strip.rightMargin - strip.width)
    readonly property real position: strip.contentX - strip.originX + strip.leftMargin
    // The tabs with both paddings do not fit the whole row (the menu then takes the end padding).
    readonly property bool overflow: strip.contentWidth + 32 > width + 0.5
    readonly property real fade: model.edgeFade(maxExtent, position)
    // Measured as the labels are drawn (the same font on one line), again only when the names or
    // the font change.
    Text { id: fontProbe; visible: false; font.pixelSize: root.labelStyle.pixelSize; font.weight: Font.DemiBold }
    FontMetrics { id: metrics; font: fontProbe.font }
    // The last key and extents; its fields change without notice, so the binding does not loop.
    readonly property var _cache: ({ key: "", extents: null })
    readonly property var extents: measure(names, metrics.font)
    function measure(list, font) {
        var key = JSON.stringify([list, font.family, font.pixelSize, font.weight]);
        if (key === _cache.key && _cache.extents) return _cache.extents;
        var widths = [];
        for (var i = 0; i < list.length; ++i) widths.push(metrics.advanceWidth(list[i]));
        _cache.extents = model.tabExtents(widths, 64, 32);
        _cache.key = key;
        return _cache.extents;
    }
    onNamesChanged: Qt.callLater(reveal, true)
    Component.onCompleted: Qt.callLater(reveal, true)
    onCurrentIndexChanged: reveal(false)
    onOverflowChanged: Qt.callLater(reveal, true)

    function reveal(jump) {
        if (currentIndex < 0 || currentIndex >= extents.widths.length) return;
        var target = model.revealOffset(extents, currentIndex, strip.width, 0, maxExtent);
        if (target === undefined || target === null) return;
        target = target - strip.leftMargin + strip.originX;
        if (jump || AppTheme.animationsDisabled) { slide.stop(); strip.contentX = target; }
        else { slide.to = target; slide.restart(); }
    }
    NumberAnimation { id: slide; target: strip; property: "contentX"; duration: AppTheme.motionDuration(300); easing.type: Easing.OutCubic }

    ListView {
        id: strip
        objectName: "groupTabStrip"
        anchors.left: parent.left
        anchors.right: menu.visible ? menu.left : parent.right
        anchors.rightMargin: menu.visible ? 8 : 0
        height: parent.height
        orientation: ListView.Horizontal
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        leftMargin: 16
        rightMargin: menu.visible ? 0 : 16
        spacing: 8
        model: root.names
        delegate: CommonCard {
            objectName: "groupTab:" + modelData
            width: root.extents.widths[index] !== undefined ? root.extents.widths[index] : 64
            height: 36
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            radius: 18
            padding: 0
            type: "plain"
            isSelected: index === root.currentIndex
            solidSelected: true
            onClicked: root.selected(index)
            Text {
                objectName: "tabLabel"
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: modelData
                elide: Text.ElideNone
                clip: true
                font.pixelSize: root.labelStyle.pixelSize
                font.weight: Font.DemiBold
                color: index === root.currentIndex ? AppTheme.colors.onPrimary : AppTheme.colors.onSurfaceVariant
                Behavior on color { ColorAnimation { duration: AppTheme.motionDuration(300) } }
            }
        }
    }
    // The trailing edge fades while 24 pixels or more are left to scroll.
    Rectangle {
        anchors.right: strip.right
        anchors.top: strip.top
        anchors.bottom: strip.bottom
        width: Math.min(24, strip.width)
        visible: root.fade > 0
        opacity: root.fade
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: AppTheme.withAlpha(AppTheme.colors.surface, 0) }
            GradientStop { position: 1; color: AppTheme.colors.surface }
        }
    }
    CommonPopupBox {
        id: menu
        objectName: "groupMenu"
        visible: root.overflow
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        target: Component {
            ViewIconButton {
                property var toggleMenu: null
                objectName: "groupMenuButton"
                iconName: "expand_more"
                tooltip: AppLocalizations.proxyGroup
                onClicked: toggleMenu()
            }
        }
        items: {
            var list = [];
            for (var i = 0; i < root.names.length; ++i) {
                (function(index, name) {
                    list.push({ label: name, onPressed: function() { root.selected(index) } });
                })(i, root.names[i]);
            }
            return list;
        }
    }
}
