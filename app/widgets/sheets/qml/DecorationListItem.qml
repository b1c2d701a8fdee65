import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets/theme/scopes.js" as Scopes

// A row drawn as a filled card whose outer corners follow its place in a group (the nearest
// ItemPositionProvider): rounded 16 at the top for start and startAndEnd, at the bottom for end and
// startAndEnd; a divider below unless it is an error row, the dragged copy or rounded at the
// bottom. The dragged copy (under ProxyDecoratorProvider) is square and ignores presses.
T.ItemDelegate {
    id: row
    property string title: ""
    property string subtitle: ""
    property Component leading: null
    property Component trailing: null
    property bool isSelected: false
    property bool isError: false
    property var onPressedAction: null
    property real minVerticalPadding: 6
    readonly property Item positionScope: Scopes.find(row, "ItemPositionProvider")
    readonly property string position: positionScope ? positionScope.position : ""
    readonly property bool dragged: Scopes.find(row, "ProxyDecoratorProvider") !== null
    readonly property bool roundTop: !dragged && (position === "start" || position === "startAndEnd")
    readonly property bool roundBottom: !dragged && (position === "end" || position === "startAndEnd")
    readonly property bool showsDivider: !isError && !dragged && !roundBottom

    enabled: !dragged
    leftPadding: 16
    rightPadding: 16
    topPadding: minVerticalPadding
    bottomPadding: minVerticalPadding
    implicitWidth: 320
    implicitHeight: Math.max(54, contentItem.implicitHeight + topPadding + bottomPadding)
    onClicked: if (onPressedAction) onPressedAction()

    contentItem: Item {
        implicitHeight: Math.max(texts.implicitHeight, lead.implicitHeight, trail.implicitHeight)
        Loader { id: lead; anchors.verticalCenter: parent.verticalCenter; sourceComponent: row.leading }
        Column {
            id: texts
            anchors.left: lead.item ? lead.right : parent.left
            anchors.leftMargin: lead.item ? 16 : 0
            anchors.right: trail.item ? trail.left : parent.right
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: row.title
                elide: Text.ElideRight
                color: row.isError ? AppTheme.colors.onErrorContainer : AppTheme.colors.onSurface
                font.pixelSize: 16
            }
            Text {
                visible: row.subtitle.length > 0
                width: parent.width
                text: row.subtitle
                elide: Text.ElideRight
                color: AppTheme.colors.onSurfaceVariant
                font.pixelSize: 14
            }
        }
        Loader { id: trail; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; sourceComponent: row.trailing }
    }
    background: Superellipse {
        objectName: "card"
        topLeftRadius: row.roundTop ? 16 : 0
        topRightRadius: row.roundTop ? 16 : 0
        bottomLeftRadius: row.roundBottom ? 16 : 0
        bottomRightRadius: row.roundBottom ? 16 : 0
        color: row.isError ? AppTheme.colors.errorContainer
             : row.isSelected ? AppTheme.colors.secondaryContainer
             : row.down ? AppTheme.colors.surfaceContainerHighest : AppTheme.colors.surfaceContainer
        Rectangle {
            objectName: "divider"
            visible: row.showsDivider
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            height: 1
            color: AppTheme.colors.outlineVariant
        }
    }
}
