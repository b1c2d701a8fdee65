import QtQuick
import ZelkVarnel.Theme

// The title line above a group of rows, with an optional second line and action buttons: the
// actions sit 12 to the right of the texts (touching when there are none), 4 apart, and end 8
// before the edge; centred against the texts without a subtitle, at their top with one.
Item {
    id: header
    property string title: ""
    property string subtitle: ""
    property list<Item> actions
    property real leftPadding: 16
    property real rightPadding: 16
    property real topPadding: 16
    property real bottomPadding: 8
    readonly property bool hasSubtitle: subtitle.length > 0
    readonly property Item actionRow: actionRow
    readonly property var titleStyle: AppTheme.textStyle("labelLarge")
    readonly property var subtitleStyle: AppTheme.textStyle("bodySmall")
    implicitWidth: 320
    implicitHeight: Math.max(texts.implicitHeight, actionBox.implicitHeight) + topPadding + bottomPadding

    Column {
        id: texts
        x: header.leftPadding
        y: header.topPadding + (header.hasSubtitle ? 0 : Math.max(0, (actionBox.implicitHeight - implicitHeight) / 2))
        width: actionBox.x - x - (header.actions.length > 0 ? 12 : 0)
        Text {
            width: parent.width
            text: header.title
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            color: AppTheme.withAlpha(AppTheme.colors.onSurfaceVariant, 0.8)
            font.pixelSize: header.titleStyle.pixelSize
            font.weight: 600
        }
        Text {
            visible: header.hasSubtitle
            width: parent.width
            text: header.subtitle
            wrapMode: Text.Wrap
            color: AppTheme.colors.outline
            font.pixelSize: header.subtitleStyle.pixelSize
        }
    }
    Item {
        id: actionBox
        implicitWidth: actionRow.implicitWidth + 8
        implicitHeight: actionRow.implicitHeight
        x: header.width - header.rightPadding - implicitWidth
        y: header.topPadding + (header.hasSubtitle ? 0 : Math.max(0, (texts.implicitHeight - implicitHeight) / 2))
        width: implicitWidth
        height: implicitHeight
        Row {
            id: actionRow
            spacing: 4
            children: header.actions
        }
    }
}
