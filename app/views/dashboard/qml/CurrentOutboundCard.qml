import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Dashboard
import "qrc:/widgets"

// The run state with the start/stop toggle, the exit address with its country, type and quality,
// the organisation and the run time. The toggle only calls the run toggle; everything shown
// follows the app state.
DashboardCard {
    id: card
    objectName: "currentOutboundCard"
    semanticLabel: AppLocalizations.status
    paddingH: 0
    paddingV: 0
    readonly property var s: { model.revision; return model.outbound() }
    readonly property var m: density === "mobile"
        ? { padS: 22, padT: 20, padE: 22, padB: 20, rowGap: 16, headerGap: 10, cellGap: 28, badge: 48, ipSize: 28, toggle: 104, slot: 120, decor: 290, decorEnd: -64, decorTop: -87 }
        : density === "compact"
        ? { padS: 20, padT: 16, padE: 20, padB: 16, rowGap: 16, headerGap: 8, cellGap: 22, badge: 40, ipSize: 22, toggle: 84, slot: 100, decor: 250, decorEnd: -64, decorTop: -75 }
        : { padS: 20, padT: 18, padE: 16, padB: 18, rowGap: 10, headerGap: 12, cellGap: 24, badge: 48, ipSize: 22, toggle: 88, slot: 88, decor: 240, decorEnd: -60, decorTop: -66 }
    implicitHeight: column.implicitHeight + m.padT + m.padB
    property real t: s.running ? 1 : 0
    Behavior on t { NumberAnimation { duration: AppTheme.motionDuration(450); easing.type: Easing.OutBack } }

    CardDecor {
        width: card.width
        height: card.height
        cardRadius: card.radius
        size: card.m.decor
        shapeX: card.width - card.m.decorEnd - card.m.decor
        shapeY: card.m.decorTop
        turn: card.t * 30
        grow: 1 + 0.12 * card.t
        color: Qt.tint(AppTheme.surfaceLevel("block", AppTheme.revision), AppTheme.withAlpha(AppTheme.colors.primary, 0.10 * Math.max(0, Math.min(1, card.t))))
    }
    Column {
        id: column
        x: card.m.padS
        y: card.m.padT
        width: card.width - card.m.padS - card.m.padE - card.m.rowGap - card.m.slot
        // How far the address row's placeholders reach: clear of the decoration's shape, which
        // comes further left on a narrow card.
        readonly property real clearWidth: card.width - card.m.decorEnd - card.m.decor - card.m.padS - 12
                                           - card.m.badge - 12
        DashboardCardHeader {
            icon: "monitor"
            title: AppLocalizations.status
            mobile: card.mobile
            textScale: card.textScale
            badges: [ DashboardChip { objectName: "stateChip"; label: card.s.chip; tone: card.s.chipTone; dot: card.s.running } ]
        }
        Item { width: 1; height: card.m.headerGap }
        Row {
            id: exitRow
            width: parent.width
            spacing: 12
            T.AbstractButton {
                id: badge
                objectName: "countryBadge"
                width: card.m.badge
                height: card.m.badge
                enabled: !card.s.loading
                Accessible.name: AppLocalizations.retry
                onClicked: card.model.retryIp()
                background: Superellipse {
                    radius: width * 0.38
                    rotation: card.s.loading ? spin.angle : 0
                    color: badge.hovered ? Qt.tint(AppTheme.surfaceLevel("inset", AppTheme.revision), AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08)) : AppTheme.surfaceLevel("inset", AppTheme.revision)
                }
                contentItem: Item {
                    Text {
                        anchors.centerIn: parent
                        visible: card.s.countryCode.length > 0
                        text: card.s.countryCode
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        font.letterSpacing: 0.52
                        color: card.s.running ? AppTheme.colors.onSurface : AppTheme.colors.onSurfaceVariant
                    }
                    AppIcon {
                        anchors.centerIn: parent
                        visible: card.s.countryCode.length === 0
                        icon: "public"
                        size: card.m.badge * 0.42
                        color: card.s.running ? AppTheme.colors.onSurface : AppTheme.colors.onSurfaceVariant
                    }
                }
                QtObject { id: spin; property real angle: 0 }
                NumberAnimation {
                    target: spin; property: "angle"; from: 0; to: 360; duration: 1500
                    loops: Animation.Infinite; running: card.s.loading && AppTheme.motionDuration(1500) > 0
                }
            }
            Column {
                width: exitRow.width - badge.width - 12
                spacing: 4
                Item {
                    width: parent.width
                    height: card.m.ipSize * 1.25 * card.textScale
                    Text {
                        id: ipText
                        objectName: "exitAddress"
                        visible: card.s.ip !== undefined && card.s.ip !== null
                        text: visible ? card.s.ip : ""
                        anchors.verticalCenter: parent.verticalCenter
                        font.pixelSize: card.m.ipSize
                        font.weight: Font.DemiBold
                        color: card.s.running ? AppTheme.colors.onSurface : AppTheme.colors.onSurfaceVariant
                        // Shrinks to fit down to 75 %, then truncates.
                        readonly property real fit: implicitWidth > 0 ? parent.width / implicitWidth : 1
                        scale: fit >= 1 ? 1 : fit >= 0.75 ? fit : 1
                        transformOrigin: Item.Left
                        width: fit >= 0.75 ? implicitWidth : parent.width
                        elide: fit >= 0.75 ? Text.ElideNone : Text.ElideRight
                        MouseArea {
                            anchors.fill: parent
                            onClicked: card.model.showAddress(card.s.ip)
                        }
                    }
                    Text {
                        objectName: "checkFailed"
                        visible: !ipText.visible && card.s.failed
                        text: AppLocalizations.serviceFailed
                        width: parent.width
                        elide: Text.ElideRight
                        anchors.verticalCenter: parent.verticalCenter
                        font.pixelSize: card.m.ipSize
                        font.weight: Font.DemiBold
                        color: AppTheme.colors.error
                    }
                    Rectangle {
                        visible: !ipText.visible && !card.s.failed
                        width: Math.max(0, Math.min(140, column.clearWidth)); height: card.m.ipSize * 0.8; radius: 6
                        anchors.verticalCenter: parent.verticalCenter
                        color: AppTheme.surfaceLevel("block", AppTheme.revision)
                    }
                }
                Item {
                    width: parent.width
                    height: card.mobile ? 28 : 24
                    Text {
                        objectName: "retryHint"
                        visible: card.s.failed
                        text: AppLocalizations.tapIconToRetry
                        width: parent.width
                        elide: Text.ElideRight
                        anchors.verticalCenter: parent.verticalCenter
                        font.pixelSize: 12
                        color: AppTheme.colors.onSurfaceVariant
                    }
                    // Chips that do not fit wrap onto a second line, which is clipped away.
                    Flow {
                        visible: !card.s.failed
                        spacing: 6
                        clip: true
                        width: parent.width
                        height: parent.height
                        Repeater {
                            model: card.s.chips
                            DashboardChip { label: modelData.text; tone: modelData.tone; large: card.mobile }
                        }
                        Repeater {
                            model: card.s.chips.length === 0 ? [48, Math.max(0, Math.min(72, column.clearWidth - 54))] : []
                            Rectangle { width: modelData; height: card.mobile ? 28 : 24; radius: height / 2; color: AppTheme.surfaceLevel("block", AppTheme.revision) }
                        }
                    }
                }
            }
        }
        Item { width: 1; height: card.mobile ? 16 : Math.max(8, card.height - card.m.padT - card.m.padB - column.fixedHeight) }
        readonly property real fixedHeight: (card.mobile ? 26 : 24) * card.textScale + card.m.headerGap + card.m.ipSize * 1.25 * card.textScale + 4 + (card.mobile ? 28 : 24) + cells.height
        Row {
            id: cells
            spacing: card.m.cellGap
            width: parent.width
            Column {
                spacing: 2
                Text { text: AppLocalizations.runTime; font.pixelSize: 12; color: AppTheme.colors.onSurfaceVariant }
                Text { objectName: "runTime"; text: card.s.runTime; font.pixelSize: 15; font.weight: Font.DemiBold; color: AppTheme.colors.onSurface }
            }
            Column {
                spacing: 2
                width: Math.max(0, cells.width - x)
                Text { text: AppLocalizations.ipOrganization; font.pixelSize: 12; color: AppTheme.colors.onSurfaceVariant }
                Text {
                    objectName: "organization"
                    visible: card.s.organization !== undefined && card.s.organization !== null
                    width: parent.width
                    text: visible ? card.s.organization : ""
                    elide: Text.ElideRight
                    font.pixelSize: 15; font.weight: Font.DemiBold; color: AppTheme.colors.onSurface
                }
                Rectangle { visible: !(card.s.organization !== undefined && card.s.organization !== null); width: 96; height: 14; radius: 6; color: AppTheme.surfaceLevel("block", AppTheme.revision) }
            }
        }
    }
    T.AbstractButton {
        id: toggle
        objectName: "startToggle"
        width: card.m.toggle
        height: card.m.toggle
        x: card.width - card.m.padE - card.m.slot + (card.m.slot - width) / 2
        anchors.verticalCenter: parent.verticalCenter
        enabled: card.s.hasProfiles
        Accessible.name: card.s.toggleLabel
        onClicked: card.model.toggleRunning()
        readonly property color base: enabled ? AppTheme.colors.primary : AppTheme.surfaceLevel("inset", AppTheme.revision)
        readonly property color ink: enabled ? AppTheme.colors.onPrimary : AppTheme.colors.onSurfaceVariant
        background: Superellipse {
            radius: toggle.width * (0.5 - 0.2 * card.t)
            rotation: card.t * 40
            color: !toggle.enabled ? toggle.base
                 : toggle.hovered ? Qt.tint(toggle.base, AppTheme.withAlpha(toggle.ink, 0.08)) : toggle.base
        }
        contentItem: Item {
            AppIcon {
                anchors.centerIn: parent
                icon: card.s.suspended ? "wifi_tethering" : card.s.running ? "pause" : "play_arrow"
                size: toggle.width * 0.34
                color: toggle.ink
            }
        }
    }
}
