import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/views/common"

// One proxy of one group: its name, type or description, delay and selection badge. A tap
// selects it in the group (or pins and unpins it in an automatic group); a tap on the delay, or
// on the bolt while no delay is known, tests it again. The height is the model's item height.
CommonCard {
    id: card
    required property var model
    required property string groupName
    required property var proxy
    property string cardType: "expand"
    readonly property real bodyMedium: AppTheme.textStyle("bodyMedium").lineHeight
    readonly property real bodySmall: AppTheme.textStyle("bodySmall").lineHeight
    readonly property real labelSmall: AppTheme.textStyle("labelSmall").lineHeight
    objectName: "proxyCard:" + groupName + "/" + proxy.name
    type: "plain"
    radius: 20
    padding: 0
    isSelected: proxy.selected
    Accessible.name: proxy.name
    onClicked: model.select(groupName, proxy.name)

    Column {
        x: 12
        y: 8
        width: parent.width - 24
        Row {
            width: parent.width
            spacing: 4
            EmojiText {
                objectName: "proxyName"
                width: parent.width - (badge.visible ? badge.width + 4 : 0)
                height: (card.cardType === "min" ? 1 : 2) * card.bodyMedium
                plainText: card.proxy.name
                wrapMode: Text.Wrap
                maximumLineCount: card.cardType === "min" ? 1 : 2
                elide: Text.ElideRight
                clip: false
                font.pixelSize: AppTheme.textStyle("bodyMedium").pixelSize
                color: AppTheme.colors.onSurface
            }
            Item {
                id: badge
                objectName: "badge:" + card.proxy.badge
                visible: card.proxy.badge !== ""
                width: 22
                height: 22
                Rectangle {
                    anchors.fill: parent
                    radius: 11
                    color: card.proxy.badge === "mutedPin" ? AppTheme.withAlpha(AppTheme.colors.primary, 0.14) : AppTheme.colors.primary
                }
                AppIcon {
                    anchors.centerIn: parent
                    visible: card.proxy.badge === "check"
                    icon: "check"
                    size: 16
                    color: AppTheme.colors.onPrimary
                }
                // A pin: round head over a point.
                Canvas {
                    id: pin
                    anchors.centerIn: parent
                    visible: card.proxy.badge === "pin" || card.proxy.badge === "mutedPin"
                    width: 16
                    height: 16
                    property color tint: card.proxy.badge === "mutedPin" ? AppTheme.colors.primary : AppTheme.colors.onPrimary
                    onTintChanged: requestPaint()
                    onVisibleChanged: requestPaint()
                    onPaint: {
                        var c = getContext("2d");
                        c.reset();
                        c.fillStyle = tint;
                        c.strokeStyle = tint;
                        c.beginPath();
                        c.arc(8, 5.5, 4, 0, Math.PI * 2);
                        c.fill();
                        c.lineWidth = 2;
                        c.beginPath();
                        c.moveTo(8, 8);
                        c.lineTo(8, 15);
                        c.stroke();
                    }
                }
            }
        }
        Item { width: 1; height: 8 }
        // Expand: the description, then the delay; the others one row of type and delay.
        Text {
            visible: card.cardType === "expand"
            width: parent.width
            height: card.bodySmall
            text: card.proxy.desc
            elide: Text.ElideRight
            font.pixelSize: AppTheme.textStyle("bodySmall").pixelSize
            color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.8)
        }
        Item { visible: card.cardType === "expand"; width: 1; height: 6 }
        Item {
            width: parent.width
            height: card.cardType === "expand" ? card.labelSmall : card.bodySmall
            Text {
                visible: card.cardType !== "expand"
                anchors.left: parent.left
                anchors.right: delay.left
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                text: card.proxy.type
                elide: Text.ElideRight
                font.pixelSize: AppTheme.textStyle("bodySmall").pixelSize
                color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.8)
            }
            Item {
                id: delay
                width: Math.max(card.labelSmall, delayText.implicitWidth)
                height: card.labelSmall
                anchors.verticalCenter: parent.verticalCenter
                x: card.cardType === "expand" ? 0 : parent.width - width
                BusyCircle {
                    objectName: "delayPending"
                    visible: card.proxy.pending
                    anchors.centerIn: parent
                    width: card.labelSmall * 0.8
                    height: width
                }
                AppIcon {
                    objectName: "delayBolt"
                    visible: !card.proxy.pending && card.proxy.delay === undefined
                    anchors.left: parent.left
                    icon: "bolt"
                    size: card.labelSmall
                    color: AppTheme.colors.onSurfaceVariant
                    MouseArea { anchors.fill: parent; anchors.margins: -6; onClicked: card.model.delayTestProxy(card.groupName, card.proxy.name) }
                }
                Text {
                    id: delayText
                    objectName: "delay:" + card.groupName + "/" + card.proxy.name
                    visible: !card.proxy.pending && card.proxy.delay !== undefined
                    anchors.verticalCenter: parent.verticalCenter
                    x: card.cardType === "expand" ? 0 : parent.width - width
                    text: card.proxy.delayText
                    font.pixelSize: AppTheme.textStyle("labelSmall").pixelSize
                    font.weight: Font.Medium
                    color: card.proxy.delayColor !== undefined ? card.proxy.delayColor : AppTheme.colors.onSurface
                    MouseArea { anchors.fill: parent; anchors.margins: -6; onClicked: card.model.delayTestProxy(card.groupName, card.proxy.name) }
                }
            }
        }
    }
}
