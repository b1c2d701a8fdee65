import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// One entry's last result: service tag, title and status pill, the summary line, the allow-list
// usage and the listed addresses (the current exit marked).
Rectangle {
    id: root
    required property var card
    readonly property color tone: AppTheme.toneColor(root.card.tone, AppTheme.revision)
    implicitHeight: column.implicitHeight + 28
    radius: 20
    color: AppTheme.glass.tile
    border.width: 1
    border.color: AppTheme.withAlpha(tone, 0.25)

    Column {
        id: column
        x: 14; y: 14
        width: root.width - 28
        spacing: 8
        Row {
            width: parent.width
            spacing: 8
            Rectangle {
                id: tag
                width: tagText.implicitWidth + 12; height: 20; radius: 6
                anchors.verticalCenter: parent.verticalCenter
                color: AppTheme.withAlpha(root.tone, 0.14)
                Text {
                    id: tagText
                    anchors.centerIn: parent
                    text: root.card.service
                    color: root.tone
                    font.pixelSize: 11
                    font.weight: Font.ExtraBold
                }
            }
            Text {
                width: parent.width - tag.width - chip.width - 16
                anchors.verticalCenter: parent.verticalCenter
                text: root.card.title
                elide: Text.ElideRight
                color: AppTheme.colors.onSurface
                font.pixelSize: 15
                font.weight: Font.Medium
            }
            WhitelistPill { id: chip; text: root.card.chip; tone: root.tone; anchors.verticalCenter: parent.verticalCenter }
        }
        Text {
            objectName: "cardSummary"
            width: parent.width
            text: root.card.summary
            wrapMode: Text.Wrap
            color: AppTheme.colors.onSurfaceVariant
            font.pixelSize: 13
        }
        Row {
            visible: root.card.hasUsage
            width: parent.width
            spacing: 10
            Rectangle {
                width: parent.width - usage.width - 10
                height: 4; radius: 2
                anchors.verticalCenter: parent.verticalCenter
                color: AppTheme.withAlpha(root.tone, 0.16)
                Rectangle {
                    height: parent.height; radius: 2
                    color: root.tone
                    width: parent.width * root.card.usageRatio
                    Behavior on width { NumberAnimation { duration: AppTheme.motionDuration(500); easing.type: Easing.OutCubic } }
                }
            }
            Text {
                id: usage
                objectName: "cardUsage"
                text: root.card.usageText
                color: AppTheme.colors.onSurfaceVariant
                font.pixelSize: 12
            }
        }
        Flow {
            visible: root.card.chips.length > 0
            width: parent.width
            spacing: 6
            Repeater {
                model: root.card.chips
                WhitelistPill {
                    required property var modelData
                    text: modelData.text
                    mono: true
                    tone: root.tone
                    muted: !modelData.current
                    icon: modelData.current ? "check_rounded" : ""
                }
            }
        }
    }
}
