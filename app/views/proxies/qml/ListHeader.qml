import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/views/common"

// A group's header in the list style: icon by the icon style, name and selected proxy, and its
// actions: unfolded, scroll to selected and delay test; folded, the group's type; always the
// expand button. A tap on the card folds or unfolds the group.
CommonCard {
    id: header
    required property var model
    required property var group
    property string iconStyle: "standard"
    signal fold()
    signal scrollToSelected()
    objectName: "listHeader:" + group.name
    type: "filled"
    radius: 16
    padding: 0
    onClicked: fold()
    readonly property real rowHeight: height - 24

    Item {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        Rectangle {
            id: icon
            visible: header.iconStyle !== "none"
            width: visible ? header.rowHeight : 0
            height: header.rowHeight
            radius: 16
            color: header.iconStyle === "standard" ? AppTheme.colors.secondaryContainer : "transparent"
            Text {
                anchors.centerIn: parent
                text: header.group.name.length > 0 ? header.group.name.charAt(0) : "P"
                font.pixelSize: header.rowHeight * 0.45
                font.weight: Font.DemiBold
                color: AppTheme.colors.onSecondaryContainer
            }
        }
        Column {
            anchors.left: icon.right
            anchors.leftMargin: icon.visible ? 12 : 0
            anchors.right: actions.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text { width: parent.width; text: header.group.name; elide: Text.ElideRight
                   font.pixelSize: AppTheme.textStyle("titleMedium").pixelSize; color: AppTheme.colors.onSurface }
            Text { objectName: "selectedProxyName"; width: parent.width; visible: header.group.selected !== ""
                   text: header.group.selected; elide: Text.ElideRight
                   font.pixelSize: AppTheme.textStyle("labelSmall").pixelSize; color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.8) }
        }
        Row {
            id: actions
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            ViewIconButton { visible: header.group.unfolded; objectName: "scrollToSelected"; iconName: "adjust"; iconSize: 19
                             tooltip: AppLocalizations.scrollToSelected; onClicked: header.scrollToSelected() }
            ViewIconButton { visible: header.group.unfolded; objectName: "groupDelayTest"; iconName: "bolt"; iconSize: 20
                             enabled: !header.group.testing
                             tooltip: AppLocalizations.delayTest; onClicked: header.model.delayTestGroup(header.group.name) }
            Text { visible: !header.group.unfolded; anchors.verticalCenter: parent.verticalCenter; text: header.group.type
                   font.pixelSize: AppTheme.textStyle("labelMedium").pixelSize; color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.8) }
            Item { width: 6; height: 1 }
            ViewIconButton { objectName: "foldButton"; iconName: header.group.unfolded ? "expand_less" : "expand_more"; iconSize: 24
                             tooltip: header.group.unfolded ? AppLocalizations.showLess : AppLocalizations.showMore
                             onClicked: header.fold() }
        }
    }
}
