import QtQuick
import QtQuick.Layouts
import ZelkVarnel.Theme
import "qrc:/widgets"

// A card's header: the icon, the title with its badges, and a trailing part (actions, chevron)
// that takes at most half of what is left after the gap, shrunk to fit that.
Item {
    id: header
    property string icon: ""
    property string title: ""
    property bool mobile: true
    property real textScale: 1
    property bool chevron: false
    property alias badges: badgeRow.data
    property alias actions: actionRow.data
    readonly property bool capped: actionRow.children.length > 0 || chevron
    readonly property color muted: AppTheme.colors.onSurfaceVariant
    implicitHeight: (mobile ? 26 : 24) * textScale
    width: parent ? parent.width : 0
    Layout.fillWidth: true

    AppIcon { id: glyph; icon: header.icon; size: 18; color: header.muted; anchors.verticalCenter: parent.verticalCenter }
    Row {
        id: titleRow
        anchors.left: glyph.right
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        width: header.width - glyph.width - 8 - (header.capped ? trailing.width + 8 : 0)
        spacing: 8
        Text {
            id: titleText
            objectName: "cardTitle"
            text: header.title
            width: Math.min(implicitWidth, titleRow.width - badgeRow.width - (badgeRow.width > 0 ? 8 : 0))
            elide: Text.ElideRight
            font.pixelSize: header.mobile ? 15 : 13
            font.weight: Font.DemiBold
            color: header.mobile ? AppTheme.colors.onSurface : header.muted
            anchors.verticalCenter: parent.verticalCenter
        }
        Row { id: badgeRow; spacing: 6; anchors.verticalCenter: parent.verticalCenter }
    }
    Item {
        id: trailing
        visible: header.capped
        readonly property real natural: trailRow.implicitWidth
        readonly property real limit: Math.max(0, header.width - 8) * 0.5
        width: Math.min(natural, limit)
        height: header.height
        anchors.right: parent.right
        Row {
            id: trailRow
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            scale: trailing.natural > trailing.limit && trailing.natural > 0 ? trailing.limit / trailing.natural : 1
            transformOrigin: Item.Right
            Row { id: actionRow; spacing: 4; anchors.verticalCenter: parent.verticalCenter }
            AppIcon { visible: header.chevron; icon: "chevron_right"; size: 18; color: header.muted; anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
