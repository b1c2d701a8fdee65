import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// Whether the app reaches the core, held on "connecting" for at least 600 ms; a press asks and
// then restarts the core.
T.AbstractButton {
    id: control
    property var model
    objectName: "coreStatusButton"
    readonly property string shown: model ? model.coreStatus : "disconnected"
    readonly property string tone: shown === "connected" ? "success" : shown === "connecting" ? "accent" : "danger"
    readonly property string label: AppLocalizations[shown === "connecting" ? "connecting" : shown]
    implicitWidth: 44
    implicitHeight: 44
    // The icon alone shows the state; the text names it for assistive tools and the screens' tests.
    text: label
    Accessible.name: label
    onClicked: if (model) model.pressCoreStatus()
    background: Superellipse {
        radius: 14
        color: AppTheme.withAlpha(AppTheme.toneColor(control.tone, AppTheme.revision), AppTheme.glassDark ? 0.22 : 0.20)
    }
    contentItem: Item {
        AppIcon {
            anchors.centerIn: parent
            visible: control.shown !== "connecting"
            icon: control.shown === "connected" ? "check" : "restart_alt"
            size: 22
            color: AppTheme.toneColor(control.tone, AppTheme.revision)
        }
        Item {
            anchors.centerIn: parent
            visible: control.shown === "connecting"
            width: 20; height: 20
            Rectangle {
                anchors.fill: parent; radius: 10; color: "transparent"
                border.width: 2.5; border.color: AppTheme.withAlpha(AppTheme.toneColor(control.tone, AppTheme.revision), 0.3)
            }
            Rectangle {
                width: 6; height: 6; radius: 3; color: AppTheme.toneColor(control.tone, AppTheme.revision)
                x: 7 + 7 * Math.cos(angle); y: 7 + 7 * Math.sin(angle)
                property real angle: 0
                NumberAnimation on angle { from: 0; to: 2 * Math.PI; duration: 900; loops: Animation.Infinite
                                           running: control.shown === "connecting" && AppTheme.motionDuration(900) > 0 }
            }
        }
    }
}
