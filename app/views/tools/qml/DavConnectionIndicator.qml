import QtQuick
import ZelkVarnel.Theme

// Whether the WebDAV server answers: a spinner while checking, a green dot when it does, a dot in
// the error colour when not; a change fades through.
Item {
    id: mark
    property string state: "checking"
    readonly property color reachableColor: Qt.tint("#2e7d32", AppTheme.withAlpha(AppTheme.colors.primary, 0.25))
    implicitWidth: 12
    implicitHeight: 12
    ToolsSpinner {
        anchors.centerIn: parent
        size: 12; lineWidth: 2
        running: mark.state === "checking"
        opacity: running ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: AppTheme.animationsDisabled ? 0 : 200 } }
    }
    Rectangle {
        objectName: "dot"
        anchors.centerIn: parent
        width: 10; height: 10; radius: 5
        color: mark.state === "reachable" ? mark.reachableColor : AppTheme.colors.error
        opacity: mark.state === "checking" ? 0 : 1
        Behavior on opacity { NumberAnimation { duration: AppTheme.animationsDisabled ? 0 : 200 } }
    }
}
