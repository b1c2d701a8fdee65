import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/common"

// One profile's card: its label, a subscription's usage, the age of its last update, and the
// menu (a spinner in its place while the profile updates). A tap makes the profile current.
CommonCard {
    id: card
    required property var profile
    // [{label, iconData, onPressed, danger, children}] of the card's menu.
    property var menuEntries: []
    signal tapped()
    signal menuOpened()
    objectName: "profileCard_" + profile.id
    isSelected: profile.selected
    padding: 14
    rightPadding: 8
    implicitHeight: column.implicitHeight + topPadding + bottomPadding
    onClicked: tapped()

    Column {
        id: column
        width: card.width - card.leftPadding - card.rightPadding
        spacing: 6
        Item {
            width: parent.width
            height: 40
            Text {
                objectName: "profileLabel"
                anchors.left: parent.left
                anchors.right: trailing.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: card.profile.label
                elide: Text.ElideRight
                maximumLineCount: 1
                color: card.foreground
                font.pixelSize: 16
                font.weight: Font.Medium
            }
            Item {
                id: trailing
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                BusyCircle {
                    objectName: "updatingSpinner"
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    lineWidth: 3
                    visible: card.profile.updating
                }
                CommonPopupBox {
                    id: popup
                    anchors.centerIn: parent
                    visible: !card.profile.updating
                    items: card.menuEntries
                    target: Component {
                        ViewIconButton {
                            objectName: "moreButton"
                            property var toggleMenu: null
                            iconName: "more_vert"
                            tooltip: AppLocalizations.more
                            onClicked: { card.menuOpened(); if (toggleMenu) toggleMenu() }
                        }
                    }
                }
            }
        }
        Column {
            objectName: "usageLine"
            visible: card.profile.usage !== undefined && card.profile.usage !== null
            width: parent.width - 6
            spacing: 4
            Text {
                width: parent.width
                text: visible ? card.profile.usage.used + " / " + card.profile.usage.total : ""
                color: card.foreground
                font.pixelSize: 13
                elide: Text.ElideRight
            }
            Rectangle {
                width: parent.width
                height: 6
                radius: 3
                color: AppTheme.withAlpha(card.foreground, 0.12)
                Rectangle {
                    width: parent.width * (parent.parent.visible ? card.profile.usage.fraction : 0)
                    height: parent.height
                    radius: 3
                    color: AppTheme.colors.primary
                }
            }
            Text {
                width: parent.width
                text: parent.visible ? AppLocalizations.expireTime + ": " + card.profile.usage.expire : ""
                color: AppTheme.withAlpha(card.foreground, 0.7)
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
        Text {
            objectName: "updateTime"
            width: parent.width
            text: card.profile.updateText
            color: AppTheme.withAlpha(card.foreground, 0.6)
            font.pixelSize: 12
            elide: Text.ElideRight
        }
    }
}
