import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The overview of the last results: a badge in the tone, the text, the muted meta items and the
// manual actions (side by side from 600 wide, else under the text).
Rectangle {
    id: panel
    objectName: "whitelistOverview"
    required property var model
    readonly property var overview: { model.revision; return model.overview() }
    readonly property color tone: AppTheme.toneColor(overview.tone, AppTheme.revision)
    readonly property bool wide: width >= 600
    implicitHeight: layout.implicitHeight + 32
    radius: 28
    color: AppTheme.glass.panel
    border.width: 1
    border.color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.06)

    Timer {
        // The relative run times stay current while the page shows.
        interval: 30000; repeat: true; running: panel.visible
        onTriggered: panel.model.changed()
    }

    Flow {
        id: layout
        x: 16; y: 16
        width: panel.width - 32
        spacing: 12
        Row {
            id: left
            width: panel.wide ? layout.width - buttons.width - layout.spacing : layout.width
            spacing: 14
            Rectangle {
                id: badge
                width: 48; height: 48; radius: 24
                anchors.verticalCenter: parent.verticalCenter
                color: AppTheme.withAlpha(panel.tone, AppTheme.glassDark ? 0.22 : 0.14)
                Behavior on color { ColorAnimation { duration: AppTheme.motionDuration(300) } }
                AppIcon {
                    anchors.centerIn: parent
                    icon: panel.overview.icon
                    size: 26
                    color: panel.tone
                    RotationAnimation on rotation {
                        running: panel.overview.running && AppTheme.motionDuration(300) > 0
                        loops: Animation.Infinite; from: 0; to: 360; duration: 1200
                    }
                }
            }
            Column {
                width: left.width - badge.width - left.spacing
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text {
                    objectName: "overviewText"
                    width: parent.width
                    text: panel.overview.text
                    wrapMode: Text.Wrap
                    color: AppTheme.colors.onSurface
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                }
                Column {
                    width: parent.width
                    spacing: 4
                    Repeater {
                        model: panel.overview.meta
                        Item {
                            required property var modelData
                            width: parent.width
                            height: Math.max(label.visible ? label.implicitHeight : 0, pill.visible ? pill.implicitHeight : 0)
                            Text {
                                id: label
                                visible: text.length > 0
                                width: Math.min(implicitWidth, parent.width - (pill.visible ? pill.width + 6 : 0))
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.label
                                wrapMode: Text.Wrap
                                color: AppTheme.colors.onSurfaceVariant
                                font.pixelSize: 13
                            }
                            WhitelistPill {
                                id: pill
                                visible: modelData.pill.length > 0
                                x: label.visible ? label.width + 6 : 0
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.pill; muted: true; mono: true
                            }
                        }
                    }
                }
            }
        }
        Row {
            id: buttons
            spacing: 8
            WhitelistButton {
                objectName: "queryZelkButton"
                visible: panel.overview.hasZelk
                filled: false
                iconName: "search"
                text: AppLocalizations.whitelistQueryZelk
                enabled: panel.overview.actionsEnabled
                onPressedAction: function() { panel.model.queryZelk() }
            }
            WhitelistButton {
                objectName: "whitelistNowButton"
                iconName: "bolt"
                text: AppLocalizations.zelkWhitelistNow
                enabled: panel.overview.actionsEnabled
                onPressedAction: function() { panel.model.whitelistNow() }
            }
        }
    }
}
